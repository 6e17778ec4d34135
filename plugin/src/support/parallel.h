// The plug-in's parallel loops. A loop body must produce results that depend
// on its indices only, never on the thread that runs it or on how the range
// is split, so that every result is the same for any number of threads.
// Workers come from one shared pool that sleeps between loops; a loop started
// from inside another loop's body runs on its caller's thread, so a task never
// uses more threads than threadCount().
#pragma once

#include <functional>
#include <memory>

namespace parallel {

// The limit of the innermost ThreadLimit alive; without one, PENDRA_THREADS
// when it holds a whole number from 1, otherwise every hardware thread the
// process may run on. Read at every loop, so a change takes effect at the
// next one.
int threadCount();

// Sets the number of threads for the work started during its lifetime, and
// puts the previous limit back at its end. A limit of 0 (or less) keeps the
// one in force, so a caller can pass an optional setting through. Limits
// nest; they are process-wide, so they belong around whole tasks, made and
// ended on the thread that starts the work.
class ThreadLimit {
  public:
    explicit ThreadLimit(int threads);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

  private:
    int previous_;
};

// Calls body(begin, end) for disjoint subranges that together cover
// [0, count), each of about grain indices or more. With one thread, or no
// more than one grain of work, it is the single call body(0, count) on the
// caller's thread. An exception thrown by body reaches the caller.
void forRange(int count, int grain, const std::function<void(int, int)>& body);

// Runs produce on the caller's thread; produce reports with ready(count)
// that the items [0, count) may be worked on (count never decreases). body
// (begin, end) runs on the workers for ready items while produce goes on, in
// ranges of about grain items that together cover [0, last count) once. With
// one thread, produce runs to its end first and body(0, count) then.
using ReadyItems = std::function<void(int)>;
void forProducedRange(const std::function<void(const ReadyItems&)>& produce, int grain,
                      const std::function<void(int, int)>& body);

// Runs work on the caller's thread inside the loops' pool, limited to
// threadCount() threads, so that parallel work a library starts there (the
// host's transforms) stays within the same limit: with one thread it runs on
// the caller's thread alone. Inside a loop's body it is work() itself.
void inPool(const std::function<void()>& work);

// Waits at its end until every worker that loops started during its life has
// exited, so that none outlives it: the plug-in, which the host may unload
// after any call, holds one for the duration of every call. When something
// else in the process keeps the workers (a host that uses the same library
// itself), they are left to it.
class WorkerLifetime {
  public:
    WorkerLifetime();
    ~WorkerLifetime();
    WorkerLifetime(const WorkerLifetime&) = delete;
    WorkerLifetime& operator=(const WorkerLifetime&) = delete;

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace parallel
