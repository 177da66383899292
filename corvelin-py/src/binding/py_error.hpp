// PyErrValue: a Python exception as plain data (type and text), made on any thread without
// the interpreter lock and raised only when it reaches Python. PyResult<T> carries one.
//
// One kind is special: AlreadySet says that a C API call has already set the Python exception
// of this thread. It is made and consumed only while the interpreter lock is held and is never
// carried across a release of the lock.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "corvelin/error.hpp"

namespace corvelin::py {

enum class PyExcKind {
  ValueError,
  TypeError,
  KeyError,
  IndexError,
  OverflowError,
  AttributeError,
  RuntimeError,
  FileExistsError,
  ImportError,
  MemoryError,
  SystemError,
  AlreadySet,
};

struct PyErrValue {
  PyExcKind kind = PyExcKind::ValueError;
  std::string message;

  PyErrValue() = default;
  PyErrValue(PyExcKind k, std::string text) : kind(k), message(std::move(text)) {}
  // An engine Error becomes a ValueError carrying its display text (a MemoryError when memory
  // ran out for what a file asked for). Implicit, so that engine results propagate through
  // functions that return PyResult.
  PyErrValue(const Error& error)  // NOLINT(google-explicit-constructor)
      : kind(error.is_out_of_memory() ? PyExcKind::MemoryError : PyExcKind::ValueError),
        message(error.to_string()) {}

  static PyErrValue value_error(std::string text) {
    return {PyExcKind::ValueError, std::move(text)};
  }
  static PyErrValue type_error(std::string text) { return {PyExcKind::TypeError, std::move(text)}; }
  static PyErrValue key_error(std::string text) { return {PyExcKind::KeyError, std::move(text)}; }
  static PyErrValue index_error(std::string text) {
    return {PyExcKind::IndexError, std::move(text)};
  }
  static PyErrValue overflow_error(std::string text) {
    return {PyExcKind::OverflowError, std::move(text)};
  }
  static PyErrValue attribute_error(std::string text) {
    return {PyExcKind::AttributeError, std::move(text)};
  }
  static PyErrValue runtime_error(std::string text) {
    return {PyExcKind::RuntimeError, std::move(text)};
  }
  static PyErrValue import_error(std::string text) {
    return {PyExcKind::ImportError, std::move(text)};
  }
  static PyErrValue system_error(std::string text) {
    return {PyExcKind::SystemError, std::move(text)};
  }
  // The Python exception is already set on this thread. REQUIRES: the interpreter lock is held
  // from the failing call until the value is raised.
  static PyErrValue already_set() { return {PyExcKind::AlreadySet, {}}; }
  static PyErrValue from_engine(const Error& error) { return PyErrValue(error); }
  friend bool operator==(const PyErrValue&, const PyErrValue&) = default;
};

template <class T>
using PyResult = std::expected<T, PyErrValue>;

inline std::unexpected<PyErrValue> value_error(std::string text) {
  return std::unexpected(PyErrValue::value_error(std::move(text)));
}
inline std::unexpected<PyErrValue> type_error(std::string text) {
  return std::unexpected(PyErrValue::type_error(std::move(text)));
}
// The failure of a C API call that has set the Python exception.
inline std::unexpected<PyErrValue> already_set() {
  return std::unexpected(PyErrValue::already_set());
}

// The Python name of the exception type of `kind` ("ValueError", ...).
const char* exception_name(PyExcKind kind);

// Sets `error` as the current Python exception (for AlreadySet, keeps the one already set).
// REQUIRES: the interpreter lock is held.
void raise(const PyErrValue& error);

}  // namespace corvelin::py
