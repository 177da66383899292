// Flat retrieval's tensor columns: one section's per-molecule tensor payloads concatenated into
// one array, with the shape rules that make them concatenable.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/py_error.hpp"
#include "binding/ref.hpp"
#include "corvelin/storage/flat_batch.hpp"

namespace corvelin::py {

// The tensor column of `section` (one payload per request position) as one array: molecule
// scope stacks equal shapes to (n, shape...); atom scope concatenates tensors whose first
// dimension is the molecule's atom count (`n_atoms`) to (total_atoms, suffix...). The first
// failing request position decides the error.
PyResult<Ref> concat_tensor_column(const storage::SectionSchema& section,
                                   const std::vector<std::optional<Bytes>>& payloads,
                                   std::span<const std::uint32_t> n_atoms,
                                   std::uint64_t total_atoms);

// ValueError "Tensor property '{}' is missing for selected molecule {}; ...".
PyErrValue missing_tensor_error(std::string_view key, std::size_t position);

// ValueError "Atom tensor property '{}' has shape {}; first dimension {} does not match atom
// count {}. ..." with the first dimension as "Some(d)", or "None" for a rank-0 tensor.
PyErrValue invalid_atom_tensor_shape_error(std::string_view key, std::span<const std::size_t> shape,
                                           std::optional<std::size_t> first_dim,
                                           std::uint64_t n_atoms);

// The values of a tensor tag (14 to 17) as an array of its dtype and `shape`; any other tag
// fails with ValueError "Unsupported tensor type tag {}".
PyResult<Ref> tensor_array_from_bytes(storage::TypeTag tag, storage::FlatBuffer values,
                                      std::span<const std::size_t> shape);

// PyAtomDatabase.get_molecules_flat (database_flat.cpp).
PyResult<Ref> db_get_molecules_flat(PyObject* self, const CallArgs& call);

}  // namespace corvelin::py
