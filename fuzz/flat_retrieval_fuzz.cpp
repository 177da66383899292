// Fuzz target: flat retrieval of crafted database files, mapped and unmapped.
//
// The input either is a whole database file, or (most inputs) describes damage to a small valid
// database of one of the three codecs: bytes patched anywhere (offsets counted from the end reach
// the index and schema blobs), one header field set to a chosen value with the slot's checksum
// made valid again, and the request's indices. Every read must fail with an error or decode
// within its buffers; the sanitizers report anything else.
//
// Input layout (little-endian):
//   u8 codec (mod 3) | u8 flags (bit 0: the rest is a whole file) |
//   u8 patch count k (mod 33) | k x (u32 offset, from the end when bit 31 is set | u8 value) |
//   u8 header field (mod 8; 0 and 7 leave the slot alone) | u64 value |
//   u8 x remaining: request indices (mod the database length + 2; none: every molecule)
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/compression.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/flat_batch.hpp"
#include "corvelin/storage/header.hpp"

namespace {

using corvelin::Bytes;
using corvelin::ByteSpan;
using corvelin::CompressionType;
using corvelin::Molecule;
using corvelin::PropertyValue;
namespace st = corvelin::storage;

// Molecules of 0 to 4 atoms with builtin fields and custom properties of every storage kind.
// The first lacks a name and a tensor, so requests that start with it are read in keyed mode.
std::vector<Molecule> sample_molecules() {
  std::vector<Molecule> out;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t n = i % 5;
    std::vector<corvelin::Vec3F32> positions(n, {float(i), 1.0f, -1.0f});
    Molecule m = *Molecule::create(std::move(positions), std::vector<std::uint8_t>(n, 6));
    m.energy = corvelin::FloatScalarData(-1.0 * double(i));
    m.forces = corvelin::Vec3Data(std::vector<corvelin::Vec3F32>(n, {0.5f, 0.0f, 0.25f}));
    m.cell = corvelin::Mat3Data(corvelin::Mat3F64{{{9, 0, 0}, {0, 9, 0}, {0, 0, 9}}});
    m.pbc = std::array<bool, 3>{true, false, true};
    m.atom_properties["q"] = PropertyValue(std::vector<double>(n, 0.5));
    m.properties["step"] = PropertyValue(std::int64_t(i));
    m.properties["grid"] = PropertyValue(std::vector<float>{1, 2, 3});
    if (i > 0) {
      m.name = "m" + std::to_string(i);
      m.properties["t"] = corvelin::TensorData(corvelin::TensorValues<std::int32_t>{{2}, {1, 2}});
      m.atom_properties["f"] = corvelin::TensorData(
          corvelin::TensorValues<float>{{n, 2}, std::vector<float>(2 * n, 1.5f)});
    }
    out.push_back(std::move(m));
  }
  return out;
}

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A clean committed file per codec, made once.
const std::vector<Bytes>& clean_files(const std::string& path) {
  static const std::vector<Bytes> files = [&] {
    std::vector<Bytes> out;
    const std::vector<Molecule> molecules = sample_molecules();
    for (const CompressionType codec :
         {CompressionType::none(), CompressionType::lz4(), CompressionType::zstd(3)}) {
      auto db = st::AtomDatabase::create_with_format(path, codec);
      if (!db || !db->add_molecules(molecules) || !db->flush()) std::abort();
      out.push_back(read_all(path));
    }
    return out;
  }();
  return files;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <class T>
  T take() {
    T value{};
    if (size_ - at_ >= sizeof(T)) {
      value = corvelin::load_le<T>(data_ + at_);
      at_ += sizeof(T);
    } else {
      at_ = size_;
    }
    return value;
  }
  ByteSpan rest() const { return {data_ + at_, size_ - at_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Sets header field `field` of the slot in force (slot 1 after one commit) to `value` and seals
// the slot again, so that the damage reaches the blobs and records behind it.
void damage_header(Bytes& file, std::uint8_t field, std::uint64_t value) {
  if (field == 0 || field == 7 || file.size() < 2 * st::kHeaderSlotSize) return;
  const ByteSpan slot(file.data() + st::kHeaderSlotSize, st::kHeaderSlotSize);
  auto header = st::decode_header_slot(slot, file.size());
  if (!header) return;
  std::uint64_t* fields[] = {&header->data_start, &header->num_molecules, &header->schema_offset,
                             &header->schema_len, &header->index_offset,  &header->index_len};
  *fields[field - 1] = value;
  const Bytes sealed = st::encode_header_slot(*header);
  std::copy(sealed.begin(), sealed.end(), file.begin() + st::kHeaderSlotSize);
}

}  // namespace

// The file every input is written to, one per process, removed when the process exits.
struct ScratchFile {
  std::string path = "/tmp/flat_retrieval_fuzz_" + std::to_string(getpid()) + ".cvl";
  ~ScratchFile() { std::remove(path.c_str()); }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  const std::string& path = scratch.path;
  const std::vector<Bytes>& clean = clean_files(path);
  Input in(data, size);
  const std::uint8_t codec = in.take<std::uint8_t>() % 3;
  const std::uint8_t flags = in.take<std::uint8_t>();
  Bytes file;
  if (flags & 1) {
    file.assign(in.rest().begin(), in.rest().end());
  } else {
    file = clean[codec];
    for (int k = in.take<std::uint8_t>() % 33; k > 0; --k) {
      const std::uint32_t where = in.take<std::uint32_t>();
      const std::uint8_t value = in.take<std::uint8_t>();
      const std::size_t offset = where & 0x7FFFFFFFu;
      if (offset >= file.size()) continue;
      file[(where >> 31) ? file.size() - 1 - offset : offset] = value;
    }
    const std::uint8_t field = in.take<std::uint8_t>() % 8;
    damage_header(file, field, in.take<std::uint64_t>());
  }
  write_all(path, file);
  for (const bool mmap : {true, false}) {
    auto db = st::AtomDatabase::open_with_options(path, mmap, false);
    if (!db) continue;
    std::vector<std::uint64_t> indices;
    if (!(flags & 1)) {
      for (const std::uint8_t b : in.rest()) indices.push_back(b % (db->len() + 2));
    }
    if (indices.empty()) {
      for (std::uint64_t i = 0; i < db->len() && i < 64; ++i) indices.push_back(i);
    }
    (void)st::read_flat_batch(*db, indices);
  }
  return 0;
}
