// A test's choice of the plug-in's thread count, through the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace pendra_test {

// Sets PENDRA_THREADS (or clears it, for nullptr) for its lifetime.
class ThreadsSetting {
  public:
    explicit ThreadsSetting(const char* threads) {
        if (const char* previous = std::getenv("PENDRA_THREADS")) {
            previous_ = previous;
        }
        apply(threads);
    }
    ~ThreadsSetting() { apply(previous_ ? previous_->c_str() : nullptr); }
    ThreadsSetting(const ThreadsSetting&) = delete;
    ThreadsSetting& operator=(const ThreadsSetting&) = delete;

  private:
    static void apply(const char* threads) {
        if (threads == nullptr) {
            unsetenv("PENDRA_THREADS");
        } else {
            setenv("PENDRA_THREADS", threads, 1);
        }
    }
    std::optional<std::string> previous_;
};

}  // namespace pendra_test
