// Fuzz target: flat retrieval of crafted database files, mapped and unmapped.
//
// The input either is a whole database file, or (most inputs) describes damage to a small valid
// database of one of the three codecs: bytes patched anywhere (offsets counted from the end reach
// the index and schema blobs), one header field set to a chosen value with the slot's checksum
// made valid again, and the request's indices. The file is written to a scratch file in memory
// and opened twice, with a map (records and index read in place from a real map of the file) and
// without one (records and blobs read from the file), and the same request is read through both
// handles. Every read must fail with an error or decode within its buffers (the sanitizers report
// anything else), and the two reads must agree wherever the two roads are bound to (below).
//
// Input layout (little-endian):
//   u8 codec (mod 3) | u8 flags (bit 0: the rest is a whole file) |
//   u8 patch count k (mod 33) | k x (u32 offset, from the end when bit 31 is set | u8 value) |
//   u8 header field (mod 8; 0 and 7 leave the slot alone) | u64 value |
//   u8 x remaining: request indices, the first 64 of them (each mod the longer index's length
//   + 2; none: the first 64 molecules of the shorter index)
//
// Where the roads may differ. Both handles read one file, which does not change while they are
// open, and the map holds all of it; but:
//  - The mapped handle reads index entries in place, as many as the header counts; the other
//    decodes the index blob, whose own count may differ. A request may name an entry that only
//    one handle has, and fails on the other with "Index {} out of bounds".
//  - A handle whose map holds molecule 0 fetches each record from the map (an uncompressed one
//    as it decodes it, a compressed one decompressed before anything is sized), and refuses a
//    record outside the map ("Missing mmap bytes ..."), where the other road reads the file and
//    fails with an IO error (the map being the whole file). The other road fetches and
//    decompresses every record and fails at the first failure before decoding any, so its
//    decompression failure at a late position comes before a decode failure at an earlier
//    one, which the mapped road meets first.
// Both roads check index atom counts against each record's own length. So, when both handles
// open:
//  (1) when both reads succeed, the batches are equal: positions type and bytes, atom counts,
//      total atoms, atomic numbers, schema, and every column's fixed bytes (zero_bytes counting
//      as that many zero bytes), strings and tensors;
//  (2) when both handles find the same entry, or none, at every requested index, both reads
//      succeed or both fail: they fetch the same bytes and decode them alike;
//  (3) when moreover every requested record lies inside the file and decompresses, both fail
//      with the same error text: no fetch fails, both check the same lengths, and so both meet
//      the same first failure.
// And on each handle, the read that copies records repeating the first record's layout without
// a parse gives the same batch, or the same error, as the read that parses every record.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/compression.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/database.hpp"
#include "corvelin/storage/flat_batch.hpp"
#include "corvelin/storage/header.hpp"
#include "fuzz_support.hpp"

