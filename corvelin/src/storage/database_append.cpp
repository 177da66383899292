// AtomDatabase: the append entry points, the preparation of the schema lock and record
// format, and the writing of records.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "corvelin/pool.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/soa.hpp"
#include "platform/env.hpp"

namespace corvelin::storage {
namespace {

constexpr std::uint64_t kU32Max = 4294967295;
// Records are gathered, on the pool, into writes of up to this many bytes; a larger record is
// written alone.
constexpr std::size_t kWriteWindow = std::size_t{16} << 20;

// Refuses a record whose sizes or atom count do not fit the index's u32 fields.
Status check_index_limits(std::size_t position, std::uint64_t stored_len,
                          std::uint64_t uncompressed_len, std::uint64_t num_atoms) {
  auto refuse = [&](const char* what, std::uint64_t value) {
    return invalid_data("Record " + std::to_string(position) + " of this call has " + what + " " +
                        std::to_string(value) + ", above the index limit of 4294967295");
  };
  if (stored_len > kU32Max) return refuse("a stored length of", stored_len);
  if (uncompressed_len > kU32Max) return refuse("an uncompressed length of", uncompressed_len);
  if (num_atoms > kU32Max) return refuse("an atom count of", num_atoms);
  return {};
}

// The calling thread's buffer for one record before it is compressed; trimmed after each use.
Bytes& thread_record_scratch() {
  thread_local Bytes scratch;
  return scratch;
}

}  // namespace

std::size_t thread_record_scratch_capacity() { return thread_record_scratch().capacity(); }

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

Result<AtomDatabase::PlannedMolecules> AtomDatabase::plan_molecules(
    std::span<const Molecule* const> molecules, std::uint32_t format) const {
  const std::size_t n = molecules.size();
  PlannedMolecules out;
  out.record_sizes.resize(n);
  // The record size runs every check of the record writer, so no molecule that is planned
  // can fail to be written.
  auto plan = [&](std::size_t i, SchemaLayout& layout) -> Status {
    const Molecule& m = *molecules[i];
    CORVELIN_ASSIGN_OR_RETURN(out.record_sizes[i], molecule_record_size(m, format));
    return molecule_schema_layout(m, layout);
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
  return out;
}

Status AtomDatabase::add_molecules(std::span<const Molecule* const> molecules) {
  if (molecules.empty()) return {};
  // An undecided database takes format 3 when one molecule needs it. Records are the same in
  // both formats, so the molecules are encoded under 3, which refuses none of them, and the
  // format is decided afterwards; under format 2 every molecule then fits it.
  const std::uint32_t format = format_undecided() ? kRecordFormat3 : record_format_;
  CORVELIN_ASSIGN_OR_RETURN(const PlannedMolecules plan, plan_molecules(molecules, format));
  CORVELIN_ASSIGN_OR_RETURN(PreparedAppend prepared, prepare_append(plan.lock));
  Windows windows;
  CORVELIN_ASSIGN_OR_RETURN(std::vector<StoredRecord> stored,
                            stage_molecules(molecules, plan, format, windows));
  const Status written = write_stored_records(stored, std::move(prepared));
  release_stored(stored);
  return written;
}

Status AtomDatabase::add_records_and_molecules(std::span<const RecordWithPositionsType> records,
                                               const std::optional<DatabaseSchema>& schema,
                                               std::span<const Molecule* const> molecules) {
  if (molecules.empty() && !schema) return add_raw_soa_records_with_positions_type(records);
  std::vector<BorrowedRecord> borrowed;
  borrowed.reserve(records.size());
  for (const auto& r : records) borrowed.push_back({r.bytes, r.num_atoms});
  if (molecules.empty()) return add_raw_soa_records_with_schema(borrowed, *schema);
  if (records.empty()) return add_molecules(molecules);

  CORVELIN_ASSIGN_OR_RETURN(
      PreparedAppend prepared,
      schema ? prepare_append(schema_lock_from_database_schema(*schema)) : prepare_append(records));
  // The molecules meet the handle as the records leave it: holding records, its format is
  // decided, so they are encoded under it and their lock must be valid for it.
  const std::uint32_t format = prepared.record_format;
  CORVELIN_ASSIGN_OR_RETURN(const PlannedMolecules plan, plan_molecules(molecules, format));
  CORVELIN_RETURN_IF_ERROR(validate_schema_lock_for_record_format(format, plan.lock));
  if (!prepared.lock) prepared.lock = *schema_lock_;  // it covers the records
  if (!lock_covers(*prepared.lock, plan.lock)) {
    CORVELIN_RETURN_IF_ERROR(merge_schema_lock(*prepared.lock, plan.lock));
  }

  CORVELIN_ASSIGN_OR_RETURN(std::vector<StoredRecord> stored, stored_records(borrowed, {}));
  Windows windows;
  CORVELIN_ASSIGN_OR_RETURN(std::vector<StoredRecord> staged,
                            stage_molecules(molecules, plan, format, windows));
  stored.reserve(stored.size() + staged.size());
  std::move(staged.begin(), staged.end(), std::back_inserter(stored));
  const Status written = write_stored_records(stored, std::move(prepared));
  release_stored(stored);
  return written;
}

Result<std::vector<AtomDatabase::StoredRecord>> AtomDatabase::stage_molecules(
    std::span<const Molecule* const> molecules, const PlannedMolecules& plan, std::uint32_t format,
    Windows& windows) const {
  const std::size_t n = molecules.size();
  std::vector<StoredRecord> stored(n);
  for (std::size_t i = 0; i < n; ++i) {
    stored[i].uncompressed_len = plan.record_sizes[i];
    stored[i].num_atoms = molecules[i]->n_atoms();
  }
  if (compression_.is_compressed()) {
    // Each record is written into a buffer of its thread and compressed from there.
    CORVELIN_RETURN_IF_ERROR(pool::try_parallel_for(n, [&](std::size_t i) -> Status {
      Bytes& scratch = thread_record_scratch();
      scratch.resize(plan.record_sizes[i]);
      Status done = write_molecule_record_to(*molecules[i], format, scratch);
      if (done) {
        Result<Bytes> compressed = compress(scratch, compression_);
        if (compressed)
          stored[i].owned = std::move(*compressed);
        else
          done = std::unexpected(std::move(compressed).error());
      }
      trim_scratch(scratch);
      return done;
    }));
    return stored;
  }
  // Uncompressed records are written side by side into windows of memory and go to the file
  // from where they lie.
  for (std::size_t first = 0; first < n;) {
    std::size_t len = plan.record_sizes[first];
    std::size_t last = first + 1;
    while (last < n && len + plan.record_sizes[last] <= kWriteWindow)
      len += plan.record_sizes[last++];
    // Not zero-filled: every byte is written below.
    windows.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(len));
    std::uint8_t* at = windows.back().get();
    for (std::size_t i = first; i < last; ++i) {
      stored[i].borrowed = ByteSpan(at, plan.record_sizes[i]);
      at += plan.record_sizes[i];
    }
    first = last;
  }
  CORVELIN_RETURN_IF_ERROR(pool::try_parallel_for(n, [&](std::size_t i) -> Status {
    const ByteSpan place = stored[i].borrowed;
    return write_molecule_record_to(
        *molecules[i], format, std::span(const_cast<std::uint8_t*>(place.data()), place.size()));
  }));
  return stored;
}

Status AtomDatabase::add_raw_soa_records_with_schema(std::span<const BorrowedRecord> records,
                                                     const DatabaseSchema& schema) {
  if (records.empty()) return {};
  CORVELIN_ASSIGN_OR_RETURN(PreparedAppend prepared,
                            prepare_append(schema_lock_from_database_schema(schema)));
  return write_borrowed_records(records, std::move(prepared));
}

Status AtomDatabase::add_owned_soa_records_with_schema(std::vector<OwnedRecord> records,
                                                       const DatabaseSchema& schema) {
  if (records.empty()) return {};
  return append_owned_soa_records_prevalidated(std::move(records),
                                               schema_lock_from_database_schema(schema));
}

Status AtomDatabase::add_raw_soa_records_with_positions_type(
    std::span<const RecordWithPositionsType> records) {
  if (records.empty()) return {};
  CORVELIN_ASSIGN_OR_RETURN(PreparedAppend prepared, prepare_append(records));
  std::vector<BorrowedRecord> borrowed;
  borrowed.reserve(records.size());
  for (const auto& r : records) borrowed.push_back({r.bytes, r.num_atoms});
  return write_borrowed_records(borrowed, std::move(prepared));
}

Status AtomDatabase::append_owned_soa_records_prevalidated(std::vector<OwnedRecord> records,
                                                           const SchemaLock& lock) {
  CORVELIN_ASSIGN_OR_RETURN(PreparedAppend prepared, prepare_append(lock));
  return write_owned_records(std::move(records), std::move(prepared));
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

Result<std::vector<AtomDatabase::StoredRecord>> AtomDatabase::stored_records(
    std::span<const BorrowedRecord> records, std::span<OwnedRecord> release) const {
  std::vector<StoredRecord> stored(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    stored[i].borrowed = records[i].bytes;  // written as it is when uncompressed
    stored[i].uncompressed_len = records[i].bytes.size();
    stored[i].num_atoms = records[i].num_atoms;
  }
  if (!compression_.is_compressed()) return stored;
  CORVELIN_RETURN_IF_ERROR(pool::try_parallel_for(records.size(), [&](std::size_t i) -> Status {
    CORVELIN_ASSIGN_OR_RETURN(stored[i].owned, compress(records[i].bytes, compression_));
    stored[i].borrowed = {};
    // An owned record's uncompressed bytes are not needed once compressed.
    if (!release.empty()) Bytes().swap(release[i].bytes);
    return {};
  }));
  return stored;
}

Status AtomDatabase::write_owned_records(std::vector<OwnedRecord> records,
                                         PreparedAppend prepared) {
  std::vector<BorrowedRecord> borrowed(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    borrowed[i] = {records[i].bytes, records[i].num_atoms};
  }
  CORVELIN_ASSIGN_OR_RETURN(std::vector<StoredRecord> stored, stored_records(borrowed, records));
  const Status written = write_stored_records(stored, std::move(prepared));
  release_stored(stored);
  pool::parallel_for(records.size(), [&](std::size_t i) { Bytes().swap(records[i].bytes); });
  return written;
}

void AtomDatabase::release_stored(std::vector<StoredRecord>& stored) {
  // Many small buffers made on the pool's threads are released there too.
  pool::parallel_for(stored.size(), [&](std::size_t i) { Bytes().swap(stored[i].owned); });
}

Status AtomDatabase::write_borrowed_records(std::span<const BorrowedRecord> records,
                                            PreparedAppend prepared) {
  CORVELIN_ASSIGN_OR_RETURN(const std::vector<StoredRecord> stored, stored_records(records, {}));
  return write_stored_records(stored, std::move(prepared));
}

Status AtomDatabase::write_stored_records(std::span<const StoredRecord> stored,
                                          PreparedAppend prepared) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    CORVELIN_RETURN_IF_ERROR(check_index_limits(i, stored[i].bytes().size(),
                                                stored[i].uncompressed_len, stored[i].num_atoms));
  }
  CORVELIN_ASSIGN_OR_RETURN(auto file, reopen(platform::OpenMode::kAppend));
  CORVELIN_ASSIGN_OR_RETURN(std::uint64_t offset, file->seek_end());

