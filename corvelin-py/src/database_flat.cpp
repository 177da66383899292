// PyAtomDatabase.get_molecules_flat: many molecules as one dictionary of concatenated arrays.
//
// The indices are converted with the interpreter lock held; the engine then reads and decodes
// every record into preallocated buffers (storage/flat_batch.hpp) with the lock released and
// the object's shared borrow held; the dictionary is built with the lock held again. Every
// fixed-size buffer of the engine becomes its array's memory without a copy.
#include "database_flat.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/gil.hpp"
#include "database.hpp"
#include "molecule/numpy_output.hpp"

namespace corvelin::py {
namespace {

using storage::FlatBatch;
using storage::FlatColumn;
using storage::SectionSchema;

// How a fixed-size section of a type tag becomes an array: its dtype, the size of one value,
// and how many values make one row (1: (rows,), 3: (rows, 3), 9: (rows, 3, 3)).
struct FixedArrayKind {
  int typenum = -1;
  std::size_t value_bytes = 0;
  std::size_t row_values = 1;
};

std::optional<FixedArrayKind> fixed_array_kind(storage::TypeTag tag) {
  switch (tag) {
    case storage::kTagF64:
    case storage::kTagF64Array:
      return FixedArrayKind{NPY_FLOAT64, 8, 1};
    case storage::kTagI64:
    case storage::kTagI64Array:
      return FixedArrayKind{NPY_INT64, 8, 1};
    case storage::kTagVec3F32:
      return FixedArrayKind{NPY_FLOAT32, 4, 3};
    case storage::kTagF32Array:
    case storage::kTagF32:
      return FixedArrayKind{NPY_FLOAT32, 4, 1};
    case storage::kTagVec3F64:
      return FixedArrayKind{NPY_FLOAT64, 8, 3};
    case storage::kTagI32Array:
      return FixedArrayKind{NPY_INT32, 4, 1};
    case storage::kTagPbc:
      return FixedArrayKind{NPY_BOOL, 1, 3};
    case storage::kTagMat3F64:
      return FixedArrayKind{NPY_FLOAT64, 8, 9};
    case storage::kTagMat3F32:
      return FixedArrayKind{NPY_FLOAT32, 4, 9};
    default:
      return std::nullopt;
  }
}

PyResult<npy_intp> dim(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
    return value_error("Array dimension " + std::to_string(value) + " is too large");
  }
  return static_cast<npy_intp>(value);
}

// The array of a fixed-size column: `units` units (atoms or molecules) of `unit_bytes` each.
// Each unit holds whole values and whole rows; a unit that does not is refused with the
// element-size message, or with NumPy's reshape refusal, rather than letting rows run across
// molecules.
PyResult<Ref> fixed_array(FlatColumn& column, const FixedArrayKind& kind, std::uint64_t units,
                          std::size_t unit_bytes) {
  if (unit_bytes % kind.value_bytes != 0) {
    return value_error("Byte length " + std::to_string(unit_bytes) +
                       " is not a multiple of element size " + std::to_string(kind.value_bytes));
  }
  // units x unit_bytes is the column's size, so neither product below overflows.
  const std::size_t rows = units * (unit_bytes / kind.value_bytes / kind.row_values);
  std::array<npy_intp, 3> shape = {0, 3, 3};
  CORVELIN_ASSIGN_OR_RETURN(shape[0], dim(rows));
  const std::span<const npy_intp> dims(shape.data(), kind.row_values == 1   ? 1
                                                     : kind.row_values == 3 ? 2
                                                                            : 3);
  if (column.zero_bytes != 0) {
    return pyarray_zeros(column.zero_bytes / kind.value_bytes, dims, kind.typenum);
  }
  storage::FlatBuffer& bytes = column.fixed;
  if (kind.typenum == NPY_BOOL) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes.data()[i] = bytes.data()[i] != 0;
  }
  return pyarray_from_flat_buffer(std::move(bytes), dims, kind.typenum);
}

