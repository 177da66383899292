// Ref: an owned reference to a Python object that releases itself.
//
// A Ref is the only way this code holds a strong reference; a bare PyObject* is always
// borrowed and short-lived. Making, copying or dropping a non-empty Ref needs the interpreter
// lock (except while a finalizing interpreter ends the thread: see unwound_without_lock).
#pragma once

#include <utility>

#include "binding/py_error.hpp"
#include "binding/python.hpp"

namespace corvelin::py {

// True when the interpreter is finalizing and this thread does not hold the lock: Python before
// 3.14 is ending the thread, unwinding its stack (see binding/gil.hpp). A Ref destroyed then
// keeps its reference: releasing it without the lock could run a deallocator, even Python
// code, beside the finalizing thread, and the object goes with the process anyway.
inline bool unwound_without_lock() {
#if PY_VERSION_HEX >= 0x030E0000
  return false;
#elif PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() && !PyGILState_Check();
#else
  return _Py_IsFinalizing() && !PyGILState_Check();
#endif
}

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed object (may be null).
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (object_ != nullptr && !unwound_without_lock()) Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (for returning to CPython or to a stealing call).
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  // A second owned reference to the same object.
  Ref dup() const { return borrow(object_); }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Takes over the result of a C API call that returns a new reference or null with an
// exception set.
inline PyResult<Ref> checked(PyObject* new_reference) {
  if (new_reference == nullptr) return already_set();
  return Ref::steal(new_reference);
}

// Py_None as a new reference.
inline Ref none() { return Ref::borrow(Py_None); }

}  // namespace corvelin::py
