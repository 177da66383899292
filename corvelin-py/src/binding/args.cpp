// Matching call arguments to parameters, and single-argument conversions.
#include "binding/args.hpp"

#include <string>

#include "binding/exception.hpp"
#include "binding/numpy.hpp"

namespace corvelin::py {
namespace {

class Binder {
 public:
  Binder(const char* callable, std::span<const Param> params, std::span<PyObject*> out)
      : callable_(callable), params_(params), out_(out) {}

  PyResult<void> positional(PyObject* const* args, Py_ssize_t nargs) {
    std::size_t max_positional = 0;
    while (max_positional < params_.size() && !params_[max_positional].keyword_only) {
      ++max_positional;
    }
    const auto n = static_cast<std::size_t>(nargs);
    if (n > max_positional) {
      return type_error(std::string(callable_) + "() takes " + std::to_string(max_positional) +
                        " positional argument" + (max_positional == 1 ? "" : "s") + " but " +
                        std::to_string(n) + (n == 1 ? " was" : " were") + " given");
    }
    for (std::size_t i = 0; i < n; ++i) out_[i] = args[i];
    return {};
  }

  PyResult<void> keyword(PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
      return type_error(std::string(callable_) + "() keywords must be strings");
    }
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, params_[i].name) != 0) continue;
      if (out_[i] != nullptr) {
        return type_error(std::string(callable_) + "() got multiple values for argument " +
                          quoted(params_[i].name));
      }
      out_[i] = value;
      return {};
    }
    return type_error(std::string(callable_) + "() got an unexpected keyword argument '" +
                      object_text(key) + "'");
  }

  PyResult<void> finish() const {
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (params_[i].required && out_[i] == nullptr) {
        return type_error(std::string(callable_) + "() missing required argument " +
                          quoted(params_[i].name));
      }
    }
    return {};
  }

 private:
  const char* callable_;
  std::span<const Param> params_;
  std::span<PyObject*> out_;
};

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

CallArgs CallArgs::tuple_dict(PyObject* args, PyObject* kwargs) {
  return {PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), nullptr, kwargs};
}

PyResult<void> bind_args(const char* callable, std::span<const Param> params, const CallArgs& call,
                         std::span<PyObject*> out) {
  for (PyObject*& slot : out) slot = nullptr;
  Binder binder(callable, params, out);
  CORVELIN_RETURN_IF_ERROR(binder.positional(call.args, call.nargs));
  if (call.kwnames != nullptr) {
    const Py_ssize_t n = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t j = 0; j < n; ++j) {
      CORVELIN_RETURN_IF_ERROR(
          binder.keyword(PyTuple_GET_ITEM(call.kwnames, j), call.args[call.nargs + j]));
    }
  }
  if (call.kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;    // borrowed from the dict
    PyObject* value = nullptr;  // borrowed from the dict
    while (PyDict_Next(call.kwargs, &pos, &key, &value)) {
      CORVELIN_RETURN_IF_ERROR(binder.keyword(key, value));
    }
  }
  return binder.finish();
}

PyErrValue wrong_type(PyObject* object, const char* name, const char* expected) {
  return PyErrValue::type_error("argument '" + std::string(name) + "': '" + type_name(object) +
                                "' object is not an instance of '" + expected + "'");
}

PyResult<double> arg_f64(PyObject* object, const char* name) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return already_set();
    PyErr_Clear();
    return type_error("argument '" + std::string(name) + "': must be real number, not " +
                      type_name(object));
  }
  return value;
}

PyResult<std::int64_t> arg_i64(PyObject* object, const char* name) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return already_set();
    PyErr_Clear();
    return type_error("argument '" + std::string(name) + "': '" + type_name(object) +
                      "' object cannot be interpreted as an integer");
  }
  return static_cast<std::int64_t>(value);
}

PyResult<std::string_view> arg_str(PyObject* object, const char* name) {
  if (!PyUnicode_Check(object)) return std::unexpected(wrong_type(object, name, "str"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return already_set();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

PyResult<bool> arg_bool(PyObject* object, const char* name) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  CORVELIN_ASSIGN_OR_RETURN(const bool numpy_loaded, numpy_api_if_imported());
  if (numpy_loaded && is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return already_set();
    return truth == 1;
  }
  return std::unexpected(wrong_type(object, name, "bool"));
}

}  // namespace corvelin::py
