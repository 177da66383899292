// PyAtomDatabase.add_arrays_batch: many molecules of one atom count from stacked arrays, one
// record per molecule written straight from slices of the arrays, without a molecule object.
//
// The call converts its arguments, tries the fast canonical path and otherwise takes the
// general path. Either way every check and column, and the size of every record (which runs
// every check of the record builder), is completed with the interpreter lock held before the
// engine is called, so a failure of the batch's own writes nothing. The engine call that stores
// the records runs without the lock, taking it back only while it builds each window of
// records from the arrays: other Python threads run while records are compressed and written.
#include "database_batch.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "binding/gil.hpp"
#include "corvelin/pool.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/stacked_batch.hpp"
#include "database.hpp"

namespace corvelin::py {
namespace {

using storage::SectionKind;
using storage::TypeTag;

// From this many molecules on, records are built on the pool.
constexpr std::size_t kParallelBuildFrom = 1024;

std::unexpected<PyErrValue> not_an_array(PyObject* object, const char* name, const char* what) {
  return type_error("argument '" + std::string(name) + "': '" + Py_TYPE(object)->tp_name +
                    "' object is not a 2-dimensional numpy.ndarray of dtype " + what);
}

// A str item of a sequence argument, copied as UTF-8.
PyResult<std::string> arg_text_item(PyObject* item, const char* name) {
  if (!PyUnicode_Check(item)) {
    return type_error("argument '" + std::string(name) + "': a sequence of str holds a '" +
                      Py_TYPE(item)->tp_name + "' object");
  }
  CORVELIN_ASSIGN_OR_RETURN(const std::string_view text, arg_str(item, name));
  return std::string(text);
}

PyResult<PyObject*> arg_optional_dict(PyObject* object, const char* name) {
  if (is_none(object)) return nullptr;
  if (!PyDict_Check(object)) return std::unexpected(wrong_type(object, name, "dict"));
  return object;
}

// The conversions of the call boundary, in order: atomic_numbers, pbc, name, properties,
// atom_properties.
PyResult<BatchArgs> convert_batch_args(const std::array<PyObject*, 12>& a) {
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  BatchArgs args;
  args.positions = a[0];
  args.atomic_numbers = array_of_type(a[1], NPY_UINT8, 2);
  if (args.atomic_numbers == nullptr) return not_an_array(a[1], "atomic_numbers", "uint8");
  // The six float builtins follow atomic_numbers in the order of kFloatBuiltins.
  for (std::size_t i = 0; i < kFloatBuiltins.size(); ++i) {
    args.floats[static_cast<std::size_t>(kFloatBuiltins[i])] =
        is_none(a[2 + i]) ? nullptr : a[2 + i];
  }
  if (!is_none(a[8])) {
    args.pbc = array_of_type(a[8], NPY_BOOL, 2);
    if (args.pbc == nullptr) return not_an_array(a[8], "pbc", "bool");
  }
  if (!is_none(a[9])) {
    CORVELIN_ASSIGN_OR_RETURN(args.name, arg_list(a[9], "name", arg_text_item));
  }
  CORVELIN_ASSIGN_OR_RETURN(args.properties, arg_optional_dict(a[10], "properties"));
  CORVELIN_ASSIGN_OR_RETURN(args.atom_properties, arg_optional_dict(a[11], "atom_properties"));
  return args;
}

// The interpreter lock released from construction to destruction, except while the engine
// reads the batch's parts (between acquire() and release()).
class GilWhileReading final : public storage::PartsGuard {
 public:
  GilWhileReading() : state_(save_thread()) {}
  ~GilWhileReading() override {
    if (state_ != nullptr) restore_thread(state_);
  }
  GilWhileReading(const GilWhileReading&) = delete;
  GilWhileReading& operator=(const GilWhileReading&) = delete;
  void acquire() override { restore_thread(std::exchange(state_, nullptr)); }
  void release() override { state_ = save_thread(); }

