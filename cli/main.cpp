// pendra: the Pendra plug-in without the desktop host. Parses the command
// line, runs one command, and turns every failure into a one-line message and
// an exit status (0 success, 1 the task failed, 2 a usage error; 128 + the
// signal's number when interrupted, see interruptions.h).
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "interruptions.h"
#include "plugin_session.h"

namespace {

// Each line break becomes a space and trailing spaces go, so "a\nb\n" reads "a b" and the error
// stays on one line.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// The name of the command being parsed, for messages: "pendra estimate".
std::string commandName(const CLI::App& app) {
    // Called without a filter, get_subcommands lists only the commands found on the command line.
    // The loop returns at the first, and an empty list falls through to the bare program name.
    for (const CLI::App* command : app.get_subcommands()) {
        return "pendra " + command->get_name();
    }
    return "pendra";
}

// The first word that is neither an option, an option's value nor a command.
std::string firstUnknownCommand(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // The word after these two options is their value and must not be taken for a command.
        // Written as --threads=4 it is a single word, which the test for a leading dash skips.
        if (word == "--plugin" || word == "--threads") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') {
            continue;
        }
        // The empty filter asks for every registered command, not just the parsed ones. A known
        // name ends the search with an empty result, as the mistake then lies elsewhere.
        for (const CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() == word) {
                return std::string();
            }
        }
        return word;
    }
    return std::string();
}

int usageError(const std::string& command, const std::string& reason) {
    std::cerr << command << ": " << oneLine(reason) << " (see '" << command << " --help')"
              << std::endl;
    return pendra::kUsageError;
}

int failure(const std::string& command, const std::string& reason) {
    // Standard output is flushed first, so that what the command already printed appears before
    // the error when both go to one terminal.
    std::cout.flush();
    std::cerr << command << ": " << oneLine(reason) << std::endl;
    return pendra::kTaskFailed;
}

}  // namespace

int main(int argc, char** argv) {
    pendra::watchForInterruptions();
    CLI::App app(
        "Pendra corrects the distortion of EPI images along the phase-encoding axis from a pair "
        "acquired with opposite phase encoding (AP and PA), with the Pendra plug-in of the "
        "Talvern KT host.",
        "pendra");
    app.set_version_flag("--version", "pendra " PENDRA_VERSION);
    // CLI11 subcommands copy these defaults and the fallthrough setting from their parent when
    // they are created, so both must be set before the commands are added below.
    app.option_defaults()->always_capture_default();
    app.require_subcommand(1, 1);
    // Lets a global option stand after the command too, as in "pendra estimate --threads 4".
    app.fallthrough();
    // The options below are bound to its fields and filled during parsing, so it must live at
    // least until the parse is done.
    pendra::GlobalOptions global;
    app.add_option("--plugin", global.pluginPath,
                   "Run the tasks on projects through this build of the plug-in in the "
                   "stand-in host instead of in pendra itself (the same maps, copies and log)")
        ->type_name("PATH");
    app.add_option("--threads", global.threads,
                   "Threads the tasks use (default: PENDRA_THREADS, or all hardware threads); "
                   "the results are the same for any number")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    app.footer(
        "Run 'pendra COMMAND --help' for the options of a command.\n"
        "First try: pendra demo");

    // Every command has to be registered before parsing; the list also pairs each one with the
    // function to run afterwards.
    const std::vector<pendra::Command> commands = {
        pendra::addEstimateCommand(app, global), pendra::addApplyCommand(app, global),
        pendra::addCheckCommand(app, global),    pendra::addPhantomCommand(app, global),
        pendra::addDemoCommand(app, global),     pendra::addConvertCommand(app, global),
        pendra::addBidsCommand(app, global)};

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& request) {
        return app.exit(request);
    } catch (const CLI::CallForAllHelp& request) {
        return app.exit(request);
    } catch (const CLI::CallForVersion& request) {
        return app.exit(request);
    } catch (const CLI::ParseError& error) {
        // Only when no command was recognised is a misspelt one looked for: "pendra estimat" then
        // names 'estimat' and lists the valid commands. Otherwise the parser's own message is
        // shown under the command's name.
        if (app.get_subcommands().empty()) {
            const std::string unknown = firstUnknownCommand(app, argc, argv);
            if (!unknown.empty()) {
                return usageError(
                    "pendra",
                    "unknown command '" + unknown +
                        "' (commands: estimate, apply, check, phantom, demo, convert, bids)");
            }
        }
        return usageError(commandName(app), error.what());
    }

    const std::string name = commandName(app);
    for (const pendra::Command& command : commands) {
        // The parser accepts exactly one command, so the first parsed entry is the one to run, and
        // its result becomes the exit status.
        if (!command.app->parsed()) {
            continue;
        }
        try {
            return command.run();
        } catch (const pendra::UsageError& error) {
            // Usage and startup errors share the usage status and the hint at --help. They are
            // caught before std::exception, whose handler reports a failed task.
            return usageError(name, error.what());
        } catch (const pendra::StartupError& error) {
            return usageError(name, error.what());
        } catch (const std::exception& error) {
            return failure(name, error.what());
        }
    }
    // The parser already rejects a line without a command, so this only gives main a defined
    // result should no entry match.
    return usageError(name, "no command given");
}