  std::vector<MoleculeIndex> entries;
  entries.reserve(stored.size());
  for (const StoredRecord& s : stored) {
    const std::size_t len = s.bytes().size();
    entries.push_back({offset, static_cast<std::uint32_t>(len),
                       static_cast<std::uint32_t>(s.uncompressed_len),
                       static_cast<std::uint32_t>(s.num_atoms)});
    offset += len;
  }
  auto write = [&](ByteSpan bytes) -> Status {
    if (Status w = file->write_all(bytes); !w) return std::unexpected(poison(w.error()));
    return {};
  };
  // Consecutive records are written in windows of up to kWriteWindow bytes (a larger record
  // alone). A run of records side by side in memory (as a batch or add_molecules builds them),
  // or a single record, is written from where it lies; any other window is first copied into
  // one buffer in parallel. The file offsets are those of the entries above.
  auto end_of = [&](std::size_t i) { return entries[i].offset + stored[i].bytes().size(); };
  auto follows = [&](std::size_t i) {  // record i starts where record i - 1 ends in memory
    const ByteSpan before = stored[i - 1].bytes();
    return before.data() + before.size() == stored[i].bytes().data();
  };
  std::unique_ptr<std::uint8_t[]> window;
  std::size_t window_capacity = 0;
  for (std::size_t first = 0; first < stored.size();) {
    const std::uint64_t start = entries[first].offset;
    std::size_t last = first + 1;
    bool side_by_side = true;
    while (last < stored.size() && end_of(last) - start <= kWriteWindow) {
      if (side_by_side && !follows(last)) {
        if (last > first + 1) break;  // a run side by side ends where the memory does
        side_by_side = false;
      }
      ++last;
    }
    const auto len = static_cast<std::size_t>(end_of(last - 1) - start);
    if (side_by_side) {
      CORVELIN_RETURN_IF_ERROR(write(ByteSpan(stored[first].bytes().data(), len)));
    } else {
      if (len > window_capacity) {
        // Not zero-filled: every byte is copied in below.
        window = std::make_unique_for_overwrite<std::uint8_t[]>(len);
        window_capacity = len;
      }
      std::uint8_t* out = window.get();
      pool::parallel_for(last - first, [&](std::size_t j) {
        const ByteSpan bytes = stored[first + j].bytes();
        if (!bytes.empty()) {
          std::memcpy(out + (entries[first + j].offset - start), bytes.data(), bytes.size());
        }
      });
      CORVELIN_RETURN_IF_ERROR(write(ByteSpan(out, len)));
    }
    first = last;
  }

