// Batch ingestion: the custom-property columns. Entries of `properties` become molecule-scope
// columns, entries of `atom_properties` atom-scope ones; only data that stacks into regular
// arrays is accepted. Every column owns a copy of its data.
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "corvelin/storage/soa.hpp"
#include "database_batch.hpp"

namespace corvelin::py {
namespace {

using storage::SectionKind;
using storage::TypeTag;

std::string num(std::size_t value) { return std::to_string(value); }

std::size_t dim(PyArrayObject* array, int i) {
  return static_cast<std::size_t>(PyArray_DIM(array, i));
}

std::string custom(const std::string& key) { return "custom property '" + key + "'"; }

PyResult<void> push_unique_key(std::set<std::string>& keys, const std::string& key,
                               const char* label) {
  if (!keys.insert(key).second) {
    return value_error("Duplicate custom key '" + key + "' across batched " + label + " inputs");
  }
  return {};
}

PyResult<void> reject_list_or_tuple_tensor_column(PyObject* value, const std::string& key) {
  if (PyList_Check(value) || PyTuple_Check(value)) {
    return value_error(custom(key) +
                       " must be a stacked ndarray tensor for add_arrays_batch; list/tuple "
                       "tensor inputs are not supported. Ragged tensors should use per-molecule "
                       "construction plus add_molecules(...) and non-flat retrieval with "
                       "get_molecule(s).");
  }
  return {};
}

PyResult<void> check_c_contiguous(PyArrayObject* array, const std::string& key) {
  if (!PyArray_IS_C_CONTIGUOUS(array)) return value_error(custom(key) + " must be C-contiguous");
  return {};
}

BatchSectionColumn bulk_column(const std::string& key, PyArrayObject* array, std::size_t stride,
                               SectionKind kind, TypeTag tag) {
  return {key, copy_array_bytes(array), std::nullopt, stride, kind, tag};
}

// The texts of `value` when it is a sequence (not a str) whose items are all str; nothing when
// it is not one, has another item or cannot be iterated (an Exception raised while iterating
// is cleared; anything else, such as KeyboardInterrupt, is kept).
PyResult<std::optional<std::vector<std::string>>> text_sequence(PyObject* value) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return std::nullopt;
  auto not_iterable = []() -> PyResult<std::optional<std::vector<std::string>>> {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return already_set();
    PyErr_Clear();
    return std::nullopt;
  };
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) return not_iterable();
  std::vector<Ref> items;  // kept alive until their texts are copied
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) return std::nullopt;
    items.push_back(std::move(item));
  }
  if (PyErr_Occurred()) return not_iterable();
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const Ref& item : items) {
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view text, arg_str(item.get(), "value"));
    texts.emplace_back(text);
  }
  return texts;
}

// A 1-D number array of `batch` elements, any strides, each element widened to 8 bytes (a
// double for floats, an int64 for integers).
template <class From, class To>
BatchSectionColumn widened_column(const std::string& key, PyArrayObject* array, TypeTag tag) {
  const std::size_t n = dim(array, 0);
  const char* data = PyArray_BYTES(array);
  const npy_intp step = PyArray_STRIDE(array, 0);
  Bytes bytes(n * sizeof(To));
  for (std::size_t i = 0; i < n; ++i) {
    From value;
    std::memcpy(&value, data + static_cast<npy_intp>(i) * step, sizeof(From));
    const To wide = static_cast<To>(value);
    std::memcpy(bytes.data() + i * sizeof(To), &wide, sizeof(To));
  }
  return {key, std::move(bytes), std::nullopt, sizeof(To), storage::kKindMoleculeProperty, tag};
}

