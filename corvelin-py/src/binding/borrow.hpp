// Borrow: the per-object access flag of a Python object that wraps mutable C++ state.
//
// Any number of shared users or one exclusive user at a time. The flag is atomic, so a check
// made on a thread that released the interpreter lock is still sound; a conflicting request
// never waits, it fails at once with RuntimeError ("Already mutably borrowed" for a shared
// request, "Already borrowed" for an exclusive one).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "binding/py_error.hpp"

namespace corvelin::py {

class Borrow {
 public:
  // Releases its access when dropped.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (flag_ == nullptr) return;
      if (exclusive_) {
        flag_->store(0, std::memory_order_release);
      } else {
        flag_->fetch_sub(1, std::memory_order_release);
      }
    }

   private:
    friend class Borrow;
    Guard(std::atomic<std::int64_t>* flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {}
    std::atomic<std::int64_t>* flag_;
    bool exclusive_;
  };

  PyResult<Guard> shared() {
    std::int64_t state = state_.load(std::memory_order_relaxed);
    do {
      if (state == kExclusive) {
        return std::unexpected(PyErrValue::runtime_error("Already mutably borrowed"));
      }
    } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return Guard(&state_, false);
  }

  PyResult<Guard> exclusive() {
    std::int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return std::unexpected(PyErrValue::runtime_error("Already borrowed"));
    }
    return Guard(&state_, true);
  }

 private:
  static constexpr std::int64_t kExclusive = -1;
  std::atomic<std::int64_t> state_{0};  // > 0: shared users; -1: one exclusive user
};

}  // namespace corvelin::py
