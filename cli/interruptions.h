// What pendra does when it is interrupted (SIGINT: Ctrl-C, SIGTERM: kill or
// a batch system's time limit, SIGHUP: a closed terminal): the files the run
// had not finished (unfinishedfiles.h: temporaries, staging and work
// folders) are removed, and nothing else, and the program exits at once with
// the status 128 + the signal's number, as a shell reports a program that a
// signal ended.
//
// No work is done in a signal handler: the signals are blocked in every
// thread, and one thread of the program's own waits for them (sigwait) and
// does the removal as ordinary code, holding the list of unfinished files so
// that no other thread makes or finishes one meanwhile.
#pragma once

namespace pendra {

// Starts the watch. Called first in main, before any other thread starts,
// so that every thread inherits the blocked signals.
void watchForInterruptions();

}  // namespace pendra
