// Releasing the interpreter lock around plain C++ and taking it back (save_thread,
// restore_thread, ReleaseGil), and dropping a reference (drop_reference), also while the
// interpreter finalizes.
//
// Once the main thread has begun to finalize the interpreter (a script whose daemon threads still
// read ends), a thread that asks for the lock again is not let back in. CPython 3.14 hangs such a
// thread inside the call for ever. Earlier versions end it with pthread_exit, which on glibc
// unwinds the thread's stack with a "forced unwind": it runs the cleanups of every C++ frame up
// to the thread's start, matches catch (...), and carries no C++ exception object (a
// catch (abi::__forced_unwind&) binds a null reference). It must not reach most of our frames: a
// noexcept frame in its way (every destructor is one) calls std::terminate, a catch that does not
// rethrow it aborts the process, and the destructors it runs would run without the lock: a
// Py_DECREF there races with the finalizing thread and may even run Python code without the lock.
//
// The rule: a call of ours that can end the thread stops the unwind in its own frame and puts the
// thread to sleep there until the process ends, as 3.14 does. There are two: restore_thread, and
// drop_reference, through which every reference we own is dropped (by a Ref's destructor, and so
// its move-assignment), since the deallocator it runs may run Python code (a __del__) that
// releases the lock and asks for it again. The stop is a guard whose destructor sleeps, a cleanup
// that the unwind runs, not a catch: it binds nothing, and it works inside a catch handler too,
// where the C++ runtime calls std::terminate rather than catch a forced unwind. So both calls may
// be made anywhere: in destructors and catch handlers, while an exception unwinds the stack,
// under engine frames. Neither is noexcept, though neither throws (GCC ends the process at the
// edge of a noexcept frame before a cleanup inside it runs), and neither is inlined, so that the
// frame is their own. The process then exits normally, and nothing on the sleeping thread's stack
// runs again: no destructor runs without the lock, none half-runs. Nothing is lost that an exit
// would keep: the thread's memory, like that of any thread still running at exit, goes back with
// the process, and a file it was appending to is left as by a process ended at that moment, which
// the file format tolerates.
//
// The thread can also be ended inside Python code that a method runs through another C API call
// (an __index__ or __array__ of the caller's type, a __del__ of an object CPython drops itself).
// There the unwind runs on, as CPython intends: through our frames, where the Refs it destroys
// keep their objects (drop_reference does nothing while the thread is unwound without the lock)
// and the rest is plain C++, then through the method adapter (binding/boundary.hpp) to the
// thread's start, or to the drop_reference whose __del__ called the method, which stops it there.
// Python 3.14 ends no thread, so nothing is unwound there.
//
// What a caller must do:
//  - Take the lock back only through restore_thread (or a ReleaseGil), never with
//    PyEval_RestoreThread itself; a guard that takes it back several times in one call calls
//    restore_thread for each, with the state its last save_thread returned.
//  - Own every reference through a Ref, never dropping one with Py_DECREF, Py_XDECREF or
//    Py_CLEAR.
//  - Hold no mutex across either call that anything on the way to the process's exit takes
//    (buffer caches, start-up locks): a thread that sleeps there keeps it for ever.
//
// Thread-safety: every function here acts on the calling thread only.
#pragma once

#include "binding/python.hpp"

namespace corvelin::py {

// Releases the interpreter lock; returns the thread's state for restore_thread.
// REQUIRES: the calling thread holds the lock.
inline PyThreadState* save_thread() noexcept { return PyEval_SaveThread(); }

// Takes the interpreter lock back for `state` (from this thread's last save_thread). When the
// interpreter has begun to finalize, it does not return: the thread sleeps until the process
// ends.
// REQUIRES: the calling thread does not hold the lock.
[[gnu::noinline]] void restore_thread(PyThreadState* state);

// Drops the caller's reference to `object` (Py_DECREF), or keeps it while the thread is unwound
// without the lock (the object then goes with the process). When a deallocator it runs ends the
// thread, it does not return: the thread sleeps until the process ends. Only Ref calls it.
// REQUIRES: `object` is not null; the calling thread holds the lock, unless it is being unwound.
[[gnu::noinline]] void drop_reference(PyObject* object);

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
