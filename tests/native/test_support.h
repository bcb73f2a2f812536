// Helpers shared by the native tests.
#pragma once

#include <omp.h>

#include <exception>
#include <string>

// Runs a scope with a given OpenMP thread count and restores the calling
// thread's setting afterwards, also when an assertion ends the test.
class ThreadCount {
  public:
    explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(saved_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

  private:
    int saved_;
};

// The message of the exception f throws, or "" when it throws none.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
