// PyAtomDatabase.add_arrays_batch: many molecules of one atom count from stacked arrays, one
// record per molecule written straight from slices of the arrays, without a molecule object.
//
// The call converts its arguments, tries the fast canonical path and otherwise takes the
// general path. Either way every check, column and record is completed with the interpreter
// lock held before the engine is called, so a failure up to and including the record building
// writes nothing; the lock is released only around the engine call that stores the records.
#include "database_batch.hpp"

#include <algorithm>
#include <array>
#include <memory>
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
    CORVELIN_ASSIGN_OR_RETURN(args.name, arg_list(a[9], "name", arg_text_item));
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

// The schema section of a kind, key, type tag and slot size.
storage::DatabaseSchemaSection schema_section(SectionKind kind, std::string_view key, TypeTag tag,
                                              std::size_t slot) {
  const std::size_t elem = tag <= storage::kMaxTypeTag ? storage::kElemBytes[tag] : 0;
  return {std::string(key), kind, tag, storage::is_per_atom_section(kind, key), elem, slot};
}

// The schema section of a column.
storage::DatabaseSchemaSection schema_section_from_column(const BatchSectionColumn& column) {
  return schema_section(column.kind, column.key, column.type_tag,
                        slot_bytes(column.kind, column.key, column.type_tag, column.stride));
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

// One molecule's record as the writer's parts, with what they borrow.
struct MoleculeParts {
  storage::BuiltinPayloads builtins;
  std::vector<storage::SoaSectionRef> custom;
  storage::SoaRecordParts parts;
};

// The scratch parts of the calling thread; their capacity is reused from molecule to molecule,
// up to kScratchKeepBytes (release_thread_scratch).
MoleculeParts& thread_scratch() {
  thread_local MoleculeParts scratch;
  return scratch;
}

// Ends a use of the thread's scratch parts: a section list above the cap is released.
void release_thread_scratch() { trim_scratch(thread_scratch().custom); }

// The parts of molecule i, in `scratch`. Touches no Python object.
const storage::SoaRecordParts& molecule_parts(const BatchLayout& layout, std::size_t i,
                                              MoleculeParts& scratch) {
  auto tagged = [i](const std::optional<StackedPayloads>& p) {
    return p ? std::optional<storage::TaggedPayload>({p->of(i), p->type_tag}) : std::nullopt;
  };
  storage::BuiltinPayloads& b = scratch.builtins;
  b.energy = tagged(layout.energy);
  b.forces = tagged(layout.forces);
  b.charges = tagged(layout.charges);
  b.velocities = tagged(layout.velocities);
  b.cell = tagged(layout.cell);
  b.stress = tagged(layout.stress);
  b.pbc.reset();
  if (layout.pbc) {
    const ByteSpan flags = layout.pbc->of(i);
    b.pbc = {{flags[0] != 0, flags[1] != 0, flags[2] != 0}};
  }
  b.name.reset();
  if (layout.name != nullptr) b.name = text_bytes((*layout.name)[i]);
  column_section_refs(layout.custom, i, scratch.custom);
  scratch.parts = raw_record_parts(layout.positions_type, layout.positions.of(i),
                                   layout.atomic_numbers.of(i), b, scratch.custom);
  return scratch.parts;
}

// Runs fn(i) for every molecule: in order below kParallelBuildFrom molecules, stopping at the
// first failure; on the pool from there on, every task running and the lowest failing
// molecule's error returned.
template <class F>
Status for_each_molecule(std::size_t n, F&& fn) {
  if (n >= kParallelBuildFrom) return pool::try_parallel_for(n, fn);
  for (std::size_t i = 0; i < n; ++i) CORVELIN_RETURN_IF_ERROR(fn(i));
  return {};
}

// Records are placed side by side in chunks of about this size: few allocations, of a size
// the allocator can reuse from call to call, and runs the engine writes out without a copy.
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

// The records of a batch in molecule order, side by side in chunks of consecutive molecules.
struct BatchRecords {
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks;
  std::vector<storage::BorrowedRecord> records;  // into the chunks
};

// Every record is sized first, with every check of the record writer, and then written into
// its place: a failure of any molecule is known before anything is written.
PyResult<BatchRecords> build_records(const BatchLayout& layout) {
  const std::size_t n = layout.dims.batch;
  std::vector<std::size_t> sizes(n);
  auto size_of = [&](std::size_t i) -> Status {
    const Result<std::size_t> size =
        storage::soa_record_size(molecule_parts(layout, i, thread_scratch()));
    release_thread_scratch();
    if (!size) return std::unexpected(size.error());
    sizes[i] = *size;
    return {};
  };
  // Without texts, every record has the same sections with the same payload lengths: the
  // first one's size and checks hold for all.
  const bool one_size =
      layout.name == nullptr && std::none_of(layout.custom.begin(), layout.custom.end(),
                                             [](const BatchSectionColumn& c) { return c.strings; });
  const Status sized = one_size && n > 0 ? size_of(0) : for_each_molecule(n, size_of);
  if (!sized) return value_error(sized.error().message());
  if (one_size && n > 0) std::fill(sizes.begin() + 1, sizes.end(), sizes[0]);

  BatchRecords out;
  std::vector<std::span<std::uint8_t>> places(n);
  for (std::size_t first = 0; first < n;) {
    // A chunk holds at least one record, and more while they fit in kChunkBytes.
    std::size_t end = first + 1;
    std::size_t bytes = sizes[first];
    while (end < n && bytes <= kChunkBytes && sizes[end] <= kChunkBytes - bytes) {
      bytes += sizes[end++];
    }
    // Not zeroed: every byte is written by its record.
    std::uint8_t* at =
        out.chunks.emplace_back(std::make_unique_for_overwrite<std::uint8_t[]>(bytes)).get();
    for (std::size_t i = first; i < end; at += sizes[i], ++i) places[i] = {at, sizes[i]};
    first = end;
  }
  // Writing a sized record cannot fail.
  static_cast<void>(for_each_molecule(n, [&](std::size_t i) -> Status {
    storage::write_soa_record_to(molecule_parts(layout, i, thread_scratch()), places[i]);
    release_thread_scratch();
    return {};
  }));
  // The atom count was checked against the u32 limit with the positions.
  const auto n_atoms = static_cast<std::uint32_t>(layout.dims.n_atoms);
  out.records.reserve(n);
  for (const std::span<std::uint8_t> place : places) out.records.push_back({place, n_atoms});
  return out;
}

}  // namespace

PyResult<void> store_batch(storage::AtomDatabase& db, const BatchLayout& layout) {
  const storage::DatabaseSchema schema = batch_schema(layout);
  CORVELIN_ASSIGN_OR_RETURN(const BatchRecords built, build_records(layout));
  Status stored;
  {
    // The records and the schema are owned C++ values: nothing here refers to Python.
    ReleaseGil released;
    stored = db.add_raw_soa_records_with_schema(built.records, schema);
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

  // The layout points into the columns' buffers, which stay in place as the list grows.
  std::vector<BatchSectionColumn> columns;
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

  layout.positions =
      builtin_array_payloads(positions->array(), BuiltinShape::kVec3, positions->kind(), dims);
  layout.positions.data = positions_bytes.data();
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
