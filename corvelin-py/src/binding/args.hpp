// Argument conversion at the Python boundary: matching a call's positional and keyword
// arguments to a parameter list, and converting single arguments with the exception types
// callers rely on (TypeError for a wrong type or a missing, duplicate or unknown argument,
// OverflowError for an integer out of range, ValueError for a bad value).
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "binding/py_error.hpp"
#include "binding/python.hpp"

namespace corvelin::py {

// One call as CPython hands it over: the FASTCALL form (keyword values follow the positional
// ones, named by `kwnames`) or the tuple-and-dict form of tp_new (`kwargs`).
struct CallArgs {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;  // tuple of str, or null
  PyObject* kwargs = nullptr;   // dict, or null

  static CallArgs fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return {args, nargs, kwnames, nullptr};
  }
  // REQUIRES: `args` is a tuple, `kwargs` a dict or null; both outlive the CallArgs.
  static CallArgs tuple_dict(PyObject* args, PyObject* kwargs);
};

struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;  // keyword-only parameters come after all the others
};

inline constexpr Param required(const char* name) { return {name, true, false}; }
inline constexpr Param optional(const char* name) { return {name, false, false}; }
inline constexpr Param keyword_only(const char* name) { return {name, false, true}; }

// Matches `call` to `params`: out[i] is the borrowed argument of params[i], or null when it
// was not given. `callable` names the function in messages ("PyAtom", "PyMolecule.atoms").
PyResult<void> bind_args(const char* callable, std::span<const Param> params, const CallArgs& call,
                         std::span<PyObject*> out);

template <std::size_t N>
PyResult<std::array<PyObject*, N>> bind_args(const char* callable,
                                             const std::array<Param, N>& params,
                                             const CallArgs& call) {
  std::array<PyObject*, N> out{};
  CORVELIN_RETURN_IF_ERROR(bind_args(callable, params, call, out));
  return out;
}

inline bool is_none(PyObject* object) { return object == nullptr || object == Py_None; }

// A float argument: an exact float directly, else __float__ or __index__. A TypeError of the
// conversion names the argument; other errors are kept as raised.
PyResult<double> arg_f64(PyObject* object, const char* name);

// A machine-integer argument: int, bool or any object with __index__. A TypeError names the
// argument; an integer outside the 64-bit range keeps CPython's OverflowError.
PyResult<std::int64_t> arg_i64(PyObject* object, const char* name);

// A str argument as UTF-8; the view lives as long as `object`.
PyResult<std::string_view> arg_str(PyObject* object, const char* name);

// A bool argument: a Python bool or a NumPy boolean scalar (integers do not qualify).
PyResult<bool> arg_bool(PyObject* object, const char* name);

// TypeError "argument '{name}': '{type}' object is not an instance of '{expected}'".
PyErrValue wrong_type(PyObject* object, const char* name, const char* expected);

}  // namespace corvelin::py