// A list of n items: str for a present entry, None for an absent one.
PyResult<Ref> string_list(const std::vector<std::optional<std::string>>& entries) {
  CORVELIN_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(entries.size()))));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Ref item = none();
    if (entries[i]) {
      CORVELIN_ASSIGN_OR_RETURN(
          item, checked(PyUnicode_FromStringAndSize(entries[i]->data(),
                                                    static_cast<Py_ssize_t>(entries[i]->size()))));
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

// The entry of schema section j, or nothing when the section gives none.
PyResult<std::optional<Ref>> section_entry(FlatBatch& batch, std::size_t j) {
  const SectionSchema& s = batch.schema[j];
  FlatColumn& column = batch.columns[j];
  if (storage::is_tensor_tag(s.type_tag)) {
    CORVELIN_ASSIGN_OR_RETURN(
        Ref array, concat_tensor_column(s, column.tensors, batch.n_atoms, batch.total_atoms));
    return array;
  }
  if (s.type_tag == storage::kTagString || s.type_tag == storage::kTagNull) {
    CORVELIN_ASSIGN_OR_RETURN(Ref list, string_list(column.strings));
    return list;
  }
  const std::optional<FixedArrayKind> kind = fixed_array_kind(s.type_tag);
  if (!kind || s.slot_bytes == 0) return std::nullopt;
  const std::uint64_t units = s.per_atom ? batch.total_atoms : batch.n_atoms.size();
  const std::size_t unit_bytes = s.per_atom ? s.elem_bytes : s.slot_bytes;
  CORVELIN_ASSIGN_OR_RETURN(Ref array, fixed_array(column, *kind, units, unit_bytes));
  return array;
}

PyResult<void> set_item(PyObject* dict, std::string_view key, Ref value) {
  CORVELIN_ASSIGN_OR_RETURN(const Ref name, checked(PyUnicode_FromStringAndSize(
                                                key.data(), static_cast<Py_ssize_t>(key.size()))));
  if (PyDict_SetItem(dict, name.get(), value.get()) < 0) return already_set();
  return {};
}

PyResult<Ref> positions_array(storage::FlatBuffer buffer, std::uint64_t total, int typenum) {
  CORVELIN_ASSIGN_OR_RETURN(const npy_intp rows, dim(total));
  const std::array<npy_intp, 2> shape = {rows, 3};
  return pyarray_from_flat_buffer(std::move(buffer), shape, typenum);
}

// The dictionary of one decoded request.
PyResult<Ref> flat_dict(FlatBatch& batch) {
  CORVELIN_ASSIGN_OR_RETURN(Ref dict, checked(PyDict_New()));
  CORVELIN_ASSIGN_OR_RETURN(Ref n_atoms,
                            copy_to_array1(std::span<const std::uint32_t>(batch.n_atoms)));
  CORVELIN_RETURN_IF_ERROR(set_item(dict.get(), "n_atoms", std::move(n_atoms)));
  const int positions_type =
      batch.positions_type == storage::kTagVec3F64 ? NPY_FLOAT64 : NPY_FLOAT32;
  CORVELIN_ASSIGN_OR_RETURN(Ref positions, positions_array(std::move(batch.positions),
                                                           batch.total_atoms, positions_type));
  CORVELIN_RETURN_IF_ERROR(set_item(dict.get(), "positions", std::move(positions)));
  CORVELIN_ASSIGN_OR_RETURN(const npy_intp total, dim(batch.total_atoms));
  const std::array<npy_intp, 1> atoms_shape = {total};
  CORVELIN_ASSIGN_OR_RETURN(Ref numbers, pyarray_from_flat_buffer(std::move(batch.atomic_numbers),
                                                                  atoms_shape, NPY_UINT8));
  CORVELIN_RETURN_IF_ERROR(set_item(dict.get(), "atomic_numbers", std::move(numbers)));

  CORVELIN_ASSIGN_OR_RETURN(Ref atom_properties, checked(PyDict_New()));
  CORVELIN_ASSIGN_OR_RETURN(Ref properties, checked(PyDict_New()));
  for (std::size_t j = 0; j < batch.schema.size(); ++j) {
    CORVELIN_ASSIGN_OR_RETURN(std::optional<Ref> entry, section_entry(batch, j));
    if (!entry) continue;
    const SectionSchema& s = batch.schema[j];
    PyObject* target = s.kind == storage::kKindAtomProperty       ? atom_properties.get()
                       : s.kind == storage::kKindMoleculeProperty ? properties.get()
                                                                  : dict.get();
    CORVELIN_RETURN_IF_ERROR(set_item(target, s.key, std::move(*entry)));
  }
  if (PyDict_GET_SIZE(atom_properties.get()) > 0) {
    CORVELIN_RETURN_IF_ERROR(set_item(dict.get(), "atom_properties", std::move(atom_properties)));
  }
  if (PyDict_GET_SIZE(properties.get()) > 0) {
    CORVELIN_RETURN_IF_ERROR(set_item(dict.get(), "properties", std::move(properties)));
  }
  return dict;
}

// The answer to an empty request: three empty arrays, positions float32 whatever the database.
PyResult<Ref> empty_dict() {
  CORVELIN_ASSIGN_OR_RETURN(Ref dict, checked(PyDict_New()));
  const std::array<npy_intp, 1> none = {0};
  const std::array<npy_intp, 2> no_rows = {0, 3};
  CORVELIN_ASSIGN_OR_RETURN(Ref n_atoms, new_array(none, NPY_UINT32));
  CORVELIN_RETURN_IF_ERROR(set_item(dict.get(), "n_atoms", std::move(n_atoms)));
  CORVELIN_ASSIGN_OR_RETURN(Ref positions, new_array(no_rows, NPY_FLOAT32));
  CORVELIN_RETURN_IF_ERROR(set_item(dict.get(), "positions", std::move(positions)));
  CORVELIN_ASSIGN_OR_RETURN(Ref numbers, new_array(none, NPY_UINT8));
  CORVELIN_RETURN_IF_ERROR(set_item(dict.get(), "atomic_numbers", std::move(numbers)));
  return dict;
}

// Reads and decodes the molecules at `indices` without the interpreter lock, then builds the
// dictionary with it. REQUIRES: the caller holds a shared borrow of `db` for the whole call.
PyResult<Ref> get_molecules_flat_soa_impl(const storage::AtomDatabase& db,
                                          std::span<const std::uint64_t> indices) {
  Result<std::optional<FlatBatch>> read = [&] {
    ReleaseGil released;  // the engine touches no Python object
    return storage::read_flat_batch(db, indices);
  }();
  if (!read) return std::unexpected(PyErrValue::from_engine(read.error()));
  if (!*read) return empty_dict();
  return flat_dict(**read);
}

}  // namespace

PyResult<Ref> db_get_molecules_flat(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("indices")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("get_molecules_flat", kParams, call));
  CORVELIN_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> indices,
                            arg_index_list(args[0], "indices"));
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.shared());
  return get_molecules_flat_soa_impl(object.db, indices);
}

}  // namespace corvelin::py