namespace {

using corvelin::Bytes;
using corvelin::ByteSpan;
using corvelin::CompressionType;
using corvelin::Molecule;
using corvelin::PropertyValue;
namespace fz = corvelin::fuzz;
namespace st = corvelin::storage;

using FlatResult = corvelin::Result<std::optional<st::FlatBatch>>;

// A read costs in proportion to its positions, and a few dozen reach every check (duplicates,
// failures at any position, both decoding modes) as well as thousands do.
constexpr std::size_t kMaxRequest = 64;

// Atoms of the last sample molecule: a request that holds it five times makes more output than
// the reads here decode on the calling thread (kReadOptions), so it reaches the decode on the
// pool; a much larger one would make every request that holds it costly.
constexpr std::size_t kLargeAtoms = 480;

// The reads here hand their molecules to the pool from 64 KiB of output on (a quarter of what
// flat reads do by default), so that short requests of small molecules reach the parallel decode.
constexpr st::FlatReadOptions kReadOptions = {.parallel_from_bytes = 64 * 1024};

// Molecules with builtin fields and custom properties of every storage kind: six of 0 to 4
// atoms, then one of kLargeAtoms. The first lacks a name and a tensor, so requests that start
// with it are read in keyed mode.
std::vector<Molecule> sample_molecules() {
  std::vector<Molecule> out;
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t n = i < 6 ? i % 5 : kLargeAtoms;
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

// A clean committed file per codec, made once at `path`.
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

// `clean` with the patches and the header damage the input describes.
Bytes damaged(const Bytes& clean, fz::InputReader& in) {
  Bytes file = clean;
  for (int k = in.u8() % 33; k > 0; --k) {
    const std::uint32_t where = in.u32();
    const std::uint8_t value = in.u8();
    const std::size_t offset = where & 0x7FFFFFFFu;
    if (offset >= file.size()) continue;
    file[(where >> 31) ? file.size() - 1 - offset : offset] = value;
  }
  const std::uint8_t field = in.u8() % 8;
  damage_header(file, field, in.u64());
  return file;
}

// The request of `bytes` (the first kMaxRequest) against the handles that opened: indices past
// the longer index are asked for too; with no bytes, the molecules both indexes have.
std::vector<std::uint64_t> request(ByteSpan bytes, const corvelin::Result<st::AtomDatabase>& a,
                                   const corvelin::Result<st::AtomDatabase>& b) {
  std::optional<std::uint64_t> shorter;
  std::uint64_t longer = 0;
  for (const auto* db : {&a, &b}) {
    if (!*db) continue;
    shorter = std::min((*db)->len(), shorter.value_or((*db)->len()));
    longer = std::max((*db)->len(), longer);
  }
  std::vector<std::uint64_t> indices;
  for (const std::uint8_t byte : bytes.first(std::min(bytes.size(), kMaxRequest))) {
    indices.push_back(byte % (longer + 2));
  }
  if (indices.empty()) {
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(shorter.value_or(0), kMaxRequest); ++i) {
      indices.push_back(i);
    }
  }
  return indices;
}

bool same_bytes(const st::FlatBuffer& a, const st::FlatBuffer& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Whether two fixed-size outputs hold the same bytes, zero_bytes counting as that many zeros.
bool same_fixed(const st::FlatColumn& a, const st::FlatColumn& b) {
  if (a.fixed.size() + a.zero_bytes != b.fixed.size() + b.zero_bytes) return false;
  if (a.zero_bytes == 0 && b.zero_bytes == 0) return same_bytes(a.fixed, b.fixed);
  const st::FlatBuffer& allocated = a.zero_bytes == 0 ? a.fixed : b.fixed;
  return std::all_of(allocated.data(), allocated.data() + allocated.size(),
                     [](std::uint8_t v) { return v == 0; });
}

// Property (1): two successful reads of one request give the same batch.
void check_same_batch(const st::FlatBatch& a, const st::FlatBatch& b) {
  fz::check(a.positions_type == b.positions_type, "both reads give the same positions type");
  fz::check(a.n_atoms == b.n_atoms && a.total_atoms == b.total_atoms,
            "both reads give the same atom counts");
  fz::check(same_bytes(a.positions, b.positions), "both reads give the same positions");
  fz::check(same_bytes(a.atomic_numbers, b.atomic_numbers),
            "both reads give the same atomic numbers");
  fz::check(a.schema == b.schema && a.columns.size() == b.columns.size(),
            "both reads give the same schema");
  for (std::size_t j = 0; j < a.columns.size(); ++j) {
    fz::check(same_fixed(a.columns[j], b.columns[j]), "both reads give the same fixed bytes");
    fz::check(a.columns[j].strings == b.columns[j].strings, "both reads give the same strings");
    fz::check(a.columns[j].tensors == b.columns[j].tensors, "both reads give the same tensors");
  }
}

// Whether both handles find the same entry, or none, at every requested index.
bool same_entries(const st::AtomDatabase& a, const st::AtomDatabase& b,
                  std::span<const std::uint64_t> indices) {
  return std::all_of(indices.begin(), indices.end(),
                     [&](std::uint64_t i) { return a.entry(i) == b.entry(i); });
}

// Whether every requested record that `db` finds lies inside `file` and decompresses: then no
// fetch fails on either road.
bool fetches_agree(ByteSpan file, const st::AtomDatabase& db,
                   std::span<const std::uint64_t> indices) {
  std::vector<std::uint64_t> distinct(indices.begin(), indices.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (const std::uint64_t i : distinct) {
    const std::optional<st::MoleculeIndex> e = db.entry(i);
    if (!e) continue;
    if (e->offset > file.size() || e->compressed_size > file.size() - e->offset) return false;
    const ByteSpan stored = file.subspan(e->offset, e->compressed_size);
    if (!corvelin::decompress(stored, db.compression(), e->uncompressed_size)) return false;
  }
  return true;
}

// The read of `indices` on `db`; with `check_shortcut`, checked against the read that parses
// every record (the decode is the same on either road, so one handle is enough).
FlatResult read_checked(const st::AtomDatabase& db, std::span<const std::uint64_t> indices,
                        bool check_shortcut) {
  FlatResult fast = st::read_flat_batch(db, indices, kReadOptions);
  if (!check_shortcut) return fast;
  st::FlatReadOptions parse_all = kReadOptions;
  parse_all.repeat_first_layout = false;
  const FlatResult parsed = st::read_flat_batch(db, indices, parse_all);
  fz::check(fast.has_value() == parsed.has_value(),
            "the layout shortcut succeeds exactly when the parse does");
  if (fast && parsed) {
    fz::check(fast->has_value() == parsed->has_value(), "both see the same empty request");
    if (fast->has_value()) check_same_batch(**fast, **parsed);
  } else if (!fast && !parsed) {
    fz::check(fast.error().to_string() == parsed.error().to_string(),
              "the layout shortcut fails with the parse's error");
  }
  return fast;
}

// Properties (1) to (3) for the reads `m` (mapped handle `mapped`) and `u` of one request.
void check_roads_agree(ByteSpan file, const st::AtomDatabase& mapped,
                       const st::AtomDatabase& unmapped, std::span<const std::uint64_t> indices,
                       const FlatResult& m, const FlatResult& u) {
  if (m && u) {
    fz::check(m->has_value() == u->has_value(), "both roads see the same empty request");
    if (m->has_value()) check_same_batch(**m, **u);
    return;
  }
  if (!same_entries(mapped, unmapped, indices)) return;
  if (m.has_value() != u.has_value()) {
    std::fprintf(stderr, "the %s road failed: %s\n", m ? "unmapped" : "mapped",
                 (m ? u : m).error().to_string().c_str());
  }
  fz::check(m.has_value() == u.has_value(), "both roads succeed or both fail");
  if (!fetches_agree(file, unmapped, indices)) return;
  const std::string m_text = m.error().to_string();
  const std::string u_text = u.error().to_string();
  if (m_text != u_text) {
    std::fprintf(stderr, "mapped: %s\nunmapped: %s\n", m_text.c_str(), u_text.c_str());
  }
  fz::check(m_text == u_text, "both roads fail with the same error");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One pool thread keeps runs repeatable and spares every decode a hand-off to other threads;
  // set RAYON_NUM_THREADS to fuzz the parallel decode on several.
  setenv("RAYON_NUM_THREADS", "1", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fz::ScratchFile scratch("flat_retrieval_fuzz");
  const std::string& path = scratch.path();
  const std::vector<Bytes>& clean = clean_files(path);
  fz::InputReader in(data, size);
  const std::uint8_t codec = in.u8() % 3;
  const bool whole = (in.u8() & 1) != 0;
  const Bytes file = whole ? Bytes(in.rest().begin(), in.rest().end()) : damaged(clean[codec], in);
  write_all(path, file);

  const auto mapped = st::AtomDatabase::open_with_options(path, true, false);
  const auto unmapped = st::AtomDatabase::open_with_options(path, false, false);
  const std::vector<std::uint64_t> indices =
      request(whole ? ByteSpan() : in.rest(), mapped, unmapped);
  std::optional<FlatResult> from_map;
  std::optional<FlatResult> from_file;
  if (mapped) from_map = read_checked(*mapped, indices, /*check_shortcut=*/true);
  if (unmapped) from_file = read_checked(*unmapped, indices, /*check_shortcut=*/!mapped);
  if (from_map && from_file) {
    check_roads_agree(file, *mapped, *unmapped, indices, *from_map, *from_file);
  }
  return 0;
}
