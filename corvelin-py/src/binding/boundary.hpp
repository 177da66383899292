// The method boundary: adapters from our function shapes to CPython's slot and method
// signatures. Our functions return PyResult values; the adapters raise their errors and catch
// every C++ exception, so none crosses into CPython (an internal fault surfaces as SystemError
// with its text, lack of memory as MemoryError).
//
// One unwind goes through: the forced unwind with which CPython before 3.14 ends a thread that
// wants the interpreter lock back while the interpreter finalizes, when it starts in Python code
// that a method runs. It is not an error of the method but the end of the thread, and CPython's
// own frames above the adapters let it pass on. So the adapters are not noexcept (std::terminate
// would stop it there) and the catch rethrows it (a handler that swallows it aborts the
// process). See binding/gil.hpp.
// REQUIRES for everything here: called by CPython with the interpreter lock held.
#pragma once

#include <cstddef>
#include <exception>
#include <new>

#include "binding/args.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace corvelin::py {

// Raises the C++ exception being handled as a Python exception; rethrows a forced unwind.
// Call only inside a catch.
void raise_internal_fault();

// Runs `body` (returning PyResult<Ref>) and hands its object to CPython, or null with the
// error raised.
template <class Body>
PyObject* object_boundary(Body&& body) {
  try {
    PyResult<Ref> result = body();
    if (result) return result->release();
    raise(result.error());
  } catch (...) {
    raise_internal_fault();
  }
  return nullptr;
}

// Runs `body` (returning PyResult<void>); 0 on success, -1 with the error raised.
template <class Body>
int status_boundary(Body&& body) {
  try {
    PyResult<void> result = body();
    if (result) return 0;
    raise(result.error());
  } catch (...) {
    raise_internal_fault();
  }
  return -1;
}

// Runs `body` (returning PyResult<Py_ssize_t>); the size, or -1 with the error raised.
template <class Body>
Py_ssize_t size_boundary(Body&& body) {
  try {
    PyResult<Py_ssize_t> result = body();
    if (result) return *result;
    raise(result.error());
  } catch (...) {
    raise_internal_fault();
  }
  return -1;
}

using MethodImpl = PyResult<Ref> (*)(PyObject* self, const CallArgs& call);
using NoArgsImpl = PyResult<Ref> (*)(PyObject* self);
using GetterImpl = PyResult<Ref> (*)(PyObject* self);
using SetterImpl = PyResult<void> (*)(PyObject* self, PyObject* value);  // value null: delete
using SubscriptImpl = PyResult<Ref> (*)(PyObject* self, PyObject* key);
using ItemImpl = PyResult<Ref> (*)(PyObject* self, Py_ssize_t index);
using LengthImpl = PyResult<Py_ssize_t> (*)(PyObject* self);
using ConstructImpl = PyResult<Ref> (*)(PyTypeObject* type, const CallArgs& call);

// A method function of any shape as the PyCFunction a PyMethodDef holds (CPython calls it with
// the shape its flags name).
template <class F>
PyCFunction as_cfunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// METH_FASTCALL | METH_KEYWORDS methods (self is null for static methods).
template <MethodImpl Impl>
PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return object_boundary([&] { return Impl(self, CallArgs::fastcall(args, nargs, kwnames)); });
}

// METH_NOARGS methods.
template <NoArgsImpl Impl>
PyObject* noargs_method(PyObject* self, PyObject* /*unused*/) {
  return object_boundary([&] { return Impl(self); });
}

// tp_repr, tp_str.
template <NoArgsImpl Impl>
PyObject* unary_slot(PyObject* self) {
  return object_boundary([&] { return Impl(self); });
}

template <GetterImpl Impl>
PyObject* getter_slot(PyObject* self, void* /*closure*/) {
  return object_boundary([&] { return Impl(self); });
}

template <SetterImpl Impl>
int setter_slot(PyObject* self, PyObject* value, void* /*closure*/) {
  return status_boundary([&] { return Impl(self, value); });
}

template <SubscriptImpl Impl>
PyObject* subscript_slot(PyObject* self, PyObject* key) {
  return object_boundary([&] { return Impl(self, key); });
}

template <ItemImpl Impl>
PyObject* item_slot(PyObject* self, Py_ssize_t index) {
  return object_boundary([&] { return Impl(self, index); });
}

template <LengthImpl Impl>
Py_ssize_t length_slot(PyObject* self) {
  return size_boundary([&] { return Impl(self); });
}

// tp_new: the tuple-and-dict form of a constructor call.
template <ConstructImpl Impl>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return object_boundary([&] { return Impl(type, CallArgs::tuple_dict(args, kwargs)); });
}

// tp_vectorcall of a type: the FASTCALL form of a constructor call.
template <ConstructImpl Impl>
PyObject* vectorcall_slot(PyObject* type, PyObject* const* args, std::size_t nargsf,
                          PyObject* kwnames) {
  return object_boundary([&] {
    return Impl(reinterpret_cast<PyTypeObject*>(type),
                CallArgs::fastcall(args, PyVectorcall_NARGS(nargsf), kwnames));
  });
}

}  // namespace corvelin::py
