// The number of threads that the plug-in's code in this process runs on, for
// a test or a benchmark case: the one helper that both use.
#pragma once

#include <cstdlib>

#include "parallel.h"

namespace pendra_test {

// For its lifetime, threads threads (a whole number as text); nullptr keeps
// the default, PENDRA_THREADS or every hardware thread.
class ThreadsSetting {
  public:
    explicit ThreadsSetting(const char* threads)
        : limit_(threads != nullptr ? std::atoi(threads) : 0) {}
    ThreadsSetting(const ThreadsSetting&) = delete;
    ThreadsSetting& operator=(const ThreadsSetting&) = delete;

  private:
    parallel::ThreadLimit limit_;
};

}  // namespace pendra_test