PyResult<std::optional<BatchSectionColumn>> one_dimensional_column(PyObject* value,
                                                                   const std::string& key,
                                                                   std::size_t batch) {
  using Widen = BatchSectionColumn (*)(const std::string&, PyArrayObject*, TypeTag);
  static constexpr std::pair<int, Widen> kTypes[] = {
      {NPY_FLOAT32, widened_column<float, double>},
      {NPY_FLOAT64, widened_column<double, double>},
      {NPY_INT32, widened_column<std::int32_t, std::int64_t>},
      {NPY_INT64, widened_column<std::int64_t, std::int64_t>}};
  for (const auto& [typenum, widen] : kTypes) {
    PyArrayObject* array = array_of_type(value, typenum, 1);
    if (array == nullptr) continue;
    if (dim(array, 0) != batch) {
      return value_error(custom(key) + " length (" + num(dim(array, 0)) +
                         ") doesn't match batch size (" + num(batch) + ")");
    }
    const bool floats = typenum == NPY_FLOAT32 || typenum == NPY_FLOAT64;
    return widen(key, array, floats ? storage::kTagF64 : storage::kTagI64);
  }
  return std::nullopt;
}

struct NumberType {
  int typenum;
  std::size_t elem;
  TypeTag matrix_tag;
  TypeTag tensor_tag;
};
// The order in which 2-D number arrays are tried, and the order of tensor arrays.
constexpr std::array<NumberType, 4> kMatrixTypes = {{{NPY_FLOAT32, 4, storage::kTagF32Array, 14},
                                                     {NPY_FLOAT64, 8, storage::kTagF64Array, 15},
                                                     {NPY_INT64, 8, storage::kTagI64Array, 17},
                                                     {NPY_INT32, 4, storage::kTagI32Array, 16}}};
constexpr std::array<NumberType, 4> kTensorTypes = {
    {kMatrixTypes[0], kMatrixTypes[1], kMatrixTypes[3], kMatrixTypes[2]}};

// A 2-D number array (batch, k) as one bulk copy; nothing when `value` is not one.
PyResult<std::optional<BatchSectionColumn>> extract_matrix_column(PyObject* value,
                                                                  const std::string& key,
                                                                  std::size_t batch,
                                                                  SectionKind kind) {
  for (const NumberType& type : kMatrixTypes) {
    PyArrayObject* array = array_of_type(value, type.typenum, 2);
    if (array == nullptr) continue;
    if (dim(array, 0) != batch) {
      return value_error(custom(key) + " must have shape (" + num(batch) + ", k)");
    }
    CORVELIN_RETURN_IF_ERROR(check_c_contiguous(array, key));
    return bulk_column(key, array, dim(array, 1) * type.elem, kind, type.matrix_tag);
  }
  return std::nullopt;
}

// A 3-D float array (batch, k, 3) as rows of 3-vectors; nothing when `value` is not a 3-D
// float array or has another first or last dimension, or (atom scope) k is not n_atoms.
PyResult<std::optional<BatchSectionColumn>> extract_vec3_column(PyObject* value,
                                                                const std::string& key,
                                                                std::size_t batch,
                                                                std::optional<std::size_t> n_atoms,
                                                                SectionKind kind) {
  CORVELIN_ASSIGN_OR_RETURN(const auto array, PyFloatArray3::from_any(value));
  if (!array || dim(array->array(), 0) != batch || dim(array->array(), 2) != 3) {
    return std::nullopt;
  }
  const std::size_t k = dim(array->array(), 1);
  if (n_atoms && k != *n_atoms) return std::nullopt;
  CORVELIN_RETURN_IF_ERROR(check_c_contiguous(array->array(), key));
  const bool f32 = array->kind() == FloatKind::F32;
  return bulk_column(key, array->array(), k * (f32 ? 12 : 24), kind,
                     f32 ? storage::kTagVec3F32 : storage::kTagVec3F64);
}

// The head of every molecule's tensor payload (the stored tensor head of `dims`).
PyResult<Bytes> tensor_payload_header(std::span<const npy_intp> dims, const std::string& key) {
  const std::vector<std::size_t> shape(dims.begin(), dims.end());
  switch (storage::check_tensor_head(shape)) {
    case storage::TensorHeadFault::kRank:
      return value_error(custom(key) + " tensor rank " + num(dims.size()) + " exceeds maximum " +
                         num(storage::kMaxTensorRank));
    case storage::TensorHeadFault::kDimension:
      return value_error(custom(key) + " tensor dimensions must fit in u32 for storage");
    case storage::TensorHeadFault::kNone:
      break;
  }
  Bytes header;
  header.reserve(storage::tensor_head_len(shape.size()));
  ByteWriter w(header);
  storage::write_tensor_head(w, shape);
  return header;
}

