// Building the module's classes: static type objects made once per process and kept for its
// life. Every class is final (no Python subclass), has object as its base, carries no __dict__
// and no weak references, and its type name is the bare class name. The class doc string
// starts with the text signature ("Name(a, b)\n--\n\n...") so inspect.signature reads it.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <new>

#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace corvelin::py {

struct ClassDef {
  const char* name = nullptr;
  const char* doc = nullptr;
  Py_ssize_t basicsize = 0;
  destructor dealloc = nullptr;
  newfunc new_slot = nullptr;
  vectorcallfunc vectorcall = nullptr;
  reprfunc repr = nullptr;
  PyMethodDef* methods = nullptr;  // null-terminated, static
  PyGetSetDef* getset = nullptr;   // null-terminated, static
  PySequenceMethods* sequence = nullptr;
  PyMappingMethods* mapping = nullptr;
};

// Fills `type` (static storage, zero until the first call) from `def` and readies it; later
// calls return it unchanged. A failure leaves it unready, so a later call tries again.
PyResult<PyTypeObject*> ready_class(PyTypeObject& type, const ClassDef& def);

// A new instance of a class whose C++ object is `T` (a standard-layout struct that begins with
// a PyObject): `init(T*)` constructs the C++ members in place in the zeroed memory. If `init`
// throws, the memory is freed without running destructors and the exception goes on.
template <class T, class Init>
PyResult<Ref> new_instance(PyTypeObject* type, Init&& init) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return already_set();
  try {
    init(reinterpret_cast<T*>(object));
  } catch (...) {
    type->tp_free(object);
    throw;
  }
  return Ref::steal(object);
}

// The tp_dealloc of a class whose C++ object is `T`: runs its destructor, then frees it.
template <class T>
void dealloc_instance(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  reinterpret_cast<T*>(object)->~T();
  type->tp_free(object);
}

}  // namespace corvelin::py
