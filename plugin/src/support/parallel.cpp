// Parallel loops on oneTBB: an arena of the chosen concurrency, so that a
// host running threads of its own (or its own TBB work) shares the machine
// instead of being oversubscribed by the plug-in.
#include "parallel.h"

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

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

// The arena of a loop. More threads than the hardware has cannot run at
// once anyway, and asking the library for them makes it print a warning, so
// the concurrency stops there; no result depends on it. The arena is kept
// from loop to loop, which spares every loop the making of one and its
// workers' joining (tens of microseconds each), until the concurrency
// changes or a WorkerLifetime ends: its workers can exit only when no arena
// holds them.
struct Arena {
    explicit Arena(int threads) : concurrency(threads), arena(threads) {}
    int concurrency;
    tbb::task_arena arena;
};

std::mutex arenaMutex;
std::shared_ptr<Arena> keptArena;

std::shared_ptr<Arena> arenaFor(int threads) {
    const int concurrency = std::min(threads, hardwareThreads());
    const std::lock_guard<std::mutex> lock(arenaMutex);
    if (!keptArena || keptArena->concurrency != concurrency) {
        keptArena = std::make_shared<Arena>(concurrency);
    }
    return keptArena;
}

void releaseKeptArena() {
    const std::lock_guard<std::mutex> lock(arenaMutex);
    keptArena.reset();
}

// The limit of the innermost ThreadLimit; 0 when none is alive.
std::atomic<int> scopedLimit{0};

int defaultThreadCount() {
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

}  // namespace

int threadCount() {
    const int limit = scopedLimit.load(std::memory_order_relaxed);
    return limit > 0 ? limit : defaultThreadCount();
}

ThreadLimit::ThreadLimit(int threads) : previous_(scopedLimit.load()) {
    if (threads > 0) {
        scopedLimit.store(std::min(threads, 4096));
    }
}

ThreadLimit::~ThreadLimit() {
    scopedLimit.store(previous_);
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
    const std::shared_ptr<Arena> arena = arenaFor(threads);
    arena->arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, count, static_cast<std::size_t>(size)),
                          [&](const tbb::blocked_range<int>& range) {
                              const LoopScope scope;
                              body(range.begin(), range.end());
                          });
    });
}

void forProducedRange(const std::function<void(const ReadyItems&)>& produce, int grain,
                      const std::function<void(int, int)>& body) {
    const int size = grain > 0 ? grain : 1;
    const int threads = insideLoop ? 1 : threadCount();
    if (threads == 1) {
        int count = 0;
        produce([&count](int ready) { count = ready; });
        const LoopScope scope;
        if (count > 0) {
            body(0, count);
        }
        return;
    }
    const std::shared_ptr<Arena> arena = arenaFor(threads);
    arena->arena.execute([&] {
        tbb::task_group group;
        int handedOut = 0;
        int count = 0;
        const auto handOut = [&](int begin, int end) {
            group.run([&body, begin, end] {
                const LoopScope scope;
                body(begin, end);
            });
        };
        // The tasks run while the producer goes on; it joins them at the end.
        try {
            produce([&](int ready) {
                count = ready;
                while (ready - handedOut >= size) {
                    handOut(handedOut, handedOut + size);
                    handedOut += size;
                }
            });
        } catch (...) {
            group.wait();
            throw;
        }
        if (handedOut < count) {
            handOut(handedOut, count);
        }
        group.wait();
    });
}

void inPool(const std::function<void()>& work) {
    if (insideLoop) {
        work();
        return;
    }
    arenaFor(threadCount())->arena.execute(work);
}

struct WorkerLifetime::Handle {
    tbb::task_scheduler_handle scheduler{tbb::attach{}};
};

WorkerLifetime::WorkerLifetime() : handle_(std::make_unique<Handle>()) {}

WorkerLifetime::~WorkerLifetime() {
    releaseKeptArena();
    // False when the workers are still in use elsewhere; they stay then.
    static_cast<void>(tbb::finalize(handle_->scheduler, std::nothrow));
}

}  // namespace parallel
