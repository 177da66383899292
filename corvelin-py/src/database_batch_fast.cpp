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
  auto arg = [&](storage::Builtin b) { return args.floats[static_cast<std::size_t>(b)]; };
  return array_of_type(args.positions, NPY_FLOAT32, 3) != nullptr &&
         absent_or(arg(storage::Builtin::Energy), NPY_FLOAT64, 1) &&
         absent_or(arg(storage::Builtin::Forces), NPY_FLOAT32, 3) &&
         absent_or(arg(storage::Builtin::Charges), NPY_FLOAT64, 2) &&
         absent_or(arg(storage::Builtin::Velocities), NPY_FLOAT32, 3);
}

// The builtin arrays of an eligible call, checked and read in place: a batch without custom
// sections, or nothing when cell or stress is not a float array (the general path then refuses
// it with its own message). The batch borrows from the arrays and from args.name.
PyResult<std::optional<storage::StackedBatch>> borrow_builtins(const BatchArgs& args,
                                                               BatchDims& dims) {
  auto* positions = reinterpret_cast<PyArrayObject*>(args.positions);
  storage::StackedBatch batch;
  CORVELIN_ASSIGN_OR_RETURN(dims, positions_dims(positions, storage::kTagVec3F32));
  batch.batch = dims.batch;
  batch.atoms = dims.n_atoms;
  CORVELIN_RETURN_IF_ERROR(
      check_builtin_array(args.atomic_numbers, "atomic_numbers", BuiltinForm::kAtomScalars, dims));
  batch.positions = builtin_array_payloads(positions, BuiltinForm::kAtomVec3, FloatKind::F32, dims);
  batch.atomic_numbers = {static_cast<const std::uint8_t*>(PyArray_DATA(args.atomic_numbers)),
                          dims.n_atoms, 0};

  for (const storage::Builtin b : kFloatBuiltins) {
    PyObject* object = args.floats[static_cast<std::size_t>(b)];
    if (object == nullptr) continue;
    // Eligibility fixed the precision of the first four; cell and stress may have either.
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const BuiltinForm form = storage::builtin_info(b).form;
    FloatKind kind = form == BuiltinForm::kAtomVec3 ? FloatKind::F32 : FloatKind::F64;
    if (form == BuiltinForm::kMat3) {
      CORVELIN_ASSIGN_OR_RETURN(const auto matrices, PyFloatArray3::from_any(object));
      if (!matrices) return std::nullopt;
      kind = matrices->kind();
    }
    CORVELIN_RETURN_IF_ERROR(check_builtin_array(array, storage::builtin_key(b), form, dims));
    batch.builtins[static_cast<std::size_t>(b)] = builtin_array_payloads(array, form, kind, dims);
  }
  if (args.pbc != nullptr) {
    CORVELIN_RETURN_IF_ERROR(check_pbc_shape(args.pbc, dims.batch));
    if (!PyArray_IS_C_CONTIGUOUS(args.pbc)) return value_error("pbc must be C-contiguous");
    batch.builtins[static_cast<std::size_t>(storage::Builtin::Pbc)] = storage::StackedPayloads{
        static_cast<const std::uint8_t*>(PyArray_DATA(args.pbc)), 3, storage::kTagPbc};
  }
  if (args.name) {
    CORVELIN_RETURN_IF_ERROR(check_name_length(*args.name, dims.batch));
    batch.builtins[static_cast<std::size_t>(storage::Builtin::Name)] =
        storage::StackedPayloads{nullptr, 0, storage::kTagString, args.name->data()};
  }
  return batch;
}

}  // namespace

PyResult<FastOutcome> try_add_arrays_batch_fast_canonical(storage::AtomDatabase& db,
                                                          const BatchArgs& args) {
  if (!eligible(args)) return FastOutcome::kDeclined;
  BatchDims first_dims;
  CORVELIN_ASSIGN_OR_RETURN(const std::optional<storage::StackedBatch> first,
                            borrow_builtins(args, first_dims));
  if (!first) return FastOutcome::kDeclined;
  CORVELIN_ASSIGN_OR_RETURN(
      const std::vector<BatchSectionColumn> custom,
      extract_custom_columns(args.properties, args.atom_properties, first_dims));
  // Reading the custom properties may have run Python code (a sequence's items) that resized,
  // reshaped or retyped any input array, so nothing taken from the arrays before is used: they
  // are checked and read anew. With other dimensions the custom columns no longer fit, and the
  // general path, which copies every builtin input before it reads a custom property, takes
  // the call.
  if (!eligible(args)) return FastOutcome::kDeclined;
  BatchDims dims;
  CORVELIN_ASSIGN_OR_RETURN(std::optional<storage::StackedBatch> batch,
                            borrow_builtins(args, dims));
  if (!batch || dims != first_dims) return FastOutcome::kDeclined;
  const std::vector<storage::StackedSection> sections = stacked_sections(custom);
  batch->custom = sections;
  CORVELIN_RETURN_IF_ERROR(store_batch(db, *batch));
  return FastOutcome::kDone;
}

}  // namespace corvelin::py
