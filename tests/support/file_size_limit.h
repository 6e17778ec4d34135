// A full disk for tests, without root and without mounting anything: the
// call, or a program, runs in a child process whose files may not grow
// beyond a limit (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails
// with EFBIG instead of killing the process).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_program.h"

namespace pendra_test {

// The call's text result comes back through a pipe.
inline std::string runWithFileSizeLimit(rlim_t bytes, const std::function<std::string()>& call) {
    int channel[2];
    if (pipe(channel) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        close(channel[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        std::string result = setrlimit(RLIMIT_FSIZE, &limit) == 0 ? call() : "setrlimit failed";
        const char* data = result.data();
        std::size_t left = result.size();
        while (left > 0) {
            const ssize_t written = write(channel[1], data, left);
            if (written <= 0) {
                break;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string result;
    char chunk[256];
    ssize_t got;
    while ((got = read(channel[0], chunk, sizeof chunk)) > 0) {
        result.append(chunk, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status)) {
        throw std::runtime_error("the child process did not end normally");
    }
    return result;
}

// runProgram with the same file size limit for the program: what it writes
// beyond bytes fails with EFBIG, its own output included.
inline RunResult runProgramWithFileSizeLimit(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             rlim_t bytes) {
    ScratchDirectory capture;
    const std::string outPath = capture / "stdout";
    const std::string errPath = capture / "stderr";
    ArgumentVector argv(program, arguments);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const rlimit limit{bytes, bytes};
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
            std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(127);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int waitStatus = 0;
    while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

}  // namespace pendra_test
