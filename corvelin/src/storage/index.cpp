#include "corvelin/storage/index.hpp"

#include <algorithm>
#include <string>

namespace corvelin::storage {
namespace {

std::unexpected<Error> out_of_bounds(std::uint64_t i) {
  return invalid_data("Index " + std::to_string(i) + " out of bounds");
}

std::unexpected<Error> outside_map(std::uint64_t i) {
  return invalid_data("Index entry " + std::to_string(i) + " lies outside the mapped file");
}

void put_entry(ByteWriter& w, const MoleculeIndex& e) {
  w.u64(e.offset);
  w.u32(e.compressed_size);
  w.u32(e.uncompressed_size);
  w.u32(e.num_atoms);
}

}  // namespace

Bytes encode_index(std::span<const MoleculeIndex> entries) {
  Bytes blob;
  blob.reserve(kIndexCountSize + kIndexEntrySize * entries.size());
  ByteWriter w(blob);
  w.u64(entries.size());
  for (const MoleculeIndex& e : entries) put_entry(w, e);
  return blob;
}

Result<std::vector<MoleculeIndex>> decode_index(ByteSpan blob) {
  if (blob.size() < kIndexCountSize) return invalid_data("Index too small");
  const std::uint64_t count = load_le<std::uint64_t>(blob.data());
  std::uint64_t entries_len = 0;
  if (__builtin_mul_overflow(count, std::uint64_t{kIndexEntrySize}, &entries_len)) {
    return invalid_data("Index length overflow");
  }
  // A multiple of 20 that fits a u64 leaves room for the 8 count bytes.
  const std::uint64_t expected = entries_len + kIndexCountSize;
  if (blob.size() != expected) {
    return invalid_data("Index length mismatch (expected " + std::to_string(expected) + ", got " +
                        std::to_string(blob.size()) + ")");
  }
  std::vector<MoleculeIndex> entries;
  entries.reserve(count);
  for (std::size_t at = kIndexCountSize; at < blob.size(); at += kIndexEntrySize) {
    entries.push_back(load_index_entry(blob.data() + at));
  }
  return entries;
}

std::uint64_t IndexStorage::count() const {
  if (const Owned* owned = std::get_if<Owned>(&storage_)) return owned->entries.size();
  return std::get<Mmap>(storage_).count;
}

Result<MoleculeIndex> IndexStorage::lookup(std::uint64_t i) const {
  if (const Owned* owned = std::get_if<Owned>(&storage_)) {
    if (i >= owned->entries.size()) return out_of_bounds(i);
    return owned->entries[i];
  }
  const Mmap& mapped = std::get<Mmap>(storage_);
  if (i >= mapped.count) return out_of_bounds(i);
  // Entry i lies at index_offset + 8 + 20 x i and ends 20 bytes later.
  std::uint64_t entry_start = 0;
  std::uint64_t entry_end = 0;
  if (__builtin_mul_overflow(i, std::uint64_t{kIndexEntrySize}, &entry_start) ||
      __builtin_add_overflow(entry_start, mapped.index_offset, &entry_start) ||
      __builtin_add_overflow(entry_start, std::uint64_t{kIndexCountSize}, &entry_start) ||
      __builtin_add_overflow(entry_start, std::uint64_t{kIndexEntrySize}, &entry_end)) {
    return outside_map(i);
  }
  const ByteSpan map = mapped.map.bytes();
  if (entry_end > map.size()) return outside_map(i);
  return load_index_entry(map.data() + entry_start);
}

std::optional<MoleculeIndex> IndexStorage::get(std::uint64_t i) const {
  Result<MoleculeIndex> entry = lookup(i);
  if (!entry) return std::nullopt;
  return *entry;
}

IndexEntries IndexStorage::entries() const {
  if (const Owned* owned = std::get_if<Owned>(&storage_)) {
    return IndexEntries(owned->entries.data(), owned->entries.size());
  }
  const Mmap& mapped = std::get<Mmap>(storage_);
  // Entry i lies wholly inside the map when index_offset + 8 + 20 x (i + 1) <= map size.
  const ByteSpan map = mapped.map.bytes();
  std::uint64_t first = 0;
  if (__builtin_add_overflow(mapped.index_offset, std::uint64_t{kIndexCountSize}, &first) ||
      first > map.size()) {
    return IndexEntries(map.data(), 0);
  }
  const std::uint64_t inside = (map.size() - first) / kIndexEntrySize;
  return IndexEntries(map.data() + first, std::min(mapped.count, inside));
}

Status IndexStorage::extend(std::span<const MoleculeIndex> entries) {
  Owned* owned = std::get_if<Owned>(&storage_);
  if (!owned) return invalid_data(std::string(kMappedIndexAppendMessage));
  owned->entries.insert(owned->entries.end(), entries.begin(), entries.end());
  return {};
}

}  // namespace corvelin::storage
