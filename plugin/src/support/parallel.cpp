// Parallel loops on oneTBB: an arena of the chosen concurrency per loop, so
// that a host running threads of its own (or its own TBB work) shares the
// machine instead of being oversubscribed by the plug-in.
#include "parallel.h"

#include <cerrno>
#include <cstdlib>

#include <new>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace parallel {

namespace {

// Set on the threads that run a loop's body, so that a nested loop stays on them.
thread_local bool insideLoop = false;

class LoopScope {
  public:
    LoopScope() : outer_(insideLoop) { insideLoop = true; }
    ~LoopScope() { insideLoop = outer_; }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

  private:
    bool outer_;
};

int hardwareThreads() {
    const int threads = tbb::info::default_concurrency();
    return threads > 0 ? threads : 1;
}

}  // namespace

int threadCount() {
    const char* setting = std::getenv("PENDRA_THREADS");
    if (setting == nullptr || *setting == '\0') {
        return hardwareThreads();
    }
    char* end = nullptr;
    errno = 0;
    const long threads = std::strtol(setting, &end, 10);
    if (errno != 0 || *end != '\0' || threads < 1 || threads > 4096) {
        return hardwareThreads();
    }
    return static_cast<int>(threads);
}

void forRange(int count, int grain, const std::function<void(int, int)>& body) {
    if (count <= 0) {
        return;
    }
    const int size = grain > 0 ? grain : 1;
    const int threads = insideLoop ? 1 : threadCount();
    if (threads == 1 || count <= size) {
        const LoopScope scope;
        body(0, count);
        return;
    }
    tbb::task_arena arena(threads);
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, count, static_cast<std::size_t>(size)),
                          [&](const tbb::blocked_range<int>& range) {
                              const LoopScope scope;
                              body(range.begin(), range.end());
                          });
    });
}

struct WorkerLifetime::Handle {
    tbb::task_scheduler_handle scheduler{tbb::attach{}};
};

WorkerLifetime::WorkerLifetime() : handle_(std::make_unique<Handle>()) {}

WorkerLifetime::~WorkerLifetime() {
    // False when the workers are still in use elsewhere; they stay then.
    static_cast<void>(tbb::finalize(handle_->scheduler, std::nothrow));
}

}  // namespace parallel
