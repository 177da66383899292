// Taking the interpreter lock back without letting a finalizing interpreter unwind the thread.
#include "binding/gil.hpp"

#include <chrono>
#include <thread>

#if defined(__GLIBCXX__)
#include <cxxabi.h>  // abi::__forced_unwind
#endif

namespace corvelin::py {
namespace {

// Sleeps until the process ends.
[[noreturn]] void sleep_until_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
#if defined(__GLIBCXX__)
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter ended this thread (pthread_exit) because it is finalizing. Leaving this
    // handler, by return or rethrow, would unwind frames that must not run without the lock;
    // the thread stays here instead, as CPython 3.14 keeps such a thread itself.
    sleep_until_exit();
  }
#else
  PyEval_RestoreThread(state);
#endif
}

}  // namespace corvelin::py
