// PyErrValue: a Python exception as plain data (type and text), made on any thread without
// the interpreter lock and raised only when it reaches Python. PyResult<T> carries one.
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
  SystemError,
};

struct PyErrValue {
  PyExcKind kind = PyExcKind::ValueError;
  std::string message;

  static PyErrValue value_error(std::string text) {
    return {PyExcKind::ValueError, std::move(text)};
  }
  static PyErrValue type_error(std::string text) { return {PyExcKind::TypeError, std::move(text)}; }
  // An engine Error becomes a ValueError carrying its display text.
  static PyErrValue from_engine(const Error& error) {
    return {PyExcKind::ValueError, error.to_string()};
  }
  friend bool operator==(const PyErrValue&, const PyErrValue&) = default;
};

template <class T>
using PyResult = std::expected<T, PyErrValue>;

inline std::unexpected<PyErrValue> value_error(std::string text) {
  return std::unexpected(PyErrValue::value_error(std::move(text)));
}

// Sets `error` as the current Python exception. REQUIRES: the interpreter lock is held.
// Defined beside the rest of the binding layer.
void raise(const PyErrValue& error);

}  // namespace corvelin::py
