#include "support/database_files.hpp"

#include <gtest/gtest.h>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/index.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::testing {

void make_committed(const std::string& path, std::span<const Molecule> molecules,
                    CompressionType compression) {
  auto db = storage::AtomDatabase::create_with_format(path, compression);
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE(db->add_molecules(molecules));
  ASSERT_TRUE(db->flush());
}

std::optional<storage::Header> read_slot(const std::string& path, unsigned slot) {
  const Bytes file = read_file_bytes(path);
  if (file.size() < storage::kDataStart) return std::nullopt;
  const auto header = storage::decode_header_slot(
      ByteSpan(file).subspan(storage::header_slot_offset(slot), storage::kHeaderSlotSize),
      file.size());
  if (!header) return std::nullopt;
  return *header;
}

void write_one_record_file(const std::string& path, ByteSpan stored,
                           std::uint32_t uncompressed_size, CompressionType compression) {
  const storage::MoleculeIndex entry{storage::kDataStart, static_cast<std::uint32_t>(stored.size()),
                                     uncompressed_size, 1};
  const Bytes index = storage::encode_index(std::vector<storage::MoleculeIndex>{entry});
  storage::Header header;
  header.compression = compression;
  header.generation = 1;
  header.num_molecules = 1;
  header.index_offset = storage::kDataStart + stored.size();
  header.index_len = index.size();
  Bytes file = storage::encode_header_slot(header);
  file.insert(file.end(), file.begin(), file.end());
  file.insert(file.end(), stored.begin(), stored.end());
  file.insert(file.end(), index.begin(), index.end());
  write_file_bytes(path, file);
}

void write_slot(const std::string& path, unsigned slot, const storage::Header& header) {
  Bytes file = read_file_bytes(path);
  ASSERT_GE(file.size(), storage::kDataStart);
  const Bytes bytes = storage::encode_header_slot(header);
  std::copy(bytes.begin(), bytes.end(),
            file.begin() + static_cast<std::ptrdiff_t>(storage::header_slot_offset(slot)));
  write_file_bytes(path, file);
}

}  // namespace corvelin::testing
