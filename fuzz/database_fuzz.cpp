// A whole database file. The input is the file. It is opened without and with a map and read
// every way the engine offers: one record at a time, in batches, as stored slices and as record
// views. Whatever the bytes, every call fails with an Error or stays inside the file and the
// map, and a record reads the same alone as in a batch. Then a molecule is appended and
// committed: when that succeeds the file opens again, holds one molecule more, and that
// molecule's record reads back as it was written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/soa.hpp"
#include "database_views.hpp"
#include "fuzz_support.hpp"
#include "support/molecules.hpp"

using namespace corvelin;
using storage::AtomDatabase;

namespace {

// Reads are capped so that a count in a damaged slot costs no more than this many records.
constexpr std::uint64_t kMaxReads = 32;

const std::string& file_path() {
  static const std::string path = [] {
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path dir =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    return (dir / ("corvelin-fuzz-" + std::to_string(getpid()) + ".cvl")).string();
  }();
  return path;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::uint64_t sum(ByteSpan bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint64_t{0});
}

// Reads everything the handle offers; returns a value that depends on every byte touched.
std::uint64_t read_every_way(const AtomDatabase& db) {
  std::uint64_t touched = 0;
  std::vector<std::uint64_t> indices(std::min(db.len(), kMaxReads));
  std::iota(indices.begin(), indices.end(), 0);
  std::vector<std::optional<Bytes>> alone;
  for (const std::uint64_t i : indices) {
    auto one = db.get_raw_bytes(std::span(&i, 1));
    alone.push_back(one ? std::optional<Bytes>(std::move(one->front())) : std::nullopt);
    if (auto slice = db.get_compressed_slice(i)) touched += sum(*slice);
    if (auto shared = db.get_shared_mmap_bytes(i)) touched += sum(shared->bytes());
    touched += db.uncompressed_size(i).value_or(0) + db.num_atoms(i).value_or(0);
  }
  const auto batch = db.read_decompress_parallel(indices);
  if (batch) {
    for (std::size_t k = 0; k < indices.size(); ++k) {
      fuzz::check(alone[k] && *alone[k] == batch->records[k], "a record reads alone as in a batch");
      fuzz::check(batch->num_atoms[k] == db.num_atoms(indices[k]), "atom counts are the index's");
      touched += sum(batch->records[k]);
    }
  } else {
    bool any_failed = false;
    for (const auto& one : alone) any_failed |= !one.has_value();
    fuzz::check(any_failed, "a batch fails only where a record alone fails");
  }
  const std::uint64_t past_end = db.len();
  fuzz::check(!db.get_raw_bytes(std::span(&past_end, 1)), "an index past the end is refused");
  touched += fuzz::read_as_views(db, indices);
  touched += db.schema_info().has_value();
  return touched;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One pool thread keeps runs repeatable; set RAYON_NUM_THREADS to fuzz the parallel reads.
  setenv("RAYON_NUM_THREADS", "1", 0);
  // The path is made before the handler is registered, so it is destroyed after the handler ran.
  (void)file_path();
  std::atexit([] { std::filesystem::remove(file_path()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = file_path();
  write_file(path, data, size);
  for (const bool mmap : {false, true}) {
    if (auto db = AtomDatabase::open_with_options(path, mmap, false)) read_every_way(*db);
  }

  // Append one molecule and commit it (a handle without a map decodes the index and may write).
  auto db = AtomDatabase::open_with_options(path, false, false);
  if (!db) return 0;
  const std::uint64_t opened_len = db->len();
  const Molecule molecule = testing::sample_molecule(size, 1 + size % 4);
  if (!db->add_molecule(molecule) || !db->flush()) return 0;
  const auto written = storage::serialize_molecule_soa(molecule, db->record_format());
  fuzz::check(written.has_value(), "an appended molecule serializes");
  for (const bool mmap : {false, true}) {
    auto again = AtomDatabase::open_with_options(path, mmap, false);
    fuzz::check(again.has_value(), "a file the engine committed opens");
    fuzz::check(again->len() == opened_len + 1, "the commit added one molecule");
    const std::uint64_t last = again->len() - 1;
    const auto record = again->get_raw_bytes(std::span(&last, 1));
    fuzz::check(record && record->front() == *written, "the appended record reads back");
    read_every_way(*again);
  }
  return 0;
}
