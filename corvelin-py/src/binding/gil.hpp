// Releasing the interpreter lock around plain C++ and taking it back, also when the interpreter
// is finalizing: save_thread and restore_thread, and ReleaseGil, a scope made of the two.
//
// Taking the lock back after finalization began. Once the main thread has begun to finalize
// the interpreter (a script whose daemon threads still read ends), a thread that asks for the
// lock again is not let back in. CPython 3.14 hangs such a thread inside the call for ever.
// Earlier versions end it with pthread_exit, which on glibc unwinds the thread's stack with
// a "forced unwind" (abi::__forced_unwind): every C++ frame between the call and the thread's
// start runs its cleanups. That cannot work here: a noexcept frame in its way (every destructor
// is one, ReleaseGil's among them) calls std::terminate, a catch (...) that does not rethrow it
// aborts the process, and the destructors it runs would run without the lock: a Py_DECREF
// there races with the finalizing thread and may even run Python code without the lock.
//
// So restore_thread stops the unwind where it starts: it catches abi::__forced_unwind around
// the call that takes the lock and never leaves the handler, putting the thread to sleep
// until the process ends, just as 3.14 does. The process then exits normally, and nothing
// on the sleeping thread's stack runs again: no destructor runs without the lock, none
// half-runs. Nothing is lost that an exit would keep: the thread's memory, like that of any
// thread still running at exit, goes back with the process, and a file it was appending to is
// left as by a process ended at that moment, which the file format tolerates.
//
// What a caller must do:
//  - Take the lock back only through restore_thread (or a ReleaseGil), never with
//    PyEval_RestoreThread itself; a guard that takes it back several times in one call calls
//    restore_thread for each, with the state its last save_thread returned.
//  - Hold no mutex across restore_thread that anything on the way to the process's exit
//    takes (buffer caches, start-up locks): a thread that sleeps there keeps it for ever.
//  - Call it outside any catch handler: a forced unwind is a foreign exception, which the C++
//    runtime refuses (std::terminate) to catch while another exception is being handled.
//
// A thread may also be ended inside Python code that a method runs through the C API (an
// __index__ or __array__ of the caller's type, a __del__ a release triggers), where no
// restore_thread can stop the unwind. There it runs on, as CPython intends: the method adapters
// let it through (binding/boundary.hpp), and a Ref that it destroys leaves its object alone
// (binding/ref.hpp) rather than release it without the lock; the rest of what it destroys is
// plain C++. Python 3.14 ends no thread, so nothing is unwound there.
//
// Thread-safety: save_thread and restore_thread act on the calling thread only.
#pragma once

#include "binding/python.hpp"

namespace corvelin::py {

// Releases the interpreter lock; returns the thread's state for restore_thread.
// REQUIRES: the calling thread holds the lock.
inline PyThreadState* save_thread() noexcept { return PyEval_SaveThread(); }

// Takes the interpreter lock back for `state` (from this thread's last save_thread). When the
// interpreter has begun to finalize, it does not return: the thread sleeps until the process
// ends.
// REQUIRES: the calling thread does not hold the lock, and no exception is being handled on it
// (the call is not inside a catch handler).
void restore_thread(PyThreadState* state) noexcept;

// A scope that runs plain C++ without the interpreter lock: it releases the lock when it opens
// and takes it back when it closes (restore_thread).
// REQUIRES: the lock is held when the scope opens; nothing inside the scope touches the C API
// or a Python object (take what is needed out of Python objects first).
class ReleaseGil {
 public:
  ReleaseGil() : state_(save_thread()) {}
  ~ReleaseGil() { restore_thread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace corvelin::py
