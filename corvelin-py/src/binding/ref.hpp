// Ref: an owned reference to a Python object that releases itself.
//
// A Ref is the only way this code holds a strong reference; a bare PyObject* is always
// borrowed and short-lived. Making, copying or dropping a non-empty Ref needs the interpreter
// lock, except while a finalizing interpreter ends the thread (see binding/gil.hpp).
#pragma once

#include <utility>

#include "binding/gil.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"

namespace corvelin::py {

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
    if (object_ != nullptr) drop_reference(object_);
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
