// The GUI script next to the built plug-in: both dialogs offer the Jacobian
// modulation, switched on, and pass it to their task as "use_jacobian"; the
// estimate preselects NCC, the measure the accuracy bench found best with it,
// and offers the transport estimate and the full estimate's transport start,
// both switched on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>

namespace {

std::string guiScript() {
    const std::filesystem::path script =
        std::filesystem::path(PENDRA_PLUGIN_PATH).parent_path() / "PENDRA_v05.js";
    std::ifstream in(script);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body of the script's member function name: from "name: function" to
// the next member function.
std::string memberFunction(const std::string& script, const std::string& name) {
    const std::size_t start = script.find("    " + name + ": function");
    if (start == std::string::npos) {
        return std::string();
    }
    const std::size_t end = script.find(": function", start + name.size() + 14);
    return script.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(GuiScript, BothDialogsOfferTheJacobianSwitchedOnAndPassItToTheirTask) {
    const std::string script = guiScript();
    ASSERT_FALSE(script.empty());
    const std::string show = memberFunction(script, "show");
    EXPECT_TRUE(std::regex_search(show, std::regex(R"(addCheckBox\("jacobian",[^;]*, true,)")))
        << show;
    EXPECT_TRUE(
        std::regex_search(show, std::regex(R"(addCheckBox\("applyJacobian",[^;]*, true\);)")))
        << show;
    EXPECT_THAT(
        memberFunction(script, "estimate"),
        testing::HasSubstr(R"(KT.setIntParameter("use_jacobian", this.flag("jacobian"));)"));
    EXPECT_THAT(
        memberFunction(script, "apply"),
        testing::HasSubstr(R"(KT.setIntParameter("use_jacobian", this.flag("applyJacobian"));)"));
}

TEST(GuiScript, OffersTheEstimatesSwitchesOnAndPassesThemToTheEstimate) {
    const std::string script = guiScript();
    const std::string show = memberFunction(script, "show");
    const std::string estimate = memberFunction(script, "estimate");
    for (const auto& [box, parameter] :
         {std::pair<std::string, std::string>{"transport", "transport_estimate"},
          {"transportStart", "transport_start"}}) {
        EXPECT_TRUE(
            std::regex_search(show, std::regex("addCheckBox\\(\"" + box + "\",[^;]*, true[,)]")))
            << box;
        EXPECT_THAT(estimate, testing::HasSubstr("KT.setIntParameter(\"" + parameter +
                                                 "\", this.flag(\"" + box + "\"));"));
    }
}

TEST(GuiScript, PreselectsNcc) {
    EXPECT_THAT(memberFunction(guiScript(), "show"),
                testing::HasSubstr(
                    R"(d.addChoice("measure", "Similarity measure", ["SSD", "NCC"], "NCC");)"));
}

}  // namespace
