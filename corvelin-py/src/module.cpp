// PyInit__corvelin_rs: the module object, made once per process and bound to the first
// interpreter that imports it, with the classes and functions it registers.
#include "module.hpp"

#include <atomic>
#include <cstdint>

#include "binding/boundary.hpp"
#include "binding/ref.hpp"
#include "database.hpp"
#include "molecule/atom.hpp"
#include "molecule/molecule.hpp"
#include "molecule/pickle.hpp"

namespace corvelin::py {
namespace {

constexpr const char* kModuleDoc =
    "The Python module\n\nThis function defines what's available when you `import corvelin` in "
    "Python";

// m_size 0 (not -1): a re-import after the module left sys.modules calls the init function
// again, which hands back the module object made the first time.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_corvelin_rs",
    kModuleDoc,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first imported the module (-1 until then), and the module object.
std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // a strong reference kept for the life of the process

PyResult<void> add_class(PyObject* module, PyResult<PyTypeObject*> type) {
  if (!type) return std::unexpected(type.error());
  return add_to_module(module, (*type)->tp_name, reinterpret_cast<PyObject*>(*type));
}

// Registrations in their fixed order: PyAtom, PyMolecule, PyAtomDatabase, then the pickle
// reconstruction function _molecule_from_pickle_bytes.
PyResult<void> module_body(PyObject* module) {
  CORVELIN_RETURN_IF_ERROR(add_class(module, py_atom_type()));
  CORVELIN_RETURN_IF_ERROR(add_class(module, py_molecule_type()));
  CORVELIN_RETURN_IF_ERROR(add_class(module, py_atom_database_type()));
  return add_function(module, molecule_from_pickle_bytes_def());
}

PyResult<void> claim_interpreter() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "could not identify the current interpreter");
    }
    return already_set();
  }
  std::int64_t expected = -1;
  if (g_interpreter_id.compare_exchange_strong(expected, id) || expected == id) return {};
  return std::unexpected(
      PyErrValue::import_error("_corvelin_rs can be imported by only one interpreter per process"));
}

PyResult<Ref> init_module() {
  CORVELIN_RETURN_IF_ERROR(claim_interpreter());
  if (g_module != nullptr) return Ref::borrow(g_module);
  CORVELIN_ASSIGN_OR_RETURN(Ref module, checked(PyModule_Create(&g_module_def)));
  CORVELIN_RETURN_IF_ERROR(module_body(module.get()));
  g_module = module.dup().release();
  return module;
}

}  // namespace

PyResult<void> add_to_module(PyObject* module, const char* name, PyObject* object) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return already_set();
    PyErr_Clear();
    CORVELIN_ASSIGN_OR_RETURN(all, checked(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return already_set();
  }
  if (!PyList_Check(all.get())) {
    return type_error("__all__ must be a list");
  }
  CORVELIN_ASSIGN_OR_RETURN(Ref text, checked(PyUnicode_FromString(name)));
  if (PyList_Append(all.get(), text.get()) < 0) return already_set();
  if (PyObject_SetAttrString(module, name, object) < 0) return already_set();
  return {};
}

PyResult<void> add_function(PyObject* module, PyMethodDef* def) {
  CORVELIN_ASSIGN_OR_RETURN(Ref module_name, checked(PyModule_GetNameObject(module)));
  CORVELIN_ASSIGN_OR_RETURN(Ref function,
                            checked(PyCFunction_NewEx(def, module, module_name.get())));
  CORVELIN_ASSIGN_OR_RETURN(Ref name, checked(PyObject_GetAttrString(function.get(), "__name__")));
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) return already_set();
  return add_to_module(module, text, function.get());
}

}  // namespace corvelin::py

PyMODINIT_FUNC PyInit__corvelin_rs(void) {
  return corvelin::py::object_boundary([] { return corvelin::py::init_module(); });
}
