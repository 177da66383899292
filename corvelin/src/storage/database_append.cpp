// AtomDatabase: the append entry points, the planning of molecules and the preparation of the
// schema lock and record format. Every entry point is a thin entry into the one append
// (append.hpp): plan, prepare, then the one writer (append.cpp) writes and installs; nothing of
// the handle changes before the records are in the file.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>

#include "corvelin/pool.hpp"
#include "corvelin/storage/append.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/soa.hpp"
#include "platform/env.hpp"

namespace corvelin::storage {
namespace {

std::vector<BorrowedRecord> borrowed_records(std::span<const RecordWithPositionsType> records) {
  std::vector<BorrowedRecord> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back({r.bytes, r.num_atoms});
  return out;
}

}  // namespace

Status AtomDatabase::add_molecule(const Molecule& molecule) {
  const Molecule* one = &molecule;
  return add_molecules(std::span<const Molecule* const>(&one, 1));
}

Status AtomDatabase::add_molecules(std::span<const Molecule> molecules) {
  std::vector<const Molecule*> refs;
  refs.reserve(molecules.size());
  for (const Molecule& m : molecules) refs.push_back(&m);
  return add_molecules(std::span<const Molecule* const>(refs));
}

Status AtomDatabase::add_molecules(std::span<const Molecule* const> molecules) {
  return add_records_and_molecules({}, std::nullopt, molecules);
}

Result<AtomDatabase::PlannedMolecules> AtomDatabase::plan_molecules(
    std::span<const Molecule* const> molecules) const {
  const std::size_t n = molecules.size();
  const bool undecided = format_undecided();
  PlannedMolecules out;
  out.record_sizes.resize(n);
  std::atomic<bool> any_format3{false};
  // Records are the same in both formats: on an undecided database every molecule is checked
  // under format 3, which refuses none of them, and the format is decided from their minimum
  // formats. The record size runs every check of the writer, so no molecule that is planned
  // can fail to be written.
  const MoleculeRecords records(molecules, undecided ? kRecordFormat3 : record_format_);
  auto plan = [&](std::size_t i, SchemaLayout& layout) -> Status {
    CORVELIN_ASSIGN_OR_RETURN(out.record_sizes[i], record_size(records, i));
    if (undecided && minimum_record_format_for_molecule(*molecules[i]) == kRecordFormat3) {
      any_format3.store(true, std::memory_order_relaxed);
    }
    return molecule_schema_layout(*molecules[i], layout);
  };
  // The first molecule alone: its layout is what the others are compared with. Most lists
  // share one layout, which is then merged once; only layouts that differ from it are kept.
  SchemaLayout first;
  CORVELIN_RETURN_IF_ERROR(plan(0, first));
  std::vector<SchemaLayout> others(n);  // empty where a molecule has the first one's layout
  std::vector<std::uint8_t> differs(n, 0);
  CORVELIN_RETURN_IF_ERROR(pool::try_parallel_for(n - 1, [&](std::size_t j) -> Status {
    const std::size_t i = j + 1;
    thread_local SchemaLayout scratch;  // its capacity is reused from molecule to molecule
    CORVELIN_RETURN_IF_ERROR(plan(i, scratch));
    if (scratch != first) {
      others[i] = scratch;
      differs[i] = 1;
    }
    return {};
  }));
  // Merged in input order, so the first conflicting molecule is the one reported.
  CORVELIN_RETURN_IF_ERROR(merge_schema_layout(out.lock, first));
  const SchemaLayout* merged = &first;
  for (std::size_t i = 1; i < n; ++i) {
    if (!differs[i] || others[i] == *merged) continue;
    CORVELIN_RETURN_IF_ERROR(merge_schema_layout(out.lock, others[i]));
    merged = &others[i];
  }
  out.format = !undecided ? record_format_ : any_format3.load() ? kRecordFormat3 : kRecordFormat2;
  return out;
}

Status AtomDatabase::add_records_and_molecules(std::span<const RecordWithPositionsType> records,
                                               const std::optional<DatabaseSchema>& schema,
                                               std::span<const Molecule* const> molecules) {
  if (records.empty() && molecules.empty()) return {};
  // Stored records, when there are any, are prepared first; the molecules then meet the handle
  // as the records leave it.
  std::optional<PreparedAppend> prepared;
  if (!records.empty()) {
    CORVELIN_ASSIGN_OR_RETURN(prepared,
                              schema ? prepare_append(schema_lock_from_database_schema(*schema))
                                     : prepare_append(records));
  }
  PlannedMolecules plan;
  if (!molecules.empty()) {
    CORVELIN_ASSIGN_OR_RETURN(plan, plan_molecules(molecules));
    if (!prepared) {
      CORVELIN_ASSIGN_OR_RETURN(prepared, prepare_append(plan.lock));
    } else {
      // On a database still undecided the molecules were checked under format 3 and need the
      // format they planned; records that format 2 holds are format-3 records too. The call
      // installs the format that every record of it was checked under.
      prepared->record_format = std::max(prepared->record_format, plan.format);
      CORVELIN_RETURN_IF_ERROR(
          validate_schema_lock_for_record_format(prepared->record_format, plan.lock));
      if (!prepared->lock) prepared->lock = *schema_lock_;  // it covers the records
      if (!lock_covers(*prepared->lock, plan.lock)) {
        CORVELIN_RETURN_IF_ERROR(merge_schema_lock(*prepared->lock, plan.lock));
      }
    }
  }

  const std::vector<BorrowedRecord> borrowed = borrowed_records(records);
  const StoredSource stored(borrowed);
  const MoleculeRecords list(molecules, plan.format);
  const PartsSource parts(list, plan.record_sizes, 0);
  if (molecules.empty()) return write_and_install(stored, std::move(*prepared));
  if (records.empty()) return write_and_install(parts, std::move(*prepared));
  return write_and_install(ChainSource(stored, parts), std::move(*prepared));
}

Status AtomDatabase::add_raw_soa_records_with_schema(std::span<const BorrowedRecord> records,
                                                     const DatabaseSchema& schema) {
  if (records.empty()) return {};
  CORVELIN_ASSIGN_OR_RETURN(PreparedAppend prepared,
                            prepare_append(schema_lock_from_database_schema(schema)));
  return write_and_install(StoredSource(records), std::move(prepared));
}

Status AtomDatabase::add_raw_soa_records_with_positions_type(
    std::span<const RecordWithPositionsType> records) {
  return add_records_and_molecules(records, std::nullopt, {});
}

Status AtomDatabase::add_owned_soa_records_with_schema(const RecordPartsList& list,
                                                       std::span<const std::size_t> sizes,
                                                       const DatabaseSchema& schema,
                                                       std::size_t parallel_from,
                                                       PartsGuard* guard) {
  if (list.size() == 0) return {};
  CORVELIN_ASSIGN_OR_RETURN(PreparedAppend prepared,
                            prepare_append(schema_lock_from_database_schema(schema)));
  return write_and_install(PartsSource(list, sizes, parallel_from, guard), std::move(prepared));
}

Status AtomDatabase::install_append(std::span<const MoleculeIndex> entries,
                                    PreparedAppend prepared) {
  // Only now, with every record in the file, do the lock, the format and the index change.
  CORVELIN_RETURN_IF_ERROR(index_.extend(entries));
  if (prepared.lock) schema_lock_ = std::move(*prepared.lock);
  record_format_ = prepared.record_format;
  return {};
}

bool AtomDatabase::format_undecided() const {
  return record_format_ == kRecordFormat2 && len() == 0 && !schema_lock_;
}

Result<SchemaLock> AtomDatabase::base_lock() const {
  if (schema_lock_) return *schema_lock_;
  if (len() > 0) return rebuild_schema_lock();
  return SchemaLock{};
}

Result<std::uint32_t> AtomDatabase::resolved_record_format_for_schema(
    const SchemaLock& incoming) const {
  Status current = validate_schema_lock_for_record_format(record_format_, incoming);
  if (current) return record_format_;
  if (format_undecided()) {
    CORVELIN_RETURN_IF_ERROR(validate_schema_lock_for_record_format(kRecordFormat3, incoming));
    return kRecordFormat3;
  }
  return std::unexpected(current.error());
}

// Nothing of the handle changes here but a completed tail cut: the caller installs the lock
// and format only after the records are written. A lock that already covers the incoming one
// is not copied.
Result<AtomDatabase::PreparedAppend> AtomDatabase::prepare_append(const SchemaLock& incoming) {
  CORVELIN_RETURN_IF_ERROR(check_writable(kMappedIndexAppendMessage));
  CORVELIN_RETURN_IF_ERROR(truncate_uncommitted_tail_if_needed());
  CORVELIN_ASSIGN_OR_RETURN(const std::uint32_t format,
                            resolved_record_format_for_schema(incoming));
  if (schema_lock_ && lock_covers(*schema_lock_, incoming)) {
    return PreparedAppend{std::nullopt, format};
  }
  CORVELIN_ASSIGN_OR_RETURN(SchemaLock lock, base_lock());
  CORVELIN_RETURN_IF_ERROR(merge_schema_lock(lock, incoming));
  return PreparedAppend{std::move(lock), format};
}

Result<AtomDatabase::PreparedAppend> AtomDatabase::prepare_append(
    std::span<const RecordWithPositionsType> records) {
  CORVELIN_RETURN_IF_ERROR(check_writable(kMappedIndexAppendMessage));
  CORVELIN_RETURN_IF_ERROR(truncate_uncommitted_tail_if_needed());
  CORVELIN_ASSIGN_OR_RETURN(SchemaLock lock, base_lock());
  const std::optional<TypeTag> base_positions = lock.positions_type;
  std::uint32_t format = record_format_;
  const bool undecided = format_undecided();

  // Derives the schemas of records[from..] under `f` on the pool, in input order.
  auto derive = [&](std::uint32_t f, std::size_t from) {
    return pool::parallel_map(records.size() - from, [&, f, from](std::size_t j) {
      const RecordWithPositionsType& r = records[from + j];
      return record_schema(r.bytes, f, r.positions_type ? r.positions_type : base_positions);
    });
  };
  std::vector<Result<SchemaLock>> schemas = derive(format, 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!schemas[i] && undecided && format == kRecordFormat2) {
      // The first record that format 2 cannot hold decides format 3 for it and every later one.
      format = kRecordFormat3;
      auto rest = derive(format, i);
      std::move(rest.begin(), rest.end(), schemas.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!schemas[i]) return std::unexpected(schemas[i].error());
    CORVELIN_RETURN_IF_ERROR(merge_schema_lock(lock, *schemas[i]));
  }
  return PreparedAppend{std::move(lock), format};
}

Result<SchemaLock> AtomDatabase::rebuild_schema_lock() const {
  SchemaLock lock;
  std::optional<RecordFile> file;  // opened once, on the first record outside the map
  for (std::uint64_t i = 0; i < len(); ++i) {
    CORVELIN_ASSIGN_OR_RETURN(const MoleculeIndex e, index_.lookup(i));
    if (!file && !map_range(e)) {
      CORVELIN_ASSIGN_OR_RETURN(file, open_record_file());
    }
    CORVELIN_ASSIGN_OR_RETURN(const Bytes record, read_entry(e, file));
    CORVELIN_ASSIGN_OR_RETURN(SchemaLock one, record_schema(record, record_format_, std::nullopt));
    CORVELIN_RETURN_IF_ERROR(merge_schema_lock(lock, one));
  }
  return lock;
}
}  // namespace corvelin::storage
