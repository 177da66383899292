// Batch ingestion: the checks of the builtin arrays, which both paths run with the same
// messages in the same order, and the builtin columns of the general path.
#include <array>
#include <string>
#include <utility>

#include "corvelin/storage/soa.hpp"
#include "database_batch.hpp"

namespace corvelin::py {
namespace {

using storage::TypeTag;

// What varies between the builtin shapes.
struct ShapeRule {
  int rank;
  const char* type_shape;  // the shape in the type message
  TypeTag tags[2];         // float32, float64
  std::size_t values_per_atom;
  std::size_t values_per_molecule;  // the values that do not depend on n_atoms
};

// By form: kScalar, kAtomScalars, kAtomVec3, kMat3 (the float forms).
const ShapeRule& rule(BuiltinForm form) {
  static constexpr ShapeRule kRules[] = {
      {1, "(batch,)", {storage::kTagF32, storage::kTagF64}, 0, 1},
      {2, "(batch, n_atoms)", {storage::kTagF32Array, storage::kTagF64Array}, 1, 0},
      {3, "(batch, n_atoms, 3)", {storage::kTagVec3F32, storage::kTagVec3F64}, 3, 0},
      {3, "(batch, 3, 3)", {storage::kTagMat3F32, storage::kTagMat3F64}, 0, 9},
  };
  return kRules[static_cast<int>(form)];
}

std::string num(std::size_t value) { return std::to_string(value); }

std::size_t dim(PyArrayObject* array, int i) {
  return static_cast<std::size_t>(PyArray_DIM(array, i));
}

PyResult<void> check_c_contiguous(PyArrayObject* array, std::string_view label) {
  if (!PyArray_IS_C_CONTIGUOUS(array)) {
    return value_error(std::string(label) + " must be C-contiguous");
  }
  return {};
}

// The shape message of `label`, or nothing when the array has the required shape.
std::optional<std::string> shape_mismatch(PyArrayObject* array, std::string_view label,
                                          BuiltinForm form, BatchDims d) {
  const std::string name(label);
  switch (form) {
    case BuiltinForm::kScalar:
      if (dim(array, 0) == d.batch) return std::nullopt;
      return name + " length (" + num(dim(array, 0)) + ") doesn't match batch size (" +
             num(d.batch) + ")";
    case BuiltinForm::kAtomScalars:
      if (dim(array, 0) == d.batch && dim(array, 1) == d.n_atoms) return std::nullopt;
      return name + " must have shape (" + num(d.batch) + ", " + num(d.n_atoms) + ")";
    case BuiltinForm::kAtomVec3:
      if (dim(array, 0) == d.batch && dim(array, 1) == d.n_atoms && dim(array, 2) == 3) {
        return std::nullopt;
      }
      return name + " must have shape (" + num(d.batch) + ", " + num(d.n_atoms) + ", 3)";
    case BuiltinForm::kMat3:
      if (dim(array, 0) == d.batch && dim(array, 1) == 3 && dim(array, 2) == 3) {
        return std::nullopt;
      }
      return name + " must have shape (" + num(d.batch) + ", 3, 3)";
    case BuiltinForm::kPbc:
    case BuiltinForm::kText:
      break;
  }
  return std::nullopt;
}

}  // namespace

PyResult<BatchDims> positions_dims(PyArrayObject* positions, TypeTag positions_type) {
  if (PyArray_DIM(positions, 2) != 3) {
    return value_error("positions must have shape (batch, n_atoms, 3)");
  }
  const BatchDims dims{dim(positions, 0), dim(positions, 1)};
  // The atom count is a u32 in a record and in the index: refused before anything is copied.
  if (dims.n_atoms > storage::kMaxRecordAtoms) {
    return value_error("positions n_atoms (" + num(dims.n_atoms) +
                       ") exceeds the limit of 4294967295 atoms per molecule");
  }
  std::size_t bytes_per_molecule = 0;
  if (__builtin_mul_overflow(dims.n_atoms, storage::positions_stride(positions_type),
                             &bytes_per_molecule)) {
    return value_error("positions byte length overflow");
  }
  CORVELIN_RETURN_IF_ERROR(check_c_contiguous(positions, "positions"));
  return dims;
}

PyResult<void> check_builtin_array(PyArrayObject* array, std::string_view label, BuiltinForm form,
                                   BatchDims dims) {
  if (auto mismatch = shape_mismatch(array, label, form, dims)) {
    return value_error(std::move(*mismatch));
  }
  return check_c_contiguous(array, label);
}

storage::StackedPayloads builtin_array_payloads(PyArrayObject* array, BuiltinForm form,
                                                FloatKind kind, BatchDims dims) {
  const ShapeRule& r = rule(form);
  const std::size_t elem = kind == FloatKind::F32 ? 4 : 8;
  return {static_cast<const std::uint8_t*>(PyArray_DATA(array)),
          (r.values_per_atom * dims.n_atoms + r.values_per_molecule) * elem,
          r.tags[kind == FloatKind::F32 ? 0 : 1]};
}

PyResult<void> check_pbc_shape(PyArrayObject* pbc, std::size_t batch) {
  if (dim(pbc, 0) != batch || dim(pbc, 1) != 3) {
    return value_error("pbc must have shape (" + num(batch) + ", 3)");
  }
  return {};
}

PyResult<void> check_name_length(const std::vector<std::string>& name, std::size_t batch) {
  if (name.size() != batch) {
    return value_error("name length (" + num(name.size()) + ") doesn't match batch size (" +
                       num(batch) + ")");
  }
  return {};
}

Bytes copy_array_bytes(PyArrayObject* array) {
  const auto* data = static_cast<const std::uint8_t*>(PyArray_DATA(array));
  return Bytes(data, data + PyArray_NBYTES(array));
}

PyResult<std::optional<BatchSectionColumn>> extract_builtin_float_column(PyObject* object,
                                                                         storage::Builtin field,
                                                                         BatchDims dims) {
  if (object == nullptr) return std::nullopt;
  const std::string_view label = storage::builtin_key(field);
  const BuiltinForm form = storage::builtin_info(field).form;
  const ShapeRule& r = rule(form);
  std::optional<FloatKind> kind;
  PyArrayObject* array = array_of_type(object, NPY_FLOAT32, r.rank);
  if (array != nullptr) {
    kind = FloatKind::F32;
  } else if ((array = array_of_type(object, NPY_FLOAT64, r.rank)) != nullptr) {
    kind = FloatKind::F64;
  } else {
    return value_error(std::string(label) + " must be a float32 or float64 ndarray with shape " +
                       r.type_shape);
  }
  CORVELIN_RETURN_IF_ERROR(check_builtin_array(array, label, form, dims));
  const storage::StackedPayloads payloads = builtin_array_payloads(array, form, *kind, dims);
  BatchSectionColumn column;
  column.key = std::string(label);
  column.bytes = copy_array_bytes(array);
  column.stride = payloads.stride;
  column.type_tag = payloads.type_tag;
  return column;
}

PyResult<BatchSectionColumn> extract_builtin_pbc_column(PyArrayObject* pbc, std::size_t batch) {
  CORVELIN_RETURN_IF_ERROR(check_pbc_shape(pbc, batch));
  BatchSectionColumn column;
  column.key = storage::builtin_key(storage::Builtin::Pbc);
  column.bytes.resize(3 * batch);
  copy_logical(pbc, column.bytes.data(), 1);
  // A bool array may hold bytes other than 0 and 1 (a view of other data): true is 1.
  for (std::uint8_t& flag : column.bytes) flag = flag != 0 ? 1 : 0;
  column.stride = 3;
  column.type_tag = storage::kTagPbc;
  return column;
}

PyResult<std::optional<BatchSectionColumn>> extract_builtin_name_column(
    std::optional<std::vector<std::string>> name, std::size_t batch) {
  if (!name) return std::nullopt;
  CORVELIN_RETURN_IF_ERROR(check_name_length(*name, batch));
  BatchSectionColumn column;
  column.key = storage::builtin_key(storage::Builtin::Name);
  column.strings = std::move(*name);
  column.type_tag = storage::kTagString;
  return column;
}

storage::StackedPayloads column_payloads(const BatchSectionColumn& column) {
  return {column.bytes.data(), column.stride, column.type_tag,
          column.strings ? column.strings->data() : nullptr};
}

}  // namespace corvelin::py
