// A full disk for tests, without root and without mounting anything: the
// call runs in a child process whose files may not grow beyond a limit
// (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails with EFBIG
// instead of killing the process). The child's text result comes back
// through a pipe.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>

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
