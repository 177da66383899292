#include "support/embedded_python.hpp"

#include <gtest/gtest.h>

#include "binding/exception.hpp"
#include "binding/numpy.hpp"

namespace corvelin::test {
namespace {

constexpr const char* kHelpers = R"py(
import numpy as np
def raises(exc, fn):
    try:
        fn()
    except exc as e:
        return e.args[0] if isinstance(e, KeyError) else str(e)
    raise AssertionError(f"{exc.__name__} not raised")
def same(a, b):
    if isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape, (a, b)
        assert np.array_equal(a, b), (a, b)
    else:
        assert type(a) is type(b) and a == b, (a, b)
)py";

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_Initialize();
    ASSERT_TRUE(py::numpy_api().has_value());
  }
};

}  // namespace

PythonScope::PythonScope() : globals_(py::Ref::steal(PyDict_New())) {
  PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
  run(kHelpers);
}

void PythonScope::bind(const char* name, PyObject* value) {
  PyDict_SetItemString(globals_.get(), name, value);
}

PyObject* PythonScope::get(const char* name) const {
  return PyDict_GetItemString(globals_.get(), name);
}

bool PythonScope::run(const std::string& code) {
  py::Ref result =
      py::Ref::steal(PyRun_String(code.c_str(), Py_file_input, globals_.get(), globals_.get()));
  if (result) return true;
  ADD_FAILURE() << py::take_exception_text() << "\nin:\n" << code;
  return false;
}

bool run_python(const std::string& code, PythonVars vars) {
  PythonScope scope;
  for (const auto& [name, value] : vars) scope.bind(name, value);
  return scope.run(code);
}

}  // namespace corvelin::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest owns the environment.
  ::testing::AddGlobalTestEnvironment(new corvelin::test::EmbeddedPython);
  return RUN_ALL_TESTS();
}
