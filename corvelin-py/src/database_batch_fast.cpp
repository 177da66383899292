// Batch ingestion, fast canonical path: when positions, forces and velocities are float32 and
// energy and charges float64 (cell and stress in either precision), every molecule's record is
// written straight from slices of the caller's arrays, with no copy of any builtin array. The
// checks and messages are the general path's, in its order (only pbc must also be
// C-contiguous), and the records and schema are the ones it would store.
#include "database_batch.hpp"

namespace corvelin::py {
namespace {

bool absent_or(PyObject* object, int typenum, int ndim) {
  return object == nullptr || array_of_type(object, typenum, ndim) != nullptr;
}

// The canonical precisions, by type only: no message and no borrow.
bool eligible(const BatchArgs& args) {
  return array_of_type(args.positions, NPY_FLOAT32, 3) != nullptr &&
         absent_or(args.energy, NPY_FLOAT64, 1) && absent_or(args.forces, NPY_FLOAT32, 3) &&
         absent_or(args.charges, NPY_FLOAT64, 2) && absent_or(args.velocities, NPY_FLOAT32, 3);
}

// The builtin arrays of an eligible call, checked and read in place: a layout without custom
// columns, or nothing when cell or stress is not a float array (the general path then refuses
// it with its own message).
PyResult<std::optional<BatchLayout>> borrow_builtins(const BatchArgs& args) {
  auto* positions = reinterpret_cast<PyArrayObject*>(args.positions);
  BatchLayout layout;
  CORVELIN_ASSIGN_OR_RETURN(layout.dims, positions_dims(positions, storage::kTagVec3F32));
  const BatchDims dims = layout.dims;
  CORVELIN_RETURN_IF_ERROR(
      check_builtin_array(args.atomic_numbers, "atomic_numbers", BuiltinShape::kPerAtom, dims));
  layout.positions = builtin_array_payloads(positions, BuiltinShape::kVec3, FloatKind::F32, dims);
  layout.atomic_numbers = {static_cast<const std::uint8_t*>(PyArray_DATA(args.atomic_numbers)),
                           dims.n_atoms, 0};

  for (const FloatBuiltin& b : float_builtins(args)) {
    if (b.object == nullptr) continue;
    // Eligibility fixed the precision of the first four; cell and stress may have either.
    auto* array = reinterpret_cast<PyArrayObject*>(b.object);
    FloatKind kind = b.shape == BuiltinShape::kVec3 ? FloatKind::F32 : FloatKind::F64;
    if (b.shape == BuiltinShape::kMat3) {
      CORVELIN_ASSIGN_OR_RETURN(const auto matrices, PyFloatArray3::from_any(b.object));
      if (!matrices) return std::nullopt;
      kind = matrices->kind();
    }
    CORVELIN_RETURN_IF_ERROR(check_builtin_array(array, b.label, b.shape, dims));
    layout.*b.slot = builtin_array_payloads(array, b.shape, kind, dims);
  }
  if (args.pbc != nullptr) {
    CORVELIN_RETURN_IF_ERROR(check_pbc_shape(args.pbc, dims.batch));
    if (!PyArray_IS_C_CONTIGUOUS(args.pbc)) return value_error("pbc must be C-contiguous");
    layout.pbc = {static_cast<const std::uint8_t*>(PyArray_DATA(args.pbc)), 3, storage::kTagPbc};
  }
  if (args.name) {
    CORVELIN_RETURN_IF_ERROR(check_name_length(*args.name, dims.batch));
    layout.name = &*args.name;
  }
  return layout;
}

}  // namespace

PyResult<FastOutcome> try_add_arrays_batch_fast_canonical(storage::AtomDatabase& db,
                                                          const BatchArgs& args) {
  if (!eligible(args)) return FastOutcome::kDeclined;
  CORVELIN_ASSIGN_OR_RETURN(const std::optional<BatchLayout> first, borrow_builtins(args));
  if (!first) return FastOutcome::kDeclined;
  CORVELIN_ASSIGN_OR_RETURN(
      const std::vector<BatchSectionColumn> custom,
      extract_custom_columns(args.properties, args.atom_properties, first->dims));
  // Reading the custom properties may have run Python code (a sequence's items) that resized,
  // reshaped or retyped any input array, so nothing taken from the arrays before is used: they
  // are checked and read anew. With other dimensions the custom columns no longer fit, and the
  // general path, which copies every builtin input before it reads a custom property, takes
  // the call.
  if (!eligible(args)) return FastOutcome::kDeclined;
  CORVELIN_ASSIGN_OR_RETURN(std::optional<BatchLayout> layout, borrow_builtins(args));
  if (!layout || layout->dims != first->dims) return FastOutcome::kDeclined;
  layout->custom = custom;
  CORVELIN_RETURN_IF_ERROR(store_batch(db, *layout));
  return FastOutcome::kDone;
}

}  // namespace corvelin::py
