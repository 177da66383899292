// PyAtomDatabase.add_arrays_batch: many molecules of one atom count from stacked arrays, one
// record per molecule written straight from slices of the arrays, without a molecule object.
//
// The call converts its arguments, tries the fast canonical path and otherwise takes the
// general path. Either way every check, column and record is completed with the interpreter
// lock held before the engine is called, so a failure up to and including the record building
// writes nothing; the lock is released only around the engine call that stores the records.
#include "database_batch.hpp"

#include <array>
#include <string>
#include <utility>

#include "binding/gil.hpp"
#include "corvelin/pool.hpp"
#include "corvelin/storage/soa.hpp"
#include "database.hpp"
#include "molecule/helpers.hpp"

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

// A sequence (not a str) of str items, copied as UTF-8 texts.
PyResult<std::vector<std::string>> arg_text_list(PyObject* object, const char* name) {
  CORVELIN_ASSIGN_OR_RETURN(const Ref items, arg_sequence(object, name));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);  // borrowed from the tuple
    if (!PyUnicode_Check(item)) {
      return type_error("argument '" + std::string(name) + "': item " + std::to_string(i) +
                        " is a '" + Py_TYPE(item)->tp_name + "' object, not a str");
    }
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view text, arg_str(item, name));
    texts.emplace_back(text);
  }
  return texts;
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
  PyObject** builtins[] = {&args.energy,     &args.forces, &args.charges,
                           &args.velocities, &args.cell,   &args.stress};
  for (std::size_t i = 0; i < std::size(builtins); ++i) {
    *builtins[i] = is_none(a[2 + i]) ? nullptr : a[2 + i];
  }
  if (!is_none(a[8])) {
    args.pbc = array_of_type(a[8], NPY_BOOL, 2);
    if (args.pbc == nullptr) return not_an_array(a[8], "pbc", "bool");
  }
  if (!is_none(a[9])) {
    CORVELIN_ASSIGN_OR_RETURN(args.name, arg_text_list(a[9], "name"));
  }
  CORVELIN_ASSIGN_OR_RETURN(args.properties, arg_optional_dict(a[10], "properties"));
  CORVELIN_ASSIGN_OR_RETURN(args.atom_properties, arg_optional_dict(a[11], "atom_properties"));
  return args;
}

// The slot size of a section: 0 for text, null and tensor sections; the element size for a
// per-atom section; otherwise the payload bytes per molecule.
std::size_t slot_bytes(SectionKind kind, std::string_view key, TypeTag tag, std::size_t stride) {
  if (tag == storage::kTagString || tag >= storage::kTagNull) return 0;
  if (storage::is_per_atom_section(kind, key)) return storage::kElemBytes[tag];
  return stride;
}

// Builtins in the order energy, forces, charges, velocities, cell, stress, pbc, name, then the
// custom columns in column order.
storage::DatabaseSchema batch_schema(const BatchLayout& layout) {
  storage::DatabaseSchema schema;
  schema.positions_type = layout.positions_type;
  auto builtin = [&](std::string_view key, const std::optional<StackedPayloads>& payloads) {
    if (!payloads) return;
    schema.sections.push_back(schema_section(
        storage::kKindBuiltin, key, payloads->type_tag,
        slot_bytes(storage::kKindBuiltin, key, payloads->type_tag, payloads->stride)));
  };
  builtin("energy", layout.energy);
  builtin("forces", layout.forces);
  builtin("charges", layout.charges);
  builtin("velocities", layout.velocities);
  builtin("cell", layout.cell);
  builtin("stress", layout.stress);
  builtin("pbc", layout.pbc);
  if (layout.name != nullptr) {
    schema.sections.push_back(
        schema_section(storage::kKindBuiltin, "name", storage::kTagString, 0));
  }
  for (const BatchSectionColumn& column : layout.custom) {
    schema.sections.push_back(schema_section_from_column(column));
  }
  return schema;
}

ByteSpan text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The custom sections of molecule i, in column order, into `out`.
void column_section_refs(std::span<const BatchSectionColumn> columns, std::size_t i,
                         std::vector<storage::SoaSectionRef>& out) {
  out.clear();
  for (const BatchSectionColumn& c : columns) {
    const ByteSpan payload =
        c.strings ? text_bytes((*c.strings)[i]) : ByteSpan(c.bytes).subspan(i * c.stride, c.stride);
    out.push_back({c.key, payload, c.kind, c.type_tag});
  }
}

