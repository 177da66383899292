// Raising PyErrValue values and reading the current exception.
#include "binding/py_error.hpp"

#include <exception>
#include <new>

#include "binding/boundary.hpp"
#include "binding/exception.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace corvelin::py {
namespace {

PyObject* exception_type(PyExcKind kind) {
  switch (kind) {
    case PyExcKind::ValueError:
      return PyExc_ValueError;
    case PyExcKind::TypeError:
      return PyExc_TypeError;
    case PyExcKind::KeyError:
      return PyExc_KeyError;
    case PyExcKind::IndexError:
      return PyExc_IndexError;
    case PyExcKind::OverflowError:
      return PyExc_OverflowError;
    case PyExcKind::AttributeError:
      return PyExc_AttributeError;
    case PyExcKind::RuntimeError:
      return PyExc_RuntimeError;
    case PyExcKind::FileExistsError:
      return PyExc_FileExistsError;
    case PyExcKind::ImportError:
      return PyExc_ImportError;
    case PyExcKind::MemoryError:
      return PyExc_MemoryError;
    case PyExcKind::SystemError:
    case PyExcKind::AlreadySet:
      break;
  }
  return PyExc_SystemError;
}

// The current exception as a new reference, cleared from the thread.
Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref type_ref = Ref::steal(type);  // dropped on return, with the traceback
  const Ref traceback_ref = Ref::steal(traceback);
  return Ref::steal(value);
#endif
}

}  // namespace

const char* exception_name(PyExcKind kind) { return PyExceptionClass_Name(exception_type(kind)); }

void raise(const PyErrValue& error) {
  if (error.kind == PyExcKind::AlreadySet) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    return;
  }
  // The text is UTF-8 from our own messages and from stored data that was validated.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(
      error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(exception_type(error.kind), text.get());
}

void raise_internal_fault() {
  // Inside a handler the current exception is empty only when what is handled is no C++
  // exception, and the one such thing that reaches an adapter is the forced unwind ending the
  // thread: it goes on (see binding/boundary.hpp).
  if (!std::current_exception()) throw;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    PyErr_SetString(PyExc_SystemError, fault.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown internal fault");
  }
}

std::string object_text(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
      return std::string(utf8, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return "<unprintable>";
}

std::string take_exception_text() {
  Ref exc = take_exception();
  if (!exc) return "SystemError: no exception set";
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
  std::string text = name ? object_text(name.get()) : "<unknown>";
  PyErr_Clear();
  text += ": ";
  text += object_text(exc.get());
  return text;
}

}  // namespace corvelin::py