// The per-molecule tensors of a float32, float64, int32 or int64 array (batch, d1, ..., dr)
// with r >= 2 (and d1 = n_atoms at atom scope); nothing when `value` is no such array.
PyResult<std::optional<BatchSectionColumn>> extract_stacked_tensor_column(
    PyObject* value, const std::string& key, std::size_t batch, std::optional<std::size_t> n_atoms,
    SectionKind kind) {
  PyArrayObject* array = nullptr;
  const NumberType* type = nullptr;
  for (const NumberType& t : kTensorTypes) {
    if ((array = array_of_type(value, t.typenum, -1)) != nullptr) {
      type = &t;
      break;
    }
  }
  if (type == nullptr) return std::nullopt;
  const int rank = PyArray_NDIM(array);
  if (rank < 3 || dim(array, 0) != batch) {
    return value_error(custom(key) + " must have stacked tensor shape (" + num(batch) + ", ...)");
  }
  if (n_atoms && dim(array, 1) != *n_atoms) {
    return value_error("atom property '" + key + "' must have stacked tensor shape (" + num(batch) +
                       ", " + num(*n_atoms) + ", ...)");
  }
  const std::span<const npy_intp> dims(PyArray_DIMS(array) + 1, static_cast<std::size_t>(rank - 1));
  std::size_t count = 1;
  for (npy_intp d : dims) {
    if (__builtin_mul_overflow(count, static_cast<std::size_t>(d), &count)) {
      return value_error("Tensor shape overflows usize");
    }
  }
  std::size_t value_bytes = 0;
  if (__builtin_mul_overflow(count, type->elem, &value_bytes)) {
    return value_error("Tensor byte length overflow");
  }
  CORVELIN_ASSIGN_OR_RETURN(const Bytes header, tensor_payload_header(dims, key));
  std::size_t payload_len = 0;
  if (__builtin_add_overflow(header.size(), value_bytes, &payload_len)) {
    return value_error("Tensor payload length overflow");
  }
  CORVELIN_RETURN_IF_ERROR(check_c_contiguous(array, key));
  std::size_t total = 0;
  if (__builtin_mul_overflow(payload_len, batch, &total)) {
    return value_error("Tensor batch payload length overflow");
  }
  Bytes bytes;
  bytes.reserve(total);
  const auto* values = static_cast<const std::uint8_t*>(PyArray_DATA(array));
  for (std::size_t i = 0; i < batch; ++i) {
    std::size_t first = 0;
    std::size_t end = 0;
    if (__builtin_mul_overflow(i, count, &first) || __builtin_add_overflow(first, count, &end)) {
      return value_error("Tensor value offset overflow");
    }
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), values + first * type->elem, values + end * type->elem);
  }
  return BatchSectionColumn{key,  std::move(bytes), std::nullopt, payload_len,
                            kind, type->tensor_tag};
}

PyResult<BatchSectionColumn> molecule_scope_column(PyObject* value, const std::string& key,
                                                   std::size_t batch) {
  constexpr SectionKind kKind = storage::kKindMoleculeProperty;
  CORVELIN_ASSIGN_OR_RETURN(auto texts, text_sequence(value));
  if (texts) {
    if (texts->size() != batch) {
      return value_error(custom(key) + " length (" + num(texts->size()) +
                         ") doesn't match batch size (" + num(batch) + ")");
    }
    return BatchSectionColumn{key, {}, std::move(texts), 0, kKind, storage::kTagString};
  }
  CORVELIN_RETURN_IF_ERROR(reject_list_or_tuple_tensor_column(value, key));
  CORVELIN_ASSIGN_OR_RETURN(auto column, one_dimensional_column(value, key, batch));
  if (column) return std::move(*column);
  CORVELIN_ASSIGN_OR_RETURN(column, extract_matrix_column(value, key, batch, kKind));
  if (column) return std::move(*column);
  CORVELIN_ASSIGN_OR_RETURN(column, extract_vec3_column(value, key, batch, std::nullopt, kKind));
  if (column) return std::move(*column);
  CORVELIN_ASSIGN_OR_RETURN(column,
                            extract_stacked_tensor_column(value, key, batch, std::nullopt, kKind));
  if (column) return std::move(*column);
  return value_error(
      "Unsupported batched property '" + key +
      "' type. Supported: list[str], 1D numeric arrays, 2D numeric arrays, 3D float arrays with "
      "trailing dimension 3, or stacked tensor ndarrays with dtype float32, float64, int32, or "
      "int64");
}

