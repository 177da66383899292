// Reading the current Python exception of this thread as text, and clearing it.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <string>

#include "binding/python.hpp"

namespace corvelin::py {

// "TypeName: message" of the current exception, which is cleared. REQUIRES: one is set.
std::string take_exception_text();

// str() of an object, or "<unprintable>" (with no exception left set) when that fails.
std::string object_text(PyObject* object);

}  // namespace corvelin::py
