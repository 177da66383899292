// Stacked-array batch ingestion (PyAtomDatabase.add_arrays_batch): the pieces its two paths
// share.
//
// The general path (database_batch.cpp) copies every input into owned columns first; the fast
// canonical path (database_batch_fast.cpp) reads the builtin arrays of the canonical
// precisions in place. Both describe the batch as one storage::StackedBatch (the records as
// parts) and store it through store_batch, so for the same input they give the same records
// under the same schema. The
// checks of the builtin arrays and the builtin columns are in database_batch_columns.cpp, the
// custom-property columns in database_batch_custom.cpp.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/numpy.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "corvelin/bytes.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/schema.hpp"
#include "corvelin/storage/stacked_batch.hpp"
#include "numpy_input.hpp"

namespace corvelin::py {

// The arguments of add_arrays_batch after conversion. The objects are borrowed from the call.
struct BatchArgs {
  PyObject* positions = nullptr;            // any object
  PyArrayObject* atomic_numbers = nullptr;  // 2-D uint8
  // energy, forces, charges, velocities, cell and stress, by storage::Builtin; each null when
  // absent or None. The pbc and name entries stay null: they are the two below.
  std::array<PyObject*, storage::kBuiltinCount> floats{};
  PyArrayObject* pbc = nullptr;                  // 2-D bool
  std::optional<std::vector<std::string>> name;  // a copy of the texts
  PyObject* properties = nullptr;                // dict
  PyObject* atom_properties = nullptr;           // dict
};

// The float builtins of a batch call: every builtin field of a float form, in schema order.
inline constexpr std::array<storage::Builtin, 6> kFloatBuiltins = {
    storage::Builtin::Energy,     storage::Builtin::Forces, storage::Builtin::Charges,
    storage::Builtin::Velocities, storage::Builtin::Cell,   storage::Builtin::Stress};

// The dimensions every input is checked against: the first two of `positions`.
struct BatchDims {
  std::size_t batch = 0;
  std::size_t n_atoms = 0;
  friend bool operator==(const BatchDims&, const BatchDims&) = default;
};

// One input field of a batch with the payloads of all molecules, owned.
struct BatchSectionColumn {
  std::string key;
  Bytes bytes;  // molecule i: the `stride` bytes from i x stride; empty for text columns
  std::optional<std::vector<std::string>> strings;  // text columns: molecule i's text
  std::size_t stride = 0;                           // 0 for text columns
  storage::SectionKind kind = storage::kKindBuiltin;
  storage::TypeTag type_tag = 0;
};

// ---- Builtin arrays (database_batch_columns.cpp) ----

// The stacked shapes of the builtin arrays are those of their forms: kScalar (batch,),
// kAtomScalars (batch, n_atoms), kAtomVec3 (batch, n_atoms, 3) and kMat3 (batch, 3, 3).
using storage::BuiltinForm;

// The batch dimensions of a `positions` array of 3 dimensions holding positions of
// `positions_type`, with its checks in order: the third dimension ("positions must have shape
// (batch, n_atoms, 3)"), the atom count a record can hold, C-contiguity.
PyResult<BatchDims> positions_dims(PyArrayObject* positions, storage::TypeTag positions_type);

// The shape test, then the C-contiguity test, of a builtin array already known to have the
// rank of `form`, with the messages of `label`.
PyResult<void> check_builtin_array(PyArrayObject* array, std::string_view label, BuiltinForm form,
                                   BatchDims dims);

// The payloads of a checked builtin float array, read in place.
storage::StackedPayloads builtin_array_payloads(PyArrayObject* array, BuiltinForm form,
                                                FloatKind kind, BatchDims dims);

// "pbc must have shape ({batch}, 3)" unless it has that shape.
PyResult<void> check_pbc_shape(PyArrayObject* pbc, std::size_t batch);

// "name length ({}) doesn't match batch size ({})" unless there are `batch` texts.
PyResult<void> check_name_length(const std::vector<std::string>& name, std::size_t batch);

// The general path's column of a float builtin: a float32 (tested first) or float64 array of
// the rank of its form, checked and copied in one piece; nothing when `object` is null.
PyResult<std::optional<BatchSectionColumn>> extract_builtin_float_column(PyObject* object,
                                                                         storage::Builtin field,
                                                                         BatchDims dims);

// The pbc column: any memory layout, read element by element, each flag one byte 0 or 1.
PyResult<BatchSectionColumn> extract_builtin_pbc_column(PyArrayObject* pbc, std::size_t batch);

// The name column, taking over the texts; nothing when there are none.
PyResult<std::optional<BatchSectionColumn>> extract_builtin_name_column(
    std::optional<std::vector<std::string>> name, std::size_t batch);

// The payloads of an owned column (texts for a text column).
storage::StackedPayloads column_payloads(const BatchSectionColumn& column);

// A copy of the data of a C-contiguous array.
Bytes copy_array_bytes(PyArrayObject* array);

// ---- Custom columns (database_batch_custom.cpp) ----

// One column per entry of `properties` (molecule scope), then of `atom_properties` (atom
// scope), each dict read in its iteration order. Either dict may be null.
PyResult<std::vector<BatchSectionColumn>> extract_custom_columns(PyObject* properties,
                                                                 PyObject* atom_properties,
                                                                 BatchDims dims);

// ---- Storing (database_batch.cpp) ----

// The batch's sections for `custom` columns, in order; they borrow from the columns.
std::vector<storage::StackedSection> stacked_sections(std::span<const BatchSectionColumn> custom);

// Builds every record of `batch` with the interpreter lock held (on the pool from 1024
// molecules on) and stores them with the batch's schema, the interpreter lock released around
// the engine call.
PyResult<void> store_batch(storage::AtomDatabase& db, const storage::StackedBatch& batch);

// ---- The two paths ----

enum class FastOutcome { kDeclined, kDone };

// The fast canonical path: declined (nothing written or kept) unless every builtin array has
// its canonical precision and cell and stress are float arrays (and, after the custom
// properties are read, still are, with the same dimensions); otherwise the batch is stored or
// the error is final.
PyResult<FastOutcome> try_add_arrays_batch_fast_canonical(storage::AtomDatabase& db,
                                                          const BatchArgs& args);

// The general path: any supported precision; takes over the name texts.
PyResult<void> add_arrays_batch_general(storage::AtomDatabase& db, BatchArgs& args);

}  // namespace corvelin::py
