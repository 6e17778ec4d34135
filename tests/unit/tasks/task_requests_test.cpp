// The typed requests and the host parameters they travel as: every request
// read back from its parameters is the request, a parameter that was never set
// means what the tasks did before it existed, and the table names every
// parameter the requests use.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "taskrequests.h"

namespace {

bool operator==(const EstimateRequest& a, const EstimateRequest& b) {
    return a.firstProject == b.firstProject && a.secondProject == b.secondProject &&
           a.firstVolume == b.firstVolume && a.secondVolume == b.secondVolume &&
           a.phaseEncoding == b.phaseEncoding && a.algorithm == b.algorithm &&
           a.estimate.measure == b.estimate.measure &&
           a.estimate.intensityCorrection == b.estimate.intensityCorrection &&
           a.estimate.jacobian == b.estimate.jacobian && a.estimate.start == b.estimate.start &&
           a.saveDerivative == b.saveDerivative && a.applyToInput == b.applyToInput &&
           a.motion == b.motion && a.allVolumes == b.allVolumes && a.threads == b.threads;
}

bool operator==(const ApplyRequest& a, const ApplyRequest& b) {
    return a.map == b.map && a.projects == b.projects && a.phaseEncoding == b.phaseEncoding &&
           a.jacobian == b.jacobian && a.threads == b.threads;
}

std::vector<EstimateRequest> estimateRequests() {
    EstimateRequest plain;
    EstimateRequest everything;
    everything.firstProject = "a dir/ap.fmr";
    everything.secondProject = "pa.dmr";
    everything.firstVolume = 3;
    everything.secondVolume = -1;
    everything.phaseEncoding = PhaseEncodingAxis::X;
    everything.algorithm = Algorithm::ColumnWise;
    everything.estimate = {Measure::SSD, true, true};
    everything.saveDerivative = true;
    everything.applyToInput = true;
    everything.motion = true;
    everything.allVolumes = true;
    everything.threads = 3;
    everything.estimate.start = StartEstimate::Transport;
    EstimateRequest measureOnly;
    measureOnly.estimate.measure = Measure::SSD;
    EstimateRequest transport;
    transport.algorithm = Algorithm::Transport;
    return {plain, everything, measureOnly, transport};
}

TEST(TaskRequests, AnEstimateRequestReadBackFromItsParametersIsTheRequest) {
    for (const EstimateRequest& request : estimateRequests()) {
        EXPECT_TRUE(readEstimateRequest(parametersOf(request)) == request)
            << request.firstProject << " " << request.threads;
    }
}

TEST(TaskRequests, AnApplyRequestReadBackFromItsParametersIsTheRequest) {
    ApplyRequest request;
    request.map = "run_vdm.map";
    request.projects = {"a.fmr", "b c.dmr", "d.fmr"};
    request.phaseEncoding = PhaseEncodingAxis::X;
    request.jacobian = true;
    request.threads = 2;
    const ParameterValues values = parametersOf(request);
    EXPECT_EQ(values.text("files"), "a.fmr\nb c.dmr\nd.fmr");
    EXPECT_TRUE(readApplyRequest(values) == request);
    EXPECT_TRUE(readApplyRequest(parametersOf(ApplyRequest())) == ApplyRequest());
}

// The GUI script of older versions sets none of the newer parameters: the
// tasks then run as they did, and "use_ssd" 0 has always meant NCC.
TEST(TaskRequests, ParametersThatWereNeverSetGiveTheDefaultRequests) {
    const ParameterValues none;
    EXPECT_TRUE(readEstimateRequest(none) == EstimateRequest());
    EXPECT_TRUE(readApplyRequest(none) == ApplyRequest());
    EXPECT_EQ(readEstimateRequest(none).estimate.measure, Measure::NCC);

    ParameterValues flags;
    flags.integers = {{"rllr", -1}, {"use_ssd", 2}, {"fast_algorithm", 7}};
    const EstimateRequest request = readEstimateRequest(flags);
    EXPECT_EQ(request.phaseEncoding, PhaseEncodingAxis::X);
    EXPECT_EQ(request.estimate.measure, Measure::SSD);
    EXPECT_EQ(request.algorithm, Algorithm::ColumnWise);

    // Asked for together, the transport estimate is the one that runs.
    flags.integers["transport_estimate"] = 1;
    EXPECT_EQ(readEstimateRequest(flags).algorithm, Algorithm::Transport);
}

TEST(TaskRequests, TheTableNamesEveryParameterOnceWithTheKindItIsWrittenAs) {
    std::set<std::string> texts;
    std::set<std::string> integers;
    for (const HostParameter& parameter : hostParameters()) {
        EXPECT_EQ(parameter.defaultValue, 0) << parameter.name;
        const bool fresh = (parameter.kind == ParameterKind::Text ? texts : integers)
                               .insert(parameter.name)
                               .second;
        EXPECT_TRUE(fresh) << parameter.name;
    }
    std::vector<ParameterValues> written;
    for (const EstimateRequest& request : estimateRequests()) {
        written.push_back(parametersOf(request));
    }
    written.push_back(parametersOf(ApplyRequest()));
    for (const ParameterValues& values : written) {
        for (const auto& entry : values.texts) {
            EXPECT_EQ(texts.count(entry.first), 1u) << entry.first;
        }
        for (const auto& entry : values.integers) {
            EXPECT_EQ(integers.count(entry.first), 1u) << entry.first;
        }
    }
    EXPECT_EQ(texts, (std::set<std::string>{"task", "file0", "file1", "vdm", "files", "filename"}));
}

// The GUI script speaks to the tasks only through parameters of the table,
// each as the kind the table gives it: a text as a string, a number or flag
// as an int.
TEST(TaskRequests, EveryParameterOfTheGuiScriptIsInTheTableWithItsKind) {
    std::ifstream in(PENDRA_GUI_SCRIPT);
    ASSERT_TRUE(in.good());
    const std::string script((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    const std::regex call(R"re(KT\.(get|set)(String|Int)Parameter\("([a-z0-9_]+)")re");
    int calls = 0;
    for (auto match = std::sregex_iterator(script.begin(), script.end(), call);
         match != std::sregex_iterator(); ++match, ++calls) {
        const std::string name = (*match)[3];
        const bool text = (*match)[2] == "String";
        const auto& table = hostParameters();
        const auto row = std::find_if(table.begin(), table.end(),
                                      [&](const HostParameter& p) { return p.name == name; });
        ASSERT_NE(row, table.end()) << name;
        EXPECT_EQ(row->kind == ParameterKind::Text, text) << name;
    }
    EXPECT_GT(calls, 10);
}

}  // namespace