// The record of molecule i into `out`; a builder failure is its text as Error::InvalidData.
// Touches no Python object.
Status build_record(const BatchLayout& layout, std::size_t i, storage::OwnedRecord& out) {
  auto tagged = [i](const std::optional<StackedPayloads>& p) {
    return p ? std::optional<storage::TaggedPayload>({p->of(i), p->type_tag}) : std::nullopt;
  };
  storage::BuiltinPayloads builtins;
  builtins.energy = tagged(layout.energy);
  builtins.forces = tagged(layout.forces);
  builtins.charges = tagged(layout.charges);
  builtins.velocities = tagged(layout.velocities);
  builtins.cell = tagged(layout.cell);
  builtins.stress = tagged(layout.stress);
  if (layout.pbc) {
    const ByteSpan flags = layout.pbc->of(i);
    builtins.pbc = {{flags[0] != 0, flags[1] != 0, flags[2] != 0}};
  }
  if (layout.name != nullptr) builtins.name = text_bytes((*layout.name)[i]);
  thread_local std::vector<storage::SoaSectionRef> custom;  // its capacity is reused
  column_section_refs(layout.custom, i, custom);
  auto record = build_soa_record_unchecked(layout.positions_type, layout.positions.of(i),
                                           layout.atomic_numbers.of(i), builtins, custom);
  if (!record) return invalid_data(std::move(record).error());
  // The atom count was checked against the u32 limit with the positions.
  out = {std::move(*record), static_cast<std::uint32_t>(layout.dims.n_atoms)};
  return {};
}

// Every record in molecule order: sequentially below kParallelBuildFrom molecules (the first
// failure ends the building), on the pool from there on (the lowest failing molecule's error).
PyResult<std::vector<storage::OwnedRecord>> build_records(const BatchLayout& layout) {
  const std::size_t n = layout.dims.batch;
  std::vector<storage::OwnedRecord> records(n);
  auto build = [&](std::size_t i) { return build_record(layout, i, records[i]); };
  Status built;
  if (n < kParallelBuildFrom) {
    for (std::size_t i = 0; i < n && built; ++i) built = build(i);
  } else {
    built = pool::try_parallel_for(n, build);
  }
  if (!built) return value_error(built.error().message());
  return records;
}

}  // namespace

storage::DatabaseSchemaSection schema_section(SectionKind kind, std::string_view key, TypeTag tag,
                                              std::size_t slot_bytes) {
  const std::size_t elem = tag <= storage::kMaxTypeTag ? storage::kElemBytes[tag] : 0;
  return {std::string(key), kind, tag, storage::is_per_atom_section(kind, key), elem, slot_bytes};
}

storage::DatabaseSchemaSection schema_section_from_column(const BatchSectionColumn& column) {
  return schema_section(column.kind, column.key, column.type_tag,
                        slot_bytes(column.kind, column.key, column.type_tag, column.stride));
}

PyResult<void> store_batch(storage::AtomDatabase& db, const BatchLayout& layout) {
  const storage::DatabaseSchema schema = batch_schema(layout);
  CORVELIN_ASSIGN_OR_RETURN(std::vector<storage::OwnedRecord> records, build_records(layout));
  Status stored;
  {
    // The records and the schema are owned C++ values: nothing here refers to Python.
    ReleaseGil released;
    stored = db.add_owned_soa_records_with_schema(std::move(records), schema);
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
  BatchLayout layout;
  layout.positions_type =
      positions->kind() == FloatKind::F32 ? storage::kTagVec3F32 : storage::kTagVec3F64;
  CORVELIN_ASSIGN_OR_RETURN(layout.dims, positions_dims(positions->array(), layout.positions_type));
  const BatchDims dims = layout.dims;
  // Every builtin input is copied before any custom property is read: the Python code that
  // reading one may run cannot change what is stored.
  const Bytes positions_bytes = copy_array_bytes(positions->array());
  CORVELIN_RETURN_IF_ERROR(
      check_builtin_array(args.atomic_numbers, "atomic_numbers", BuiltinShape::kPerAtom, dims));
  const Bytes numbers = copy_array_bytes(args.atomic_numbers);

  std::vector<BatchSectionColumn> columns;  // reserved: the layout points into its columns
  columns.reserve(7);
  for (const FloatBuiltin& b : float_builtins(args)) {
    CORVELIN_ASSIGN_OR_RETURN(auto column,
                              extract_builtin_float_column(b.object, b.label, b.shape, dims));
    if (!column) continue;
    columns.push_back(std::move(*column));
    layout.*b.slot = column_payloads(columns.back());
  }
  if (args.pbc != nullptr) {
    CORVELIN_ASSIGN_OR_RETURN(BatchSectionColumn pbc,
                              extract_builtin_pbc_column(args.pbc, dims.batch));
    columns.push_back(std::move(pbc));
    layout.pbc = column_payloads(columns.back());
  }
  CORVELIN_ASSIGN_OR_RETURN(const auto name,
                            extract_builtin_name_column(std::move(args.name), dims.batch));
  if (name) layout.name = &*name->strings;
  CORVELIN_ASSIGN_OR_RETURN(const std::vector<BatchSectionColumn> custom,
                            extract_custom_columns(args.properties, args.atom_properties, dims));

  const std::size_t positions_per_molecule =
      dims.n_atoms * storage::positions_stride(layout.positions_type);
  layout.positions = {positions_bytes.data(), positions_per_molecule, layout.positions_type};
  layout.atomic_numbers = {numbers.data(), dims.n_atoms, 0};
  layout.custom = custom;
  return store_batch(db, layout);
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
