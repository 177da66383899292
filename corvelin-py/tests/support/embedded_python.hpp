// The embedded interpreter of the extension's C++ test programs. Each program links this file's
// main(), which starts one interpreter before the first test (a GoogleTest environment that also
// imports NumPy's C API, failing every test when it cannot) and never finalises it. Test code
// runs Python through a PythonScope: its own globals, with NumPy as `np` and two helpers,
// raises(exception type, function) (the message of the exception the call raises; a KeyError's
// key) and same(a, b) (equal values of one type; arrays of one dtype and shape).
// REQUIRES for everything here: called on the test's thread, which holds the interpreter lock.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace corvelin::test {

class PythonScope {
 public:
  PythonScope();

  // Binds `name` to `value` (borrowed: the scope takes a reference of its own).
  void bind(const char* name, PyObject* value);
  // The object bound to `name` (borrowed from the scope), or null.
  PyObject* get(const char* name) const;
  // Runs `code` (statements); a Python exception fails the current test with its text and the
  // code, and returns false.
  bool run(const std::string& code);

 private:
  py::Ref globals_;
};

// Runs `code` in a new scope with `vars` bound, as PythonScope::run.
using PythonVars = std::initializer_list<std::pair<const char*, PyObject*>>;
bool run_python(const std::string& code, PythonVars vars = {});

}  // namespace corvelin::test
