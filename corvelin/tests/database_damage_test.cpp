// Damaged database files: whatever bytes a file holds, opening and reading it either fails with
// an error or stays inside the file and the map. The sanitizer build runs this with bounds
// checking, so a read outside a buffer fails the test even where no assertion looks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/header.hpp"
#include "corvelin/storage/schema.hpp"
#include "support/database_files.hpp"
#include "support/molecules.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::storage {
namespace {

using testing::make_committed;
using testing::read_file_bytes;
using testing::sample_molecule;
using testing::TempDir;
using testing::write_file_bytes;

constexpr int kRoundsPerCodec = 600;

// Reads everything a handle offers; the results do not matter, only that nothing faults.
std::uint64_t read_everything(const AtomDatabase& db) {
  std::uint64_t touched = 0;
  std::vector<std::uint64_t> all(static_cast<std::size_t>(std::min<std::uint64_t>(db.len(), 64)));
  std::iota(all.begin(), all.end(), 0);
  const std::optional<TypeTag> positions_type =
      db.schema_lock() ? db.schema_lock()->positions_type : std::nullopt;
  if (auto records = db.get_raw_bytes(all)) {
    for (const Bytes& record : *records) {
      touched += record_schema(record, db.record_format(), positions_type).has_value();
    }
  }
  if (auto records = db.read_decompress_parallel(all)) touched += records->records.size();
  for (std::uint64_t i : all) {
    if (auto slice = db.get_compressed_slice(i)) {
      touched += std::accumulate(slice->begin(), slice->end(), std::uint64_t{0});
    }
    if (auto shared = db.get_shared_mmap_bytes(i)) {
      touched += std::accumulate(shared->bytes().begin(), shared->bytes().end(), std::uint64_t{0});
    }
    touched += db.uncompressed_size(i).value_or(0);
  }
  touched += db.schema_info().has_value();
  return touched;
}

// A value near one of the header's own numbers, or a boundary, for a damaged field.
std::uint64_t nearby_value(std::mt19937_64& rng, std::uint64_t original, std::uint64_t file_len) {
  const std::uint64_t picks[] = {0,
                                 1,
                                 original + 1,
                                 original - 1,
                                 original + 20,
                                 file_len,
                                 file_len - 1,
                                 file_len + 1,
                                 std::numeric_limits<std::uint64_t>::max(),
                                 std::numeric_limits<std::uint64_t>::max() - 7,
                                 rng() % (file_len + 64)};
  return picks[rng() % std::size(picks)];
}

// Slot 1 (the newest after one commit) with one field changed, re-sealed with a valid
// checksum so that the damage reaches the blob and record decoders.
Bytes with_damaged_slot(const Bytes& file, const Header& header, std::mt19937_64& rng) {
  Header h = header;
  std::uint64_t* fields[] = {&h.data_start, &h.num_molecules, &h.schema_offset,
                             &h.schema_len, &h.index_offset,  &h.index_len};
  std::uint64_t* field = fields[rng() % std::size(fields)];
  *field = nearby_value(rng, *field, file.size());
  if (rng() % 4 == 0) h.record_format = 5 - h.record_format;  // 2 <-> 3
  Bytes out = file;
  const Bytes slot = encode_header_slot(h);
  std::copy(slot.begin(), slot.end(), out.begin() + static_cast<std::ptrdiff_t>(kHeaderSlotSize));
  return out;
}

// A few random bytes of the data area changed, most often in the blobs at its end.
Bytes with_damaged_data(const Bytes& file, std::mt19937_64& rng) {
  Bytes out = file;
  const std::size_t data = kDataStart;
  const std::size_t tail = out.size() - std::min<std::size_t>(out.size() - data, 256);
  for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
    const std::size_t from = rng() % 2 == 0 ? tail : data;
    out[from + rng() % (out.size() - from)] = static_cast<std::uint8_t>(rng());
  }
  return out;
}

TEST(DatabaseDamageTest, DamagedFilesFailOrReadWithinBounds) {
  TempDir dir;
  const std::string clean = dir.file("clean");
  const std::string path = dir.file("damaged");
  std::vector<Molecule> molecules;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) molecules.push_back(sample_molecule(seed, seed));
  molecules[2].atom_properties["t"] = TensorData(TensorValues<float>{{3, 2}, {1, 2, 3, 4, 5, 6}});

  std::mt19937_64 rng(20261212);
  int opened = 0;
  for (const CompressionType codec :
       {CompressionType::none(), CompressionType::lz4(), CompressionType::zstd(3)}) {
    make_committed(clean, molecules, codec);
    const Bytes original = read_file_bytes(clean);
    const Header header = testing::read_slot(clean, 1).value();
    for (int round = 0; round < kRoundsPerCodec; ++round) {
      Bytes damaged = round % 2 == 0 ? with_damaged_slot(original, header, rng)
                                     : with_damaged_data(original, rng);
      if (round % 5 == 0) damaged.resize(kDataStart + rng() % (damaged.size() - kDataStart));
      write_file_bytes(path, damaged);
      for (bool mmap : {false, true}) {
        auto db = AtomDatabase::open_with_options(path, mmap, false);
        if (!db) continue;
        ++opened;
        read_everything(*db);
      }
    }
  }
  // Most damage still leaves a file that opens (often at the other slot): the reads ran.
  EXPECT_GT(opened, kRoundsPerCodec);
}

// The peak resident memory of this process, in bytes, since the last reset_peak_memory().
std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An index entry that claims 4 GiB for a record whose frame decodes to one byte: every read
// road returns that byte, and a batch of such reads costs no more memory than the bytes do.
// Measured in a child process, whose peak is its own.
TEST(DatabaseDamageTest, ClaimedRecordSizeCostsOnlyWhatTheRecordHolds) {
  TempDir dir;
  const std::string path = dir.file("claims");
  const Bytes frame_of_a = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x09, 0x00, 0x00, 0x41};
  testing::write_one_record_file(path, frame_of_a, 0xFFFFFFFFu, CompressionType::zstd(3));
  ASSERT_EQ(read_file_bytes(path).size(), 8230u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    reset_peak_memory();
    const std::uint64_t before = peak_memory();
    int failures = 0;
    const std::vector<std::uint64_t> many(64, 0);
    for (bool mmap : {false, true}) {
      auto db = AtomDatabase::open_with_options(path, mmap, false);
      if (!db) _exit(100);
      auto raw = db->get_raw_bytes(many);
      auto read = db->read_decompress_parallel(many);
      failures += !raw || !read || raw->size() != 64 || read->records[63] != Bytes{'A'};
    }
    const bool small = peak_memory() - before < (std::uint64_t{256} << 20);
    _exit(failures != 0 ? 1 : small ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a read failed, 2: the reads took 256 MiB or more";
}

}  // namespace
}  // namespace corvelin::storage
