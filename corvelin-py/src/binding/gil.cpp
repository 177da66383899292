// Taking the interpreter lock back and dropping references without letting a finalizing
// interpreter unwind the thread past the call.
#include "binding/gil.hpp"

#include <chrono>
#include <thread>

namespace corvelin::py {
namespace {

// Sleeps until the process ends.
[[noreturn]] void sleep_until_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Guards one C API call: destroyed before disarm(), which only an unwind out of that call does,
// it puts the thread to sleep in the guarding frame. No C++ exception passes through the C API,
// so that unwind is the forced unwind ending the thread.
class StopUnwind {
 public:
  StopUnwind() = default;
  StopUnwind(const StopUnwind&) = delete;
  StopUnwind& operator=(const StopUnwind&) = delete;
  ~StopUnwind() {
    if (armed_) sleep_until_exit();
  }
  void disarm() { armed_ = false; }

 private:
  bool armed_ = true;
};

// True when the interpreter is finalizing and this thread does not hold the lock: Python before
// 3.14 is ending the thread, unwinding its stack.
bool unwound_without_lock() {
#if PY_VERSION_HEX >= 0x030E0000
  return false;
#elif PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() && !PyGILState_Check();
#else
  return _Py_IsFinalizing() && !PyGILState_Check();
#endif
}

}  // namespace

void restore_thread(PyThreadState* state) {
  StopUnwind stop;
  PyEval_RestoreThread(state);
  stop.disarm();
}

void drop_reference(PyObject* object) {
  // Released without the lock, the object could run a deallocator, even Python code, beside the
  // finalizing thread.
  if (unwound_without_lock()) return;
  StopUnwind stop;
  Py_DECREF(object);
  stop.disarm();
}

}  // namespace corvelin::py
