// AtomDatabase: the record reads, from the records map or from the file, in parallel.
#include <string>

#include "corvelin/pool.hpp"
#include "corvelin/storage/database.hpp"
#include "platform/env.hpp"

namespace corvelin::storage {
namespace {

Result<std::vector<MoleculeIndex>> lookup_all(const IndexStorage& index,
                                              std::span<const std::uint64_t> indices) {
  std::vector<MoleculeIndex> entries;
  entries.reserve(indices.size());
  for (const std::uint64_t i : indices) {
    CORVELIN_ASSIGN_OR_RETURN(const MoleculeIndex e, index.lookup(i));
    entries.push_back(e);
  }
  return entries;
}

}  // namespace

std::optional<ByteSpan> AtomDatabase::map_range(const MoleculeIndex& entry) const {
  if (!records_map_) return std::nullopt;
  const ByteSpan map = records_map_->bytes();
  if (entry.offset > map.size() || entry.compressed_size > map.size() - entry.offset) {
    return std::nullopt;
  }
  return map.subspan(static_cast<std::size_t>(entry.offset), entry.compressed_size);
}

Result<AtomDatabase::RecordFile> AtomDatabase::open_record_file() const {
  RecordFile f;
  CORVELIN_ASSIGN_OR_RETURN(f.file, reopen(platform::OpenMode::kReadOnly));
  CORVELIN_ASSIGN_OR_RETURN(f.length, f.file->length());
  return f;
}

Result<Bytes> AtomDatabase::read_stored(const RecordFile& file, const MoleculeIndex& entry) {
  if (entry.offset > file.length || entry.compressed_size > file.length - entry.offset) {
    return std::unexpected(Error::unexpected_eof());
  }
  return guard_allocation([&]() -> Result<Bytes> {
    Bytes stored(entry.compressed_size);
    CORVELIN_RETURN_IF_ERROR(file.file->read_exact_at(entry.offset, stored));
    return stored;
  });
}

Result<Bytes> AtomDatabase::record_from_stored(Bytes stored, const MoleculeIndex& entry) const {
  if (!compression_.is_compressed()) return stored;
  return decompress(stored, compression_, entry.uncompressed_size);
}

Result<std::vector<Bytes>> AtomDatabase::get_raw_bytes(
    std::span<const std::uint64_t> indices) const {
  CORVELIN_ASSIGN_OR_RETURN(const auto entries, lookup_all(index_, indices));
  return decompress_entries_parallel(entries);
}

Result<DecompressedRecords> AtomDatabase::read_decompress_parallel(
    std::span<const std::uint64_t> indices) const {
  CORVELIN_ASSIGN_OR_RETURN(const auto entries, lookup_all(index_, indices));
  DecompressedRecords out;
  out.num_atoms.reserve(entries.size());
  for (const MoleculeIndex& e : entries) out.num_atoms.push_back(e.num_atoms);
  CORVELIN_ASSIGN_OR_RETURN(out.records, decompress_entries_parallel(entries));
  return out;
}

// Records outside the map are read with positioned reads through one file opened for the
// call, so no file position is shared between the tasks.
Result<std::vector<Bytes>> AtomDatabase::decompress_entries_parallel(
    std::span<const MoleculeIndex> entries) const {
  std::optional<RecordFile> file;
  for (const MoleculeIndex& e : entries) {
    if (!map_range(e)) {
      CORVELIN_ASSIGN_OR_RETURN(file, open_record_file());
      break;
    }
  }
  return pool::try_parallel_map(entries.size(),
                                [&](std::size_t i) { return read_entry(entries[i], file); });
}

Result<Bytes> AtomDatabase::read_entry(const MoleculeIndex& entry,
                                       const std::optional<RecordFile>& file) const {
  if (std::optional<ByteSpan> in_map = map_range(entry)) {
    return decompress(*in_map, compression_, entry.uncompressed_size);
  }
  CORVELIN_ASSIGN_OR_RETURN(Bytes stored, read_stored(*file, entry));
  return record_from_stored(std::move(stored), entry);
}

std::optional<ByteSpan> AtomDatabase::get_compressed_slice(std::uint64_t index) const {
  const std::optional<MoleculeIndex> e = index_.get(index);
  if (!e) return std::nullopt;
  return map_range(*e);
}

std::optional<SharedMmapBytes> AtomDatabase::get_shared_mmap_bytes(std::uint64_t index) const {
  const std::optional<ByteSpan> range = get_compressed_slice(index);
  if (!range) return std::nullopt;
  return share_map_range(*range);
}

SharedMmapBytes AtomDatabase::share_map_range(ByteSpan range) const {
  return SharedMmapBytes(records_map_, range);  // a new reference keeps the map alive
}

std::optional<std::uint32_t> AtomDatabase::uncompressed_size(std::uint64_t index) const {
  const std::optional<MoleculeIndex> e = index_.get(index);
  if (!e) return std::nullopt;
  return e->uncompressed_size;
}

std::optional<std::uint32_t> AtomDatabase::num_atoms(std::uint64_t index) const {
  const std::optional<MoleculeIndex> e = index_.get(index);
  if (!e) return std::nullopt;
  return e->num_atoms;
}

}  // namespace corvelin::storage