 private:
  PyThreadState* state_;  // null while the lock is held
};

}  // namespace

std::vector<storage::StackedSection> stacked_sections(std::span<const BatchSectionColumn> custom) {
  std::vector<storage::StackedSection> out;
  out.reserve(custom.size());
  for (const BatchSectionColumn& c : custom) out.push_back({c.key, c.kind, column_payloads(c)});
  return out;
}

PyResult<void> store_batch(storage::AtomDatabase& db, const storage::StackedBatch& batch) {
  Result<storage::DatabaseSchema> schema = storage::stacked_batch_schema(batch);
  if (!schema) return std::unexpected(PyErrValue::from_engine(schema.error()));
  // Sized with every check of the builder first: a builder error stores nothing.
  Result<std::vector<std::size_t>> sizes = storage::record_sizes(batch, kParallelBuildFrom);
  if (!sizes) {
    if (sizes.error().is_out_of_memory()) {
      return std::unexpected(PyErrValue::from_engine(sizes.error()));
    }
    return value_error(sizes.error().message());  // the builder's own text
  }
  Status stored;
  {
    // The engine reads the arrays (builds each window of records) with the interpreter lock
    // held, so that no Python code runs while a window's records are read, and prepares the
    // append, compresses and writes without it, while other Python threads run. Between two
    // windows those threads may change the arrays, and a later window then stores the new
    // values: the arrays must not change until the call returns (the README says so).
    GilWhileReading gil;
    stored = db.add_owned_soa_records_with_schema(batch, *sizes, *schema, kParallelBuildFrom, &gil);
  }
  if (!stored) return std::unexpected(PyErrValue::from_engine(stored.error()));
  return {};
}

PyResult<void> add_arrays_batch_general(storage::AtomDatabase& db, BatchArgs& args) {
  CORVELIN_ASSIGN_OR_RETURN(const auto positions, PyFloatArray3::from_any(args.positions));
  if (!positions) {
    return value_error(
        "positions must be a float32 or float64 ndarray with shape (batch, n_atoms, 3)");
  }
  storage::StackedBatch batch;
  batch.positions_type =
      positions->kind() == FloatKind::F32 ? storage::kTagVec3F32 : storage::kTagVec3F64;
  CORVELIN_ASSIGN_OR_RETURN(const BatchDims dims,
                            positions_dims(positions->array(), batch.positions_type));
  batch.batch = dims.batch;
  batch.atoms = dims.n_atoms;
  // Every builtin input is copied before any custom property is read: the Python code that
  // reading one may run cannot change what is stored.
  const Bytes positions_bytes = copy_array_bytes(positions->array());
  CORVELIN_RETURN_IF_ERROR(
      check_builtin_array(args.atomic_numbers, "atomic_numbers", BuiltinForm::kAtomScalars, dims));
  const Bytes numbers = copy_array_bytes(args.atomic_numbers);

  // The batch points into the columns' buffers, which stay in place as the list grows.
  std::vector<BatchSectionColumn> columns;
  columns.reserve(storage::kBuiltinCount);
  auto take = [&](storage::Builtin b, BatchSectionColumn column) {
    columns.push_back(std::move(column));
    batch.builtins[static_cast<std::size_t>(b)] = column_payloads(columns.back());
  };
  for (const storage::Builtin b : kFloatBuiltins) {
    CORVELIN_ASSIGN_OR_RETURN(auto column, extract_builtin_float_column(
                                               args.floats[static_cast<std::size_t>(b)], b, dims));
    if (column) take(b, std::move(*column));
  }
  if (args.pbc != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(BatchSectionColumn pbc,
                              extract_builtin_pbc_column(args.pbc, dims.batch));
    take(storage::Builtin::Pbc, std::move(pbc));
  }
  CORVELIN_ASSIGN_OR_RETURN(auto name,
                            extract_builtin_name_column(std::move(args.name), dims.batch));
  if (name) take(storage::Builtin::Name, std::move(*name));
  CORVELIN_ASSIGN_OR_RETURN(const std::vector<BatchSectionColumn> custom,
                            extract_custom_columns(args.properties, args.atom_properties, dims));

  batch.positions =
      builtin_array_payloads(positions->array(), BuiltinForm::kAtomVec3, positions->kind(), dims);
  batch.positions.data = positions_bytes.data();
  batch.atomic_numbers = {numbers.data(), dims.n_atoms, 0};
  const std::vector<storage::StackedSection> sections = stacked_sections(custom);
  batch.custom = sections;
  return store_batch(db, batch);
}

PyResult<Ref> db_add_arrays_batch(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 12> kParams = {
      required("positions"),  required("atomic_numbers"), keyword_only("energy"),
      keyword_only("forces"), keyword_only("charges"),    keyword_only("velocities"),
      keyword_only("cell"),   keyword_only("stress"),     keyword_only("pbc"),
      keyword_only("name"),   keyword_only("properties"), keyword_only("atom_properties")};
  CORVELIN_ASSIGN_OR_RETURN(const auto a, bind_args("add_arrays_batch", kParams, call));
  PyAtomDatabaseObject& object = database_object(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, object.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(BatchArgs args, convert_batch_args(a));
  CORVELIN_ASSIGN_OR_RETURN(const FastOutcome fast,
                            try_add_arrays_batch_fast_canonical(object.db, args));
  if (fast == FastOutcome::kDeclined) {
    CORVELIN_RETURN_IF_ERROR(add_arrays_batch_general(object.db, args));
  }
  return none();
}

}  // namespace corvelin::py
