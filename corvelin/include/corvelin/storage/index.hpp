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

// One 20-byte entry of a blob: offset u64, stored size, uncompressed size, atom count (u32).
// REQUIRES: `p` holds kIndexEntrySize readable bytes.
inline MoleculeIndex load_index_entry(const std::uint8_t* p) {
  return MoleculeIndex{load_le<std::uint64_t>(p), load_le<std::uint32_t>(p + 8),
                       load_le<std::uint32_t>(p + 12), load_le<std::uint32_t>(p + 16)};
}

// The entries of an index as a table read in place, for requests that look up many entries:
// entry i exists exactly when IndexStorage::get(i) answers something (i < size()), so a
// request is checked once against size() and its entries are then read without a check each.
// Borrows the index: valid while it is neither extended nor dropped.
class IndexEntries {
 public:
  IndexEntries() = default;
  IndexEntries(const MoleculeIndex* owned, std::uint64_t size) : owned_(owned), size_(size) {}
  // `blob` points at the first of `size` mapped entries (20 bytes each).
  IndexEntries(const std::uint8_t* blob, std::uint64_t size) : blob_(blob), size_(size) {}

  std::uint64_t size() const { return size_; }
  // REQUIRES: i < size().
  MoleculeIndex operator[](std::uint64_t i) const {
    return owned_ ? owned_[i] : load_index_entry(blob_ + kIndexEntrySize * i);
  }
  // The atom count of entry i alone. REQUIRES: i < size().
  std::uint32_t num_atoms(std::uint64_t i) const {
    return owned_ ? owned_[i].num_atoms
                  : load_le<std::uint32_t>(blob_ + kIndexEntrySize * i + kNumAtomsAt);
  }

 private:
  static constexpr std::size_t kNumAtomsAt = 16;  // within an entry

  const MoleculeIndex* owned_ = nullptr;
  const std::uint8_t* blob_ = nullptr;
  std::uint64_t size_ = 0;
};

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
  // Every entry that get answers, as one table: the owned entries, or the mapped entries
  // before the first that lies outside the map.
  IndexEntries entries() const;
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
