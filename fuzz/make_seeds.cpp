// Writes the seed corpus of every fuzz target from the project's own encoders:
// make_seeds <folder> fills <folder>/<target>/ with one file per seed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvelin/compression.hpp"
#include "corvelin/pickle.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/header.hpp"
#include "corvelin/storage/index.hpp"
#include "corvelin/storage/schema.hpp"
#include "corvelin/storage/soa.hpp"
#include "support/molecules.hpp"

using namespace corvelin;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes with_prefix(Bytes prefix, const Bytes& rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

Bytes le64(std::uint64_t v) {
  Bytes out;
  ByteWriter(out).u64(v);
  return out;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sample molecules with every kind of field and property the record format has.
std::vector<Molecule> molecules(bool f64) {
  std::vector<Molecule> out;
  for (std::uint64_t s = 1; s <= 3; ++s) {
    out.push_back(f64 ? testing::sample_molecule_f64(s, 1 + s)
                      : testing::sample_molecule(s, 1 + s));
  }
  Molecule& rich = out[1];
  const std::size_t n = rich.n_atoms();
  rich.charges = FloatArrayData(std::vector<double>(n, 0.5));
  rich.velocities = Vec3Data(std::vector<Vec3F32>(n, Vec3F32{0.1f, 0.2f, 0.3f}));
  rich.stress = Mat3Data(Mat3F64{});
  rich.pbc = std::array<bool, 3>{true, false, true};
  rich.atom_properties["spin"] = PropertyValue(std::vector<float>(n, 1.5f));
  rich.atom_properties["ids"] = PropertyValue(std::vector<std::int64_t>(n, 7));
  rich.atom_properties["dipole"] = PropertyValue(std::vector<Vec3F64>(n, Vec3F64{1, 2, 3}));
  rich.atom_properties["grid"] =
      PropertyValue(TensorData(TensorValues<float>{{n, 2}, std::vector<float>(2 * n, 1.0f)}));
  rich.properties["label"] = PropertyValue(std::string("rich"));
  rich.properties["step"] = PropertyValue(std::int64_t{42});
  rich.properties["none"] = PropertyValue(std::monostate{});
  rich.properties["hist"] = PropertyValue(std::vector<std::int32_t>{1, 2, 3});
  rich.properties["mat"] = PropertyValue(
      TensorData(TensorValues<std::int64_t>{{2, 2, 1}, std::vector<std::int64_t>{1, 2, 3, 4}}));
  return out;
}

void database_seeds(const fs::path& scratch) {
  int k = 0;
  for (const bool f64 : {false, true}) {
    const std::vector<Molecule> mols = molecules(f64);
    for (const CompressionType codec :
         {CompressionType::none(), CompressionType::lz4(), CompressionType::zstd(3)}) {
      const std::string tag = std::string(codec.name()) + (f64 ? "-f64" : "-f32");
      const fs::path path = scratch / (tag + ".cvl");
      auto db = storage::AtomDatabase::create_with_format(path.string(), codec);
      if (!db || !db->add_molecules(std::span<const Molecule>(mols)) || !db->flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
      }
      const Bytes file = read_file(path);
      seed("database_fuzz", tag, file);
      // Flat retrieval: the codec, the flag "the rest is a whole file", the file.
      seed("flat_retrieval_fuzz", tag, with_prefix({codec.tag(), 1}, file));
      // ... or damage to its own file of this codec: one patched byte, no header change.
      seed("flat_retrieval_fuzz", tag + "-patched",
           with_prefix({codec.tag(), 0, 1}, {0x10, 0x20, 0, 0, 0xFF, 0}));
      seed("header_fuzz", tag, with_prefix(le64(file.size()), file));
      for (const Molecule& m : mols) {
        seed("pickle_payload_fuzz", tag + "-" + std::to_string(k), encode_pickle_payload(m));
        const auto record = storage::serialize_molecule_soa(m, f64 ? 3 : 2);
        if (!record) continue;
        const std::string name = tag + "-" + std::to_string(k++);
        // Selectors: format 2 or 3 with the positions type the record has.
        seed("record_schema_fuzz", name, with_prefix({std::uint8_t(f64 ? 5 : 0)}, *record));
        seed("record_view_fuzz", name, with_prefix({std::uint8_t(f64 ? 2 : 0)}, *record));
        const auto stored = compress(*record, codec);
        // Selector: this codec with the hint as an index entry holds it (a u32).
        seed("decompress_fuzz", name,
             with_prefix(with_prefix({std::uint8_t(codec.tag() + 6)}, le64(record->size())),
                         *stored));
        const auto lock = storage::record_schema(*record, f64 ? 3 : 2, std::nullopt);
        if (lock) seed("schema_blob_fuzz", name, *storage::encode_schema_lock(*lock));
      }
    }
  }
  // A never-committed file and a committed empty one.
  const fs::path empty = scratch / "empty.cvl";
  auto db = storage::AtomDatabase::create_with_format(empty.string(), CompressionType::zstd(1));
  seed("database_fuzz", "never-committed", read_file(empty));
  if (db && db->flush()) seed("database_fuzz", "committed-empty", read_file(empty));
  const std::vector<storage::MoleculeIndex> entries = {
      {8192, 10, 20, 1}, {8202, 30, 30, 2}, {8232, 5, 90, 3}};
  seed("index_blob_fuzz", "empty", storage::encode_index({}));
  seed("index_blob_fuzz", "three", storage::encode_index(entries));
  seed("schema_blob_fuzz", "empty", *storage::encode_schema_lock(storage::SchemaLock{}));
  // Zstandard frames without a declared size, under large hints.
  seed("decompress_fuzz", "frame-without-size",
       with_prefix(with_prefix({std::uint8_t(2 + 3)}, le64(0xFFFFFFFF)),
                   {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x09, 0x00, 0x00, 0x41}));
  seed("decompress_fuzz", "frame-with-dictionary",
       with_prefix(with_prefix({std::uint8_t(2 + 3)}, le64(360000000000000000ULL)),
                   {0x28, 0xB5, 0x2F, 0xFD, 0x12, 0x02, 0x06, 0xCD}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <folder>\n");
    return 2;
  }
  g_root = argv[1];
  const fs::path scratch = g_root / ".scratch";
  fs::create_directories(scratch);
  database_seeds(scratch);
  fs::remove_all(scratch);
  return 0;
}