  // Only now, with every record in the file, do the lock, the format and the index change.
  CORVELIN_RETURN_IF_ERROR(index_.extend(entries));
  if (prepared.lock) schema_lock_ = std::move(*prepared.lock);
  record_format_ = prepared.record_format;
  return {};
}

Result<SchemaLock> AtomDatabase::rebuild_schema_lock() const {
  SchemaLock lock;
  std::optional<RecordFile> file;  // opened once, on the first record outside the map
  for (std::uint64_t i = 0; i < len(); ++i) {
    CORVELIN_ASSIGN_OR_RETURN(const MoleculeIndex e, index_.lookup(i));
    Bytes record;
    if (std::optional<ByteSpan> in_map = map_range(e)) {
      CORVELIN_ASSIGN_OR_RETURN(record, decompress(*in_map, compression_, e.uncompressed_size));
    } else {
      if (!file) {
        CORVELIN_ASSIGN_OR_RETURN(file, open_record_file());
      }
      CORVELIN_ASSIGN_OR_RETURN(Bytes stored, read_stored(*file, e));
      CORVELIN_ASSIGN_OR_RETURN(record, record_from_stored(std::move(stored), e));
    }
    CORVELIN_ASSIGN_OR_RETURN(SchemaLock one, record_schema(record, record_format_, std::nullopt));
    CORVELIN_RETURN_IF_ERROR(merge_schema_lock(lock, one));
  }
  return lock;
}

}  // namespace corvelin::storage
