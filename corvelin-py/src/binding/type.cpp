// Readying the module's static type objects.
#include "binding/type.hpp"

namespace corvelin::py {

PyResult<PyTypeObject*> ready_class(PyTypeObject& type, const ClassDef& def) {
  if (PyType_HasFeature(&type, Py_TPFLAGS_READY)) return &type;
  // The type object is static and never released: one reference stands for that.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_name = def.name;
  type.tp_doc = def.doc;
  type.tp_basicsize = def.basicsize;
  type.tp_itemsize = 0;
  // No Py_TPFLAGS_BASETYPE: the class is final. tp_dictoffset and tp_weaklistoffset stay 0.
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_dealloc = def.dealloc;
  type.tp_new = def.new_slot;
  type.tp_vectorcall = def.vectorcall;
  type.tp_repr = def.repr;
  type.tp_methods = def.methods;
  type.tp_getset = def.getset;
  type.tp_as_sequence = def.sequence;
  type.tp_as_mapping = def.mapping;
  type.tp_alloc = PyType_GenericAlloc;
  type.tp_free = PyObject_Free;
  if (PyType_Ready(&type) < 0) return already_set();
  return &type;
}

}  // namespace corvelin::py