PyResult<BatchSectionColumn> atom_scope_column(PyObject* value, const std::string& key,
                                               BatchDims dims) {
  constexpr SectionKind kKind = storage::kKindAtomProperty;
  CORVELIN_RETURN_IF_ERROR(reject_list_or_tuple_tensor_column(value, key));
  CORVELIN_ASSIGN_OR_RETURN(auto column, extract_matrix_column(value, key, dims.batch, kKind));
  if (column) {
    const std::size_t per_atom = storage::kElemBytes[column->type_tag];
    if (column->stride != dims.n_atoms * per_atom) {
      return value_error("atom property '" + key + "' must have shape (" + num(dims.batch) + ", " +
                         num(dims.n_atoms) + ")");
    }
    return std::move(*column);
  }
  CORVELIN_ASSIGN_OR_RETURN(column,
                            extract_vec3_column(value, key, dims.batch, dims.n_atoms, kKind));
  if (column) return std::move(*column);
  CORVELIN_ASSIGN_OR_RETURN(
      column, extract_stacked_tensor_column(value, key, dims.batch, dims.n_atoms, kKind));
  if (column) return std::move(*column);
  return value_error(
      "Unsupported batched atom property '" + key +
      "' type. Supported: 2D numeric arrays with shape (batch, n_atoms), 3D float arrays with "
      "shape (batch, n_atoms, 3), or stacked tensor ndarrays with dtype float32, float64, int32, "
      "or int64");
}

// Appends one column per entry of `dict` (when given) to `out`.
PyResult<void> append_columns(PyObject* dict, SectionKind kind, const char* label, BatchDims dims,
                              std::set<std::string>& keys, std::vector<BatchSectionColumn>& out) {
  if (dict == nullptr) return {};
  // A snapshot of the entries, holding a reference to every key and value: the Python code
  // that reading a value may run (a sequence's items) can change or empty the dict without
  // changing what is read here.
  CORVELIN_ASSIGN_OR_RETURN(const Ref entries, checked(PyDict_Items(dict)));
  const Py_ssize_t n = PyList_GET_SIZE(entries.get());
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), j);  // a (key, value) tuple of the list
    PyObject* key_object = PyTuple_GET_ITEM(entry, 0);
    PyObject* value = PyTuple_GET_ITEM(entry, 1);
    if (!PyUnicode_Check(key_object)) {
      return type_error(
          std::string(kind == storage::kKindAtomProperty ? "atom_properties" : "properties") +
          " keys must be str, not '" + Py_TYPE(key_object)->tp_name + "'");
    }
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view key_text, arg_str(key_object, "key"));
    const std::string key(key_text);
    if (key == "stress") {
      return value_error("'stress' is a reserved field; use the builtin stress argument instead");
    }
    CORVELIN_RETURN_IF_ERROR(push_unique_key(keys, key, label));
    if (kind == storage::kKindAtomProperty) {
      CORVELIN_ASSIGN_OR_RETURN(BatchSectionColumn column, atom_scope_column(value, key, dims));
      out.push_back(std::move(column));
    } else {
      CORVELIN_ASSIGN_OR_RETURN(BatchSectionColumn column,
                                molecule_scope_column(value, key, dims.batch));
      out.push_back(std::move(column));
    }
  }
  return {};
}

}  // namespace

PyResult<std::vector<BatchSectionColumn>> extract_custom_columns(PyObject* properties,
                                                                 PyObject* atom_properties,
                                                                 BatchDims dims) {
  std::set<std::string> keys;
  std::vector<BatchSectionColumn> columns;
  CORVELIN_RETURN_IF_ERROR(
      append_columns(properties, storage::kKindMoleculeProperty, "property", dims, keys, columns));
  CORVELIN_RETURN_IF_ERROR(append_columns(atom_properties, storage::kKindAtomProperty,
                                          "atom property", dims, keys, columns));
  return columns;
}

}  // namespace corvelin::py
