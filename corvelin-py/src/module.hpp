// The module entry's shared piece: adding names to the module.
#pragma once

#include "binding/py_error.hpp"
#include "binding/python.hpp"

namespace corvelin::py {

// Appends `name` to the module's __all__ (made on first use) and sets the attribute to `object`
// (borrowed). REQUIRES: the interpreter lock is held.
PyResult<void> add_to_module(PyObject* module, const char* name, PyObject* object);

// Makes the function of `def` (static storage) bound to the module and adds it under its
// __name__. REQUIRES: the interpreter lock is held.
PyResult<void> add_function(PyObject* module, PyMethodDef* def);

}  // namespace corvelin::py
