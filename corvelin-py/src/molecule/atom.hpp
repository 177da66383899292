// PyAtom: the immutable Python value class of one atom (single-precision position and an
// atomic number). REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <string>

#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "corvelin/molecule.hpp"

namespace corvelin::py {

// The class, readied on first use and kept for the life of the process.
PyResult<PyTypeObject*> py_atom_type();

// A new PyAtom holding a copy of `atom`, made without the constructor.
PyResult<Ref> new_py_atom(const Atom& atom);

// The shortest decimal text that reads back as `value`, in positional notation without an
// exponent: "1" for 1.0, "0.0000001" for 1e-7, "-0" for negative zero, "NaN", "inf", "-inf".
std::string format_f32(float value);

// `value` rounded to the nearest single-precision value (ties to even); values past the
// single-precision range become infinities, NaN stays NaN.
float narrow_to_f32(double value);

}  // namespace corvelin::py
