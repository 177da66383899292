// Flat retrieval's tensor columns: shape checks across molecules and one concatenated array.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "binding/numpy.hpp"
#include "database_flat.hpp"
#include "molecule/numpy_output.hpp"

namespace corvelin::py {
namespace {

constexpr std::string_view kCannotConcatenate =
    "it cannot be flat-batched/concatenated. Retrieve molecules individually with "
    "get_molecule(s) instead.";

// The shape every molecule of one tensor section must share: the whole shape at molecule
// scope, the shape after the first dimension at atom scope.
class KeptShape {
 public:
  // Checks molecule i's shape (`shape`, its index atom count `n_atoms`) against the kept one,
  // keeping it when i is the first molecule.
  PyResult<void> check(const storage::SectionSchema& s, std::span<const std::size_t> shape,
                       std::size_t i, std::uint32_t n_atoms) {
    std::span<const std::size_t> kept_part = shape;
    if (s.per_atom) {
      if (shape.empty() || shape[0] != n_atoms) {
        const std::optional<std::size_t> first =
            shape.empty() ? std::nullopt : std::optional<std::size_t>(shape[0]);
        return std::unexpected(invalid_atom_tensor_shape_error(s.key, shape, first, n_atoms));
      }
      kept_part = shape.subspan(1);
    }
    if (i == 0) {
      kept_.assign(kept_part.begin(), kept_part.end());
      return {};
    }
    if (std::equal(kept_.begin(), kept_.end(), kept_part.begin(), kept_part.end())) return {};
    const std::string what = s.per_atom
                                 ? "Atom tensor property " + quoted(s.key) +
                                       " has incompatible per-atom tensor suffix shapes "
                                 : "Tensor property " + quoted(s.key) + " has incompatible shapes ";
    return value_error(what + storage::format_shape(kept_) + " and " +
                       storage::format_shape(kept_part) + "; " + std::string(kCannotConcatenate));
  }
  const std::vector<std::size_t>& kept() const { return kept_; }

 private:
  std::vector<std::size_t> kept_;
};

int tensor_typenum(storage::TypeTag tag) {
  switch (tag) {
    case storage::kTagTensorF32:
      return NPY_FLOAT32;
    case storage::kTagTensorF64:
      return NPY_FLOAT64;
    case storage::kTagTensorI32:
      return NPY_INT32;
    case storage::kTagTensorI64:
      return NPY_INT64;
    default:
      return -1;
  }
}

}  // namespace

PyErrValue missing_tensor_error(std::string_view key, std::size_t position) {
  return PyErrValue::value_error("Tensor property " + quoted(key) +
                                 " is missing for selected molecule " + std::to_string(position) +
                                 "; " + std::string(kCannotConcatenate));
}

PyErrValue invalid_atom_tensor_shape_error(std::string_view key, std::span<const std::size_t> shape,
                                           std::optional<std::size_t> first_dim,
                                           std::uint64_t n_atoms) {
  const std::string first = first_dim ? "Some(" + std::to_string(*first_dim) + ")" : "None";
  return PyErrValue::value_error("Atom tensor property " + quoted(key) + " has shape " +
                                 storage::format_shape(shape) + "; first dimension " + first +
                                 " does not match atom count " + std::to_string(n_atoms) + ". " +
                                 "It cannot be flat-batched/concatenated. Retrieve molecules "
                                 "individually with get_molecule(s) instead.");
}

PyResult<Ref> tensor_array_from_bytes(storage::TypeTag tag, storage::FlatBuffer values,
                                      std::span<const std::size_t> shape) {
  const int typenum = tensor_typenum(tag);
  if (typenum < 0) return value_error("Unsupported tensor type tag " + std::to_string(tag));
  std::vector<npy_intp> dims;
  dims.reserve(shape.size());
  for (const std::size_t d : shape) {
    if (d > static_cast<std::size_t>(NPY_MAX_INTP)) {
      return value_error("Tensor shape " + storage::format_shape(shape) +
                         " does not fit a NumPy array");
    }
    dims.push_back(static_cast<npy_intp>(d));
  }
  return pyarray_from_flat_buffer(std::move(values), dims, typenum);
}

PyResult<Ref> concat_tensor_column(const storage::SectionSchema& section,
                                   const std::vector<std::optional<Bytes>>& payloads,
                                   std::span<const std::uint32_t> n_atoms,
                                   std::uint64_t total_atoms) {
  // First every molecule's head, in request order, so that the values are copied once into a
  // buffer of their final size.
  KeptShape kept;
  std::vector<std::size_t> head_lens(payloads.size());
  std::size_t value_bytes = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (!payloads[i]) return std::unexpected(missing_tensor_error(section.key, i));
    Result<storage::TensorPayloadShape> head =
        storage::tensor_shape_from_payload(section.type_tag, *payloads[i]);
    if (!head) return std::unexpected(PyErrValue::from_engine(head.error()));
    CORVELIN_RETURN_IF_ERROR(kept.check(section, head->shape, i, n_atoms[i]));
    head_lens[i] = head->header_len;
    // Every payload is in memory, so their sum fits a machine word.
    value_bytes += payloads[i]->size() - head->header_len;
  }
  // Every byte is copied below.
  Result<storage::FlatBuffer> values =
      storage::FlatBuffer::uninitialized(value_bytes, "section " + quoted(section.key));
  if (!values) return std::unexpected(PyErrValue::from_engine(values.error()));
  std::size_t at = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::size_t len = payloads[i]->size() - head_lens[i];
    if (len != 0) std::memcpy(values->data() + at, payloads[i]->data() + head_lens[i], len);
    at += len;
  }
  std::vector<std::size_t> shape;
  shape.reserve(1 + kept.kept().size());
  shape.push_back(section.per_atom ? total_atoms : payloads.size());
  shape.insert(shape.end(), kept.kept().begin(), kept.kept().end());
  return tensor_array_from_bytes(section.type_tag, std::move(*values), shape);
}

}  // namespace corvelin::py
