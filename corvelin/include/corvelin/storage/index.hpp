// The molecule index: one MoleculeIndex per stored record in database order, its blob
// encoding (a u64 count, then 20 bytes per entry), and IndexStorage, the index of an open
// database, either owned (decoded, appendable) or read in place from a read-only file map.
//
// encode_index and decode_index are pure and thread-safe. IndexStorage may be read from many
// threads at once; extend needs exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/storage/shared_mmap_bytes.hpp"

namespace corvelin::storage {

// Where one record lies and what it holds.
struct MoleculeIndex {
  std::uint64_t offset = 0;             // file offset of the stored record
  std::uint32_t compressed_size = 0;    // stored length (after compression)
  std::uint32_t uncompressed_size = 0;  // record length before compression
  std::uint32_t num_atoms = 0;

  friend bool operator==(const MoleculeIndex&, const MoleculeIndex&) = default;
};

inline constexpr std::size_t kIndexCountSize = 8;
inline constexpr std::size_t kIndexEntrySize = 20;

// The text of every refused append or extend on a mapped index.
inline constexpr std::string_view kMappedIndexAppendMessage =
    "Cannot add molecules to a database opened with a memory-mapped index (read-only); reopen "
    "without mmap to write.";

// The blob of `entries`: 8 + 20 x n bytes.
Bytes encode_index(std::span<const MoleculeIndex> entries);

// The entries of a blob, or Error::InvalidData "Index too small", "Index length overflow" or
// "Index length mismatch (expected {}, got {})".
Result<std::vector<MoleculeIndex>> decode_index(ByteSpan blob);

class IndexStorage {
 public:
  // The appendable form: entries decoded from the committed blob and extended by appends.
  struct Owned {
    std::vector<MoleculeIndex> entries;
  };
  // The read-only form: entries read in place from a map of the whole file, the blob at
  // `index_offset` holding `count` entries (the header's count; the blob's own is not read).
  struct Mmap {
    std::uint64_t index_offset = 0;
    std::uint64_t count = 0;
    SharedMmapBytes map;  // the whole file from offset 0
  };

  // An empty owned index.
  IndexStorage() = default;
  static IndexStorage owned(std::vector<MoleculeIndex> entries) {
    return IndexStorage(Owned{std::move(entries)});
  }
  // REQUIRES: `map` covers the file from offset 0.
  static IndexStorage mapped(SharedMmapBytes map, std::uint64_t index_offset, std::uint64_t count) {
    return IndexStorage(Mmap{index_offset, count, std::move(map)});
  }

  bool is_mapped() const { return std::holds_alternative<Mmap>(storage_); }
  // The number of molecules: committed entries and those appended since.
  std::uint64_t count() const;
  // Entry `i`; past the end "Index {} out of bounds". A mapped entry whose 20 bytes do not lie
  // wholly inside the map is refused as "Index entry {} lies outside the mapped file", so a
  // lookup never reads outside the map.
  Result<MoleculeIndex> lookup(std::uint64_t i) const;
  // lookup without the reason: nothing for either refusal.
  std::optional<MoleculeIndex> get(std::uint64_t i) const;
  // The owned entries, or null for a mapped index.
  const std::vector<MoleculeIndex>* owned_entries() const {
    const Owned* owned = std::get_if<Owned>(&storage_);
    return owned ? &owned->entries : nullptr;
  }
  // Appends `entries` in order to an owned index. A mapped index is left unchanged and the
  // call fails with Error::InvalidData kMappedIndexAppendMessage.
  Status extend(std::span<const MoleculeIndex> entries);

 private:
  explicit IndexStorage(Owned owned) : storage_(std::move(owned)) {}
  explicit IndexStorage(Mmap mapped) : storage_(std::move(mapped)) {}

  std::variant<Owned, Mmap> storage_;
};

}  // namespace corvelin::storage
