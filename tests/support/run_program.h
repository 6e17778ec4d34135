// Runs a built program as a user would, without a shell, and captures what it
// prints.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_directory.h"

extern char** environ;

namespace pendra_test {

struct RunResult {
    int status = -1;  // exit status, or -1 when the program was killed by a signal
    std::string out;
    std::string err;
};

// Readable failures: the status and both streams.
inline void PrintTo(const RunResult& result, std::ostream* out) {
    *out << "status " << result.status << "\n--- stdout ---\n"
         << result.out << "--- stderr ---\n"
         << result.err;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The program and its arguments as the null-terminated argv of exec and
// posix_spawn; it owns the texts the pointers point into.
class ArgumentVector {
  public:
    ArgumentVector(const std::string& program, const std::vector<std::string>& arguments)
        : words_{program} {
        words_.insert(words_.end(), arguments.begin(), arguments.end());
        for (std::string& word : words_) {
            pointers_.push_back(word.data());
        }
        pointers_.push_back(nullptr);
    }
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    char* const* data() { return pointers_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// Starts the program with these arguments (argv[1]...), standard output and
// error going to the files outPath and errPath; returns its process id.
// Throws std::runtime_error when it cannot start.
inline pid_t startToFiles(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& outPath, const std::string& errPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ArgumentVector argv(program, arguments);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    return child;
}

// Waits for a program started: its exit status, or -1 when it was killed by
// a signal.
inline int waitFor(pid_t child) {
    int waitStatus = 0;
    while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

// Runs the program as startToFiles does and waits for it (waitFor).
inline int runToFiles(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& outPath, const std::string& errPath) {
    return waitFor(startToFiles(program, arguments, outPath, errPath));
}

// Runs the program and captures both streams through files, so that nothing
// blocks however much it prints.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    ScratchDirectory capture;
    const std::string outPath = capture / "stdout";
    const std::string errPath = capture / "stderr";
    RunResult result;
    result.status = runToFiles(program, arguments, outPath, errPath);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

}  // namespace pendra_test
