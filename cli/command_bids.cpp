// pendra bids: the command as a BIDS App. The participant level corrects
// the participants (or sessions) asked for, one after the other, each whole
// or not at all; the group level gathers their figures.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "bids_dataset.h"
#include "bids_derivatives.h"
#include "bids_pages.h"
#include "bids_session.h"
#include "commands.h"
#include "version.h"

namespace pendra {
namespace {

namespace fs = std::filesystem;

// Carries one parsed command line through to either a correction run or a summary of finished
// runs. runBids checks the folders, then enters one of two levels that share only what lies in the
// output folder: the participant level leaves session records there, and readRecords reads them
// back for the group. The participant level sorts the labels, plans each session, and runs those
// that are wanted and not finished through one BidsSession. A failing session is reported and the
// loop goes on, whereas a usage error or a StartupError ends the command by exception.
struct BidsOptions {
    std::string bidsDir, outputDir;
    std::string level;  // "participant" or "group"
    std::vector<std::string> participantLabels, sessionLabels;
    // Empty unless --work-dir is given. runBids creates the folder only when it is set;
    // BidsSession gets the optional as it is.
    std::optional<std::string> workDir;
    bool force = false;
};

// Brings "01" and "sub-01" to the same label, "01", which is the form compared with the dataset's
// own lists. Only a prefix at the very start is cut, and only once.
std::string withoutPrefix(const std::string& label, const std::string& prefix) {
    return label.rfind(prefix, 0) == 0 ? label.substr(prefix.size()) : label;
}

// Makes two spellings of a folder comparable: links and ".." are resolved in the part that exists
// and the rest is normalised as text, so it works for an output folder that is not made yet. The
// path is made absolute first because weakly_canonical can leave a relative path relative when its
// first part does not exist.
fs::path normalFolder(const std::string& path) {
    std::error_code error;
    return fs::weakly_canonical(fs::absolute(path), error);
}

// Whether inner is outer or lies inside it.
bool within(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, not characters: with outer /data/raw, /data/raw/out is
    // inside, but /data/raw2 is not, because "raw2" is not "raw".
    auto a = outer.begin();
    auto b = inner.begin();
    for (; a != outer.end(); ++a, ++b) {
        if (b == inner.end() || *a != *b) {
            // A path with a trailing slash ends in an empty component. If that is all that remains
            // of outer, the real components have matched and inner is inside: outer "/data/raw/"
            // still holds "/data/raw" and "/data/raw/out".
            return a != outer.end() && a->empty();
        }
    }
    // All components of outer were matched. This includes equal paths, so the folder counts as
    // lying within itself.
    return true;
}

// Throws a UsageError before the folder is made or used. Both sides go through normalFolder, so a
// link or a ".." that leads into the dataset is noticed; what names the argument in the message.
void refuseFolderInside(const std::string& folder, const std::string& what,
                        const std::string& bidsDir) {
    if (within(normalFolder(folder), normalFolder(bidsDir))) {
        throw UsageError(what + " " + folder + " lies inside BIDS_DIR " + bidsDir +
                         ": nothing is written inside the raw dataset; choose a folder outside it");
    }
}

// dataset_description.json of OUTPUT_DIR: written once, and a folder that
// holds another dataset is refused.
void describeOutput(const BidsDataset& dataset, const std::string& outputDir) {
    const fs::path path = fs::path(outputDir) / "dataset_description.json";
    std::error_code error;
    if (fs::exists(path, error)) {
        std::ifstream in(path);
        // The last argument turns parse exceptions off. A broken or empty file gives a discarded
        // value, which is not an object, so it is refused below like the description of another
        // dataset.
        const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
        // The order of the tests matters: operator[] on a const json needs the key to exist, and
        // [0] needs an element. Only the first GeneratedBy entry counts, so a dataset that names
        // Pendra further down is refused.
        const bool ours = json.is_object() && json.contains("GeneratedBy") &&
                          json["GeneratedBy"].is_array() && !json["GeneratedBy"].empty() &&
                          json["GeneratedBy"][0].value("Name", "") == "Pendra";
        if (!ours) {
            throw UsageError(outputDir +
                             " holds a dataset_description.json of another dataset; give an "
                             "empty folder or one that pendra bids wrote");
        }
        // The file stays as it is, even if another version of the program wrote it; the version is
        // not compared.
        return;
    }
    writeFileIfChanged(path.string(),
                       datasetDescription(dataset.description(), dataset.root(), PENDRA_VERSION));
}

// Works from the records in OUTPUT_DIR alone and does not open the raw dataset, so at least one
// session must have been finished there before. Table and page are made from the same records and
// therefore agree.
int runGroup(const BidsOptions& options) {
    const std::vector<SessionRecord> records = readRecords(options.outputDir);
    if (records.empty()) {
        throw UsageError(options.outputDir +
                         " holds no finished participant; run the participant level first");
    }
    const std::string tablePath = (fs::path(options.outputDir) / "group_qc.tsv").string();
    const std::string pagePath = (fs::path(options.outputDir) / "group_qc.html").string();
    writeFileIfChanged(tablePath, groupTable(records));
    writeFileIfChanged(pagePath, groupPage(records, "pendra bids " + std::string(PENDRA_VERSION)));
    // A participant has one record per session, so the set counts each participant once: records
    // of 01, 01 and 02 print "group of 2 participants, 3 sessions".
    std::set<std::string> participants;
    for (const SessionRecord& record : records) {
        participants.insert(record.participant);
    }
    std::cout << "Wrote " << tablePath << "\nWrote " << pagePath << "\npendra bids: group of "
              << participants.size() << " participants, " << records.size() << " sessions"
              << std::endl;
    return kSuccess;
}

// The units differ: corrected and kept count sessions, while failed lists participants. A
// participant of the dataset enters failed once, however many of its sessions went wrong.
struct Tally {
    int corrected = 0, kept = 0;
    std::vector<std::string> failed;
};

// A session of a participant (none: the participant has no session
// folders) and whether it was asked for.
struct SessionChoice {
    std::optional<std::string> label;
    bool wanted = true;
};

// Every session of the participant, so that the field maps are numbered
// alike whichever sessions a run is asked for.
std::vector<SessionChoice> sessionsOf(const BidsDataset& dataset, const std::string& participant,
                                      const std::set<std::string>& wanted,
                                      std::vector<std::string>& missing) {
    const std::vector<std::string> sessions = dataset.sessions(participant);
    if (sessions.empty()) {
        if (!wanted.empty()) {
            missing.push_back("sub-" + participant + " has no sessions");
        }
        // One choice without a label stands for the whole participant. It is unwanted as soon as
        // session labels were given, since none of them can match; the message in missing then
        // makes the caller count a failure.
        return {SessionChoice{std::nullopt, wanted.empty()}};
    }
    std::vector<SessionChoice> choices;
    bool any = false;
    for (const std::string& session : sessions) {
        // An empty set asks for every session. With sessions 1 and 2 and wanted {2}, the result is
        // 1 unwanted and 2 wanted; 1 stays in the list so that it is still planned.
        const bool asked = wanted.empty() || wanted.count(session) > 0;
        choices.push_back(SessionChoice{session, asked});
        any = any || asked;
    }
    // Reported only when no session matches. A participant that has one of two requested sessions
    // is corrected for that one, without a message about the other.
    if (!any) {
        missing.push_back("sub-" + participant + " has none of the sessions asked for");
    }
    return choices;
}

// Problems with the dataset or the output folder throw before any session is run. After that,
// failures are gathered in tally, so one bad participant does not keep the others from being
// corrected.
int runParticipants(const BidsOptions& options, const GlobalOptions& global) {
    // The lambda lets dataset be const although it is built inside a try. A dataset that cannot be
    // opened becomes a usage error, because BIDS_DIR is an argument.
    const BidsDataset dataset = [&] {
        try {
            return BidsDataset(options.bidsDir);
        } catch (const std::runtime_error& problem) {
            throw UsageError(problem.what());
        }
    }();
    const std::vector<std::string> all = dataset.participants();
    std::vector<std::string> participants;
    std::vector<std::string> unknown;
    if (options.participantLabels.empty()) {
        participants = all;
    }
    // Known labels keep the order in which they were given and repeats are dropped, so "01 sub-01"
    // runs one participant. Unknown labels are set aside instead of thrown, and the known ones
    // still run.
    for (const std::string& given : options.participantLabels) {
        const std::string label = withoutPrefix(given, "sub-");
        if (std::find(all.begin(), all.end(), label) == all.end()) {
            unknown.push_back(label);
        } else if (std::find(participants.begin(), participants.end(), label) ==
                   participants.end()) {
            participants.push_back(label);
        }
    }
    std::set<std::string> sessions;
    for (const std::string& given : options.sessionLabels) {
        sessions.insert(withoutPrefix(given, "ses-"));
    }

    std::error_code error;
    // The error code is not looked at; the test for a directory below decides, which also covers a
    // folder that was there before.
    fs::create_directories(options.outputDir, error);
    if (!fs::is_directory(options.outputDir)) {
        throw std::runtime_error("Cannot make the output folder " + options.outputDir);
    }
    // Has to come before any session writes, so that a folder holding another dataset is refused
    // with nothing added to it.
    describeOutput(dataset, options.outputDir);

    Tally tally;
    for (const std::string& label : unknown) {
        std::cerr << "pendra bids: sub-" << label << ": no such participant in " << options.bidsDir
                  << std::endl;
        tally.failed.push_back("sub-" + label);
    }
    // Made for the first session that has to run and reused for all later ones, across
    // participants. A run that keeps every session never makes one.
    std::unique_ptr<BidsSession> runner;
    for (const std::string& participant : participants) {
        std::vector<std::string> missing;
        const std::vector<SessionChoice> choices =
            sessionsOf(dataset, participant, sessions, missing);
        // A missing session already fails the participant, though the sessions that do exist are
        // still handled below.
        bool failed = !missing.empty();
        for (const std::string& line : missing) {
            std::cerr << "pendra bids: " << line << std::endl;
        }
        bool changed = false;
        // Starts at 0 for each participant and is handed to plan for one session after the other,
        // so it must not be reset inside the loop.
        int nextAutomatic = 0;
        for (const SessionChoice& choice : choices) {
            SessionPlan plan;
            try {
                // Planned before wanted is looked at: leaving out the unwanted sessions here would
                // make the numbering depend on which ones were asked for.
                plan = dataset.plan(participant, choice.label, nextAutomatic);
            } catch (const std::runtime_error& problem) {
                // A session nobody asked for may fail to plan without a message and without
                // failing the participant.
                if (choice.wanted) {
                    std::cerr << "pendra bids: sub-" << participant << ": " << problem.what()
                              << std::endl;
                    failed = true;
                }
                continue;
            }
            if (!choice.wanted) {
                continue;
            }
            const std::string name = plan.prefix();
            // Tested before sessionFinished, so a session whose plan has a problem fails even if
            // an earlier run finished it.
            if (plan.problem) {
                std::cerr << "pendra bids: " << name << ": " << *plan.problem << std::endl;
                failed = true;
                continue;
            }
            if (!options.force && sessionFinished(options.outputDir, plan)) {
                std::cout << name << ": finished before, kept (--force redoes it)" << std::endl;
                ++tally.kept;
                continue;
            }
            try {
                if (!runner) {
                    // Made inside the try: if this throws, the session fails like any other,
                    // runner stays empty, and the next session tries again.
                    runner = std::make_unique<BidsSession>(dataset, options.outputDir,
                                                           options.workDir, global.threads);
                }
                const SessionRecord record = runner->run(plan);
                std::size_t series = 0;
                // Series are summed over the field maps: two maps with 3 and 1 corrected series
                // print "2 field maps, 4 series corrected".
                for (const FieldFigures& field : record.fields) {
                    series += field.corrected.size();
                }
                std::cout << name << ": " << record.fields.size() << " field map"
                          << (record.fields.size() == 1 ? "" : "s") << ", " << series
                          << " series corrected" << std::endl;
                for (const std::string& note : record.notes) {
                    std::cout << name << ": " << note << std::endl;
                }
                changed = true;
                ++tally.corrected;
            } catch (const StartupError&) {
                // Passed on so that it ends the whole run; the handler below would only fail this
                // one session and go on to the next.
                throw;
            } catch (const std::exception& problem) {
                std::cerr << "pendra bids: " << name << ": " << problem.what() << std::endl;
                failed = true;
            }
        }
        const std::string page =
            (fs::path(options.outputDir) / participantReportPath(participant)).string();
        // The page is redone after a new correction, and also when it is missing although the
        // participant has a folder, as after a run that stopped before reaching this point. A
        // rerun that keeps every session thus still supplies the page.
        if (changed || (!fs::exists(page, error) &&
                        fs::is_directory(fs::path(options.outputDir) / ("sub-" + participant)))) {
            // Read back from the output folder, so the page covers sessions from earlier runs as
            // well as those just corrected.
            const std::vector<SessionRecord> records = readRecords(options.outputDir);
            bool any = false;
            for (const SessionRecord& record : records) {
                any = any || record.participant == participant;
            }
            // The folder may exist without any finished session in it; no page is written then.
            if (any) {
                writeFileIfChanged(page,
                                   participantPage(participant, records,
                                                   "pendra bids " + std::string(PENDRA_VERSION)));
            }
        }
        // Comes after the page, so a participant with one failed and one corrected session gets
        // its page and is still listed as failed.
        if (failed) {
            tally.failed.push_back("sub-" + participant);
        }
    }

    // Unknown labels count as participants. If 01 is corrected, 02 is kept and 99 is unknown, with
    // one session each, this gives "3 participants, 1 session corrected, 1 kept from an earlier
    // run, 1 failed (sub-99)", on standard error.
    const std::size_t total = participants.size() + unknown.size();
    std::string summary = "pendra bids: " + std::to_string(total) + " participant" +
                          (total == 1 ? "" : "s") + ", " + std::to_string(tally.corrected) +
                          " session" + (tally.corrected == 1 ? "" : "s") + " corrected, " +
                          std::to_string(tally.kept) + " kept from an earlier run, " +
                          std::to_string(tally.failed.size()) + " failed";
    if (!tally.failed.empty()) {
        summary += " (";
        for (std::size_t i = 0; i < tally.failed.size(); ++i) {
            summary += (i ? ", " : "") + tally.failed[i];
        }
        summary += ")";
    }
    (tally.failed.empty() ? std::cout : std::cerr) << summary << std::endl;
    return tally.failed.empty() ? kSuccess : kTaskFailed;
}

// The order matters: both folders are checked against BIDS_DIR before either is created, so a
// refused folder leaves no trace in the raw dataset.
int runBids(const BidsOptions& options, const GlobalOptions& global) {
    if (global.pluginPath) {
        throw UsageError(
            "--plugin runs the plug-in on projects; pendra bids corrects NIfTI "
            "images itself, without it");
    }
    refuseFolderInside(options.outputDir, "OUTPUT_DIR", options.bidsDir);
    if (options.workDir) {
        refuseFolderInside(*options.workDir, "--work-dir", options.bidsDir);
        std::error_code error;
        fs::create_directories(*options.workDir, error);
        if (!fs::is_directory(*options.workDir)) {
            throw UsageError("cannot make the work folder " + *options.workDir);
        }
    }
    if (options.level == "group") {
        if (!options.participantLabels.empty() || !options.sessionLabels.empty()) {
            throw UsageError(
                "--participant-label and --session-label belong to the participant level");
        }
        return runGroup(options);
    }
    // The level can only be "participant" here, because the IsMember check on ANALYSIS_LEVEL lets
    // no third value through.
    return runParticipants(options, global);
}

}  // namespace

Command addBidsCommand(CLI::App& parent, const GlobalOptions& global) {
    // Parsing fills these fields after this function has returned, so they live on the heap and
    // the returned callback shares their ownership.
    auto options = std::make_shared<BidsOptions>();
    CLI::App* command = parent.add_subcommand(
        "bids",
        "Correct a BIDS dataset as a BIDS App: field maps in Hz and corrected series as a "
        "derivative dataset, a report per participant, and the group's figures");
    command->add_option("BIDS_DIR", options->bidsDir, "The raw BIDS dataset (only read)")
        ->required()
        ->type_name("BIDS_DIR");
    command
        ->add_option("OUTPUT_DIR", options->outputDir,
                     "The derivative dataset to write (made when missing; outside BIDS_DIR)")
        ->required()
        ->type_name("OUTPUT_DIR");
    command
        ->add_option("ANALYSIS_LEVEL", options->level,
                     "participant: correct participants; group: gather their figures")
        ->required()
        ->type_name("participant|group")
        ->check(CLI::IsMember({"participant", "group"}));
    command
        ->add_option("--participant-label,--participant_label", options->participantLabels,
                     "Participants to correct, with or without \"sub-\" (default: all); "
                     "repeatable or several at once")
        ->type_name("LABEL")
        ->default_str("");
    command
        ->add_option("--session-label,--session_label", options->sessionLabels,
                     "Sessions to correct, with or without \"ses-\" (default: all)")
        ->type_name("LABEL")
        ->default_str("");
    command
        ->add_option("--work-dir", options->workDir,
                     "Folder for the intermediate files of each session (maps and images before "
                     "they are named; default: the session's staging folder in OUTPUT_DIR)")
        ->type_name("DIR");
    command->add_flag("--force", options->force,
                      "Redo sessions that a run finished before (without it they are kept)");
    command->footer(
        "Field maps are found, per session, from B0FieldIdentifier/B0FieldSource, then\n"
        "IntendedFor, then fmap/*_dir-<label>_epi pairs of opposite phase encoding, then bold\n"
        "or dwi runs that differ in dir- alone. Every field map is estimated with the\n"
        "defaults of pendra estimate and applied to its series at each series' own readout\n"
        "time and polarity.\n"
        "\n"
        "Written in OUTPUT_DIR (a BIDS derivative dataset, named as fMRIPrep and SDCFlows\n"
        "name theirs): dataset_description.json; sub-01.html; in sub-01/[ses-X/]\n"
        "fmap/sub-01_fmapid-<id>_desc-preproc_fieldmap.nii.gz (Hz) and .json, and its\n"
        "reference ..._desc-magnitude_fieldmap.nii.gz and head motion ..._desc-motion_xfm.json,\n"
        "func/..._desc-sdc_bold.nii.gz and dwi/..._desc-sdc_dwi.nii.gz with .json (.bval,\n"
        ".bvec); sub-01/figures/ and sub-01/log/. A session is moved into place whole when\n"
        "it is done; a rerun keeps finished sessions and redoes interrupted ones. A session\n"
        "with a series that cannot be corrected fails, and keeps its field maps, reports and\n"
        "the series corrected; a rerun redoes it. A series on another grid than its pair is\n"
        "corrected with the field carried onto its grid.\n"
        "Exit status: 0 when every participant asked for is corrected or kept, 1 when one\n"
        "failed (each named in one line, and in the summary line), 2 on a usage error.\n"
        "\n"
        "Examples:\n"
        "  pendra bids rawdata derivatives/pendra participant --participant-label 01\n"
        "  pendra bids rawdata derivatives/pendra group\n"
        "  sbatch --array=1-20 --wrap 'pendra bids rawdata out participant --participant-label\n"
        "      $(ls -d rawdata/sub-* | sed -n \"${SLURM_ARRAY_TASK_ID}p\" | xargs basename)'");
    // global is held by reference, so it must outlive the command; its values are read when the
    // callback runs, after parsing.
    return {command, [options, &global] { return runBids(*options, global); }};
}

}  // namespace pendra
