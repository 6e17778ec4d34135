// The interruption watch; see interruptions.h.
#include "interruptions.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "unfinishedfiles.h"

namespace pendra {
namespace {

sigset_t interruptions() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

}  // namespace

void watchForInterruptions() {
    const sigset_t signals = interruptions();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        // Held until the end: whoever makes or finishes an unfinished file
        // now waits, and one that is moving a batch into place finishes it
        // first.
        const auto held = unfinished::hold();
        unfinished::removeAll();
        _exit(128 + signal);
    }).detach();
}

}  // namespace pendra
