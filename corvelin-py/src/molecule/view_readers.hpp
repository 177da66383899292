// Readers that turn the sections of a record view into new Python objects: the builtin slot
// readers (also used by the ASE export) and the conversion of one custom section.
//
// Each copies its payload once into a new array (an unaligned payload is decoded into a buffer
// that the array takes over); nothing returned refers into the record bytes. Every failure is a
// ValueError. REQUIRES: the interpreter lock is held.
#pragma once

#include <string_view>

#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "corvelin/storage/record_view.hpp"

namespace corvelin::py {

// Tag 4 with 12 x n_atoms bytes (float32) or tag 7 with 24 x n_atoms bytes (float64), as an
// (n_atoms, 3) array; anything else is "Invalid {label} section".
PyResult<Ref> view_builtin_vec3_slot_py(const storage::SoaMoleculeView& view,
                                        const storage::SectionSpan& slot, std::string_view label);
// Tag 10 with 72 bytes (float64) or tag 12 with 36 bytes (float32), as a (3, 3) array.
PyResult<Ref> view_builtin_mat3_slot_py(const storage::SoaMoleculeView& view,
                                        const storage::SectionSpan& slot, std::string_view label);
// Tag 3 with 8 x n_atoms bytes (float64) or tag 6 with 4 x n_atoms bytes (float32), as an
// (n_atoms,) array.
PyResult<Ref> view_builtin_float_array_slot_py(const storage::SoaMoleculeView& view,
                                               const storage::SectionSpan& slot,
                                               std::string_view label);

// The payload of one custom section as a Python object, by its type tag.
PyResult<Ref> property_section_to_pyobject(const storage::SoaMoleculeView& view,
                                           const storage::LazySection& section);

}  // namespace corvelin::py
