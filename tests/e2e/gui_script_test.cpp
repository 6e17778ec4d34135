// The GUI script next to the built plug-in: both dialogs offer the Jacobian
// modulation, switched on, and pass it to their task as "use_jacobian"; the
// estimate preselects NCC, the measure the accuracy bench found best with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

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

TEST(GuiScript, TheEstimateOffersMotionAndEveryVolumeSwitchedOnAndPassesThem) {
    const std::string script = guiScript();
    const std::string show = memberFunction(script, "show");
    EXPECT_TRUE(std::regex_search(show, std::regex(R"(addCheckBox\("motion",[^;]*, true\);)")))
        << show;
    EXPECT_TRUE(std::regex_search(show, std::regex(R"(addCheckBox\("allVolumes",[^;]*, true\);)")))
        << show;
    const std::string estimate = memberFunction(script, "estimate");
    EXPECT_THAT(estimate,
                testing::HasSubstr(R"(KT.setIntParameter("use_motion", this.flag("motion"));)"));
    EXPECT_THAT(estimate, testing::HasSubstr(
                              R"(KT.setIntParameter("all_volumes", this.flag("allVolumes"));)"));
}

TEST(GuiScript, PreselectsNcc) {
    EXPECT_THAT(memberFunction(guiScript(), "show"),
                testing::HasSubstr(
                    R"(d.addChoice("measure", "Similarity measure", ["SSD", "NCC"], "NCC");)"));
}

}  // namespace
