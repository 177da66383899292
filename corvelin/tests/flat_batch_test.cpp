// Flat retrieval: requests decoded into concatenated buffers on both roads and every codec,
// both decoding modes, and crafted files (index counts, locks, records) that must fail with
// their messages without reading or writing outside any buffer. The sanitizer build runs this
// with bounds checking.
#include "corvelin/storage/flat_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/header.hpp"
#include "corvelin/storage/record_read.hpp"
#include "corvelin/storage/soa.hpp"
#include "support/byte_fixtures.hpp"
#include "support/database_files.hpp"
#include "support/molecules.hpp"
#include "support/record_fixtures.hpp"
#include "support/temp_dir.hpp"

// A damaged file may describe outputs too large for memory; the reader must refuse them with
// an error instead of aborting, so the sanitizer's allocator answers such requests with null as
// the system allocator does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace corvelin::storage {
namespace {

using test::invalid;
using test::le;
using test::RecordBuilder;
using test::tensor_payload;
using testing::read_file_bytes;
using testing::sample_molecule;
using testing::sample_molecule_f64;
using testing::TempDir;
using testing::write_file_bytes;

const CompressionType kCodecs[] = {CompressionType::none(), CompressionType::lz4(),
                                   CompressionType::zstd(3)};

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The stored payload of section (kind, key) of a molecule, or nothing when it has none.
std::optional<Bytes> payload_of(const Molecule& m, SectionKind kind, const std::string& key) {
  if (kind == kKindBuiltin) return test::builtin_payload(m, key);
  const PropertyMap& map = kind == kKindAtomProperty ? m.atom_properties : m.properties;
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return test::property_payload(it->second);
}

// Checks every buffer of `batch` against the molecules of the request: positions, atomic
// numbers and every schema section concatenated in request order, absent sections as zero
// rows (fixed), absent entries (text, tensors).
void expect_batch(const FlatBatch& batch, const std::vector<const Molecule*>& request) {
  ASSERT_EQ(batch.n_atoms.size(), request.size());
  Bytes positions, numbers;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < request.size(); ++i) {
    const Molecule& m = *request[i];
    EXPECT_EQ(batch.n_atoms[i], m.n_atoms());
    total += m.n_atoms();
    std::visit([&](const auto& p) { append(positions, test::le_of(p)); }, m.positions);
    append(numbers, m.atomic_numbers);
  }
  EXPECT_EQ(batch.total_atoms, total);
  EXPECT_EQ(Bytes(batch.positions.data(), batch.positions.data() + batch.positions.size()),
            positions);
  EXPECT_EQ(Bytes(batch.atomic_numbers.data(), batch.atomic_numbers.data() + total), numbers);
  ASSERT_EQ(batch.columns.size(), batch.schema.size());
  for (std::size_t j = 0; j < batch.schema.size(); ++j) {
    const SectionSchema& s = batch.schema[j];
    const FlatColumn& column = batch.columns[j];
    SCOPED_TRACE(s.key);
    Bytes fixed;
    for (std::size_t i = 0; i < request.size(); ++i) {
      const std::optional<Bytes> payload = payload_of(*request[i], s.kind, s.key);
      if (is_tensor_tag(s.type_tag)) {
        EXPECT_EQ(column.tensors[i], payload);
      } else if (s.type_tag == kTagString) {
        EXPECT_EQ(column.strings[i].has_value(), payload.has_value());
        if (payload) {
          EXPECT_EQ(Bytes(column.strings[i]->begin(), column.strings[i]->end()), *payload);
        }
      } else if (s.slot_bytes != 0) {
        const std::size_t unit = s.per_atom ? s.elem_bytes * request[i]->n_atoms() : s.slot_bytes;
        append(fixed, payload ? *payload : Bytes(unit, 0));
      }
    }
    EXPECT_EQ(Bytes(column.fixed.data(), column.fixed.data() + column.fixed.size()), fixed);
  }
}

// Molecules of 0 to 6 atoms with every kind of section the flat path stores.
std::vector<Molecule> rich_molecules(std::size_t count, bool f64 = false) {
  std::vector<Molecule> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = i % 7;
    Molecule m = f64 ? sample_molecule_f64(i + 1, n) : sample_molecule(i + 1, n);
    m.pbc = std::array<bool, 3>{true, i % 2 == 0, false};
    std::vector<double> spin(n, 0.5 * double(i));
    m.atom_properties["spin"] = PropertyValue(spin);
    m.atom_properties["feat"] =
        TensorData(TensorValues<float>{{n, 2}, std::vector<float>(2 * n, float(i))});
    m.properties["step"] = PropertyValue(std::int64_t(i));
    m.properties["label"] = PropertyValue("m" + std::to_string(i));
    m.properties["grid"] = PropertyValue(std::vector<double>{1.0 * i, 2.0, 3.0, 4.0});
    m.properties["mat"] =
        TensorData(TensorValues<std::int64_t>{{2, 3}, {1, 2, 3, 4, 5, std::int64_t(i)}});
    out.push_back(std::move(m));
  }
  return out;
}

std::string committed(const TempDir& dir, const std::string& name, const std::vector<Molecule>& ms,
                      CompressionType codec) {
  const std::string path = dir.file(name);
  testing::make_committed(path, ms, codec);
  return path;
}

AtomDatabase open(const std::string& path, bool mmap) {
  auto db = AtomDatabase::open_with_options(path, mmap, false);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

Result<std::optional<FlatBatch>> read(const std::string& path, bool mmap,
                                      const std::vector<std::uint64_t>& indices) {
  return read_flat_batch(open(path, mmap), indices);
}

TEST(FlatBatchTest, EveryCodecAndRoadDecodesTheRequestInOrder) {
  TempDir dir;
  const auto molecules = rich_molecules(300);
  // A small request decodes on the calling thread, a large one on the pool.
  std::vector<std::uint64_t> large(2400);
  std::iota(large.begin(), large.end(), 0);
  std::transform(large.begin(), large.end(), large.begin(),
                 [](std::uint64_t i) { return (i * 37) % 300; });
  const std::vector<std::vector<std::uint64_t>> requests = {{5, 0, 5, 7, 2}, {0}, {7, 14}, large};
  for (const CompressionType codec : kCodecs) {
    const std::string path = committed(dir, std::string(codec.name()), molecules, codec);
    for (const bool mmap : {true, false}) {
      for (const auto& indices : requests) {
        SCOPED_TRACE(std::string(codec.name()) + (mmap ? " mapped " : " unmapped ") +
                     std::to_string(indices.size()));
        auto got = read(path, mmap, indices);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->positions_type, kTagVec3F32);
        std::vector<const Molecule*> request;
        for (std::uint64_t i : indices) request.push_back(&molecules[i]);
        expect_batch(**got, request);
        // Ordered mode: the sections come in the first record's order.
        std::vector<std::string> keys;
        for (const SectionSchema& s : (*got)->schema) keys.push_back(s.key);
        EXPECT_EQ(keys, (std::vector<std::string>{"cell", "energy", "forces", "name", "pbc", "feat",
                                                  "spin", "grid", "label", "mat", "step", "tag"}));
      }
    }
  }
}

TEST(FlatBatchTest, DoublePrecisionPositionsAndEmptyRequests) {
  TempDir dir;
  const auto molecules = rich_molecules(9, /*f64=*/true);
  const std::string path = committed(dir, "f64", molecules, CompressionType::lz4());
  for (const bool mmap : {true, false}) {
    auto got = read(path, mmap, {8, 1, 0, 3});
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ((*got)->positions_type, kTagVec3F64);
    EXPECT_EQ((*got)->positions.size(), 24 * (*got)->total_atoms);
    expect_batch(**got, {&molecules[8], &molecules[1], &molecules[0], &molecules[3]});
    // Only molecules of no atoms: every per-atom buffer is empty.
    auto empty_atoms = read(path, mmap, {0, 7, 0});
    ASSERT_TRUE(empty_atoms);
    EXPECT_EQ((*empty_atoms)->total_atoms, 0u);
    EXPECT_TRUE((*empty_atoms)->positions.empty());
    EXPECT_EQ((*read(path, mmap, {})), std::nullopt);
  }
}

TEST(FlatBatchTest, IndexBoundsComeFirst) {
  TempDir dir;
  const std::string path = committed(dir, "db", rich_molecules(5), CompressionType::none());
  for (const bool mmap : {true, false}) {
    EXPECT_EQ(invalid(read(path, mmap, {0, 7, 9, 5})), "Index 7 out of bounds");
    EXPECT_EQ(invalid(read(path, mmap, {5})), "Index 5 out of bounds");
  }
}

// A database of raw records with the given index atom counts, stored under `schema` (which
// the engine takes as given), committed.
std::string raw_database(const TempDir& dir, const std::string& name,
                         const std::vector<Bytes>& records,
                         const std::vector<std::uint32_t>& counts, const DatabaseSchema& schema,
                         CompressionType codec = CompressionType::none()) {
  const std::string path = dir.file(name);
  auto db = AtomDatabase::create_with_format(path, codec);
  std::vector<BorrowedRecord> borrowed;
  for (std::size_t i = 0; i < records.size(); ++i) borrowed.push_back({records[i], counts[i]});
  EXPECT_TRUE(db->add_raw_soa_records_with_schema(borrowed, schema));
  EXPECT_TRUE(db->flush());
  return path;
}

DatabaseSchema schema_of(const Bytes& record) {
  return schema_lock_to_database_schema(record_schema(record, 2, kTagVec3F32).value());
}

// Two atoms with energy and an atom-scope f32 array "q", as add_molecules would write them.
RecordBuilder base_record() {
  RecordBuilder b = RecordBuilder::f32_atoms(2);
  b.section(0, "energy", kTagF64, le(1.5));
  b.section(1, "q", kTagF32Array, le<float>({1, 2}));
  return b;
}

TEST(FlatBatchTest, OrderedModeRefusesRecordsThatLeaveTheFirstRecordsLayout) {
  TempDir dir;
  const Bytes first = base_record().build();
  struct Case {
    const char* name;
    Bytes second;
    const char* message;
  };
  const Case cases[] = {
      {"one section more", base_record().section(2, "x", kTagF64, le(1.0)).build(),
       "SOA schema mismatch for molecule 2: expected 2 sections, got 3"},
      {"another order",
       RecordBuilder::f32_atoms(2)
           .section(1, "q", kTagF32Array, le<float>({1, 2}))
           .section(0, "energy", kTagF64, le(1.5))
           .build(),
       "SOA schema order mismatch at molecule 2 for section 'q'"},
      {"another type tag",
       RecordBuilder::f32_atoms(2)
           .section(0, "energy", kTagF32, le(1.5f))
           .section(1, "q", kTagF32Array, le<float>({1, 2}))
           .build(),
       "SOA schema mismatch at molecule 2 for section 'energy'"},
      {"per-atom payload of another count",
       RecordBuilder::f32_atoms(2)
           .section(0, "energy", kTagF64, le(1.5))
           .section(1, "q", kTagF32Array, le<float>({1, 2, 3}))
           .build(),
       "Section 'q' has invalid payload length 12 (expected 8)"},
      {"atom count other than the index's", RecordBuilder::f32_atoms(3).build(),
       "Atom count mismatch for molecule 2: index has 2, record has 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = raw_database(dir, c.name, {first, c.second}, {2, 2}, schema_of(first));
    for (const bool mmap : {true, false}) {
      EXPECT_EQ(invalid(read(path, mmap, {0, 0, 1, 1})), c.message);
      EXPECT_TRUE(read(path, mmap, {0, 0}).has_value());
    }
  }
}

// Whether two batches hold the same values.
void expect_same_batch(const FlatBatch& a, const FlatBatch& b) {
  const auto bytes = [](const FlatBuffer& f) { return Bytes(f.data(), f.data() + f.size()); };
  EXPECT_EQ(a.n_atoms, b.n_atoms);
  EXPECT_EQ(bytes(a.positions), bytes(b.positions));
  EXPECT_EQ(bytes(a.atomic_numbers), bytes(b.atomic_numbers));
  EXPECT_EQ(a.schema, b.schema);
  ASSERT_EQ(a.columns.size(), b.columns.size());
  for (std::size_t j = 0; j < a.columns.size(); ++j) {
    EXPECT_EQ(bytes(a.columns[j].fixed), bytes(b.columns[j].fixed));
    EXPECT_EQ(a.columns[j].strings, b.columns[j].strings);
    EXPECT_EQ(a.columns[j].tensors, b.columns[j].tensors);
  }
}

// Records that repeat the first record's non-payload bytes are copied without a parse; every
// other record is parsed. Either way the results and errors are the parse's.
TEST(FlatBatchTest, RecordsRepeatingTheFirstLayoutDecodeAsTheParseDoes) {
  TempDir dir;
  const auto record = [](double energy, const char* name, std::uint32_t rows, std::uint8_t tag) {
    return RecordBuilder::f32_atoms(2)
        .section(0, "energy", tag, le(energy))
        .section(0, "name", kTagString, test::text(name))
        .section(1, "q", kTagF32Array, le<float>({float(energy), 2}))
        .section(2, "t", kTagTensorF32, tensor_payload({rows, 1}, le<float>({1, 2})))
        .build();
  };
  const Bytes first = record(1.5, "ab", 2, kTagF64);
  Bytes longer = record(2.5, "cd", 2, kTagF64);
  longer.push_back(0);  // bytes after the last section: parsed, and accepted
  Bytes other_key = record(2.5, "cd", 2, kTagF64);
  other_key[other_key.size() - 39] = 'r';  // "q" becomes "r": same length
  struct Case {
    const char* name;
    Bytes second;
    std::uint32_t count;  // the index's atom count of the second record
    const char* message;  // null: the read succeeds
  };
  const Case cases[] = {
      {"other payloads", record(-3.0, "xy", 2, kTagF64), 2, nullptr},
      {"bytes after the sections", longer, 2, nullptr},
      {"text that is not UTF-8", record(2.5, "\xff\xfe", 2, kTagF64), 2,
       "Invalid UTF-8 in section 'name'"},
      {"a tensor head its values do not fill", record(2.5, "cd", 3, kTagF64), 2,
       "Tensor shape [3, 1] expects 3 values, got 2"},
      {"an index count of another value", record(2.5, "cd", 2, kTagF64), 1,
       "Atom count mismatch for molecule 2: index has 1, record has 2"},
      {"a key byte", other_key, 2, "SOA schema order mismatch at molecule 2 for section 'r'"},
      {"a type tag of the same length", record(2.5, "cd", 2, kTagI64), 2,
       "SOA schema mismatch at molecule 2 for section 'energy'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const CompressionType codec : {CompressionType::none(), CompressionType::zstd(1)}) {
      const std::string path =
          raw_database(dir, std::string(c.name) + std::string(codec.name()), {first, c.second},
                       {2, c.count}, schema_of(first), codec);
      for (const bool mmap : {true, false}) {
        const AtomDatabase db = open(path, mmap);
        const std::vector<std::uint64_t> indices = {0, 0, 1, 0};
        const auto fast = read_flat_batch(db, indices);
        const auto parsed = read_flat_batch(db, indices, {.repeat_first_layout = false});
        ASSERT_EQ(invalid(fast), invalid(parsed));
        if (fast) expect_same_batch(**fast, **parsed);
        EXPECT_EQ(invalid(fast), c.message ? c.message : "<ok>");
      }
    }
  }
}

TEST(FlatBatchTest, MoleculeScopeArraysMustKeepTheFirstRecordsLength) {
  TempDir dir;
  const auto record = [](std::uint32_t n_atoms, std::initializer_list<double> grid) {
    return RecordBuilder::f32_atoms(n_atoms)
        .section(0, "energy", kTagF64, le(1.5))
        .section(2, "grid", kTagF64Array, le<double>(grid))
        .build();
  };
  const Bytes three = record(3, {1, 2, 3});
  const std::string path =
      raw_database(dir, "db", {three, record(4, {1, 2})}, {3, 4}, schema_of(three));
  EXPECT_EQ(invalid(read(path, true, {0, 1})),
            "Section 'grid' has invalid payload length 16 (expected 24)");
}

TEST(FlatBatchTest, KeyedModeFollowsTheLockWhenTheFirstMoleculeLacksASection) {
  TempDir dir;
  std::vector<Molecule> ms = rich_molecules(6);
  ms[0].name.reset();
  ms[0].energy.reset();
  ms[0].atom_properties.erase("feat");
  ms[3].properties.erase("label");
  const std::string path = committed(dir, "db", ms, CompressionType::zstd(1));
  for (const bool mmap : {true, false}) {
    auto got = read(path, mmap, {0, 3, 5, 0});
    ASSERT_TRUE(got) << got.error().to_string();
    // Lock order: by kind, then key bytes.
    std::vector<std::string> keys;
    for (const SectionSchema& s : (*got)->schema) keys.push_back(s.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cell", "energy", "forces", "name", "pbc", "feat",
                                              "spin", "grid", "label", "mat", "step", "tag"}));
    expect_batch(**got, {&ms[0], &ms[3], &ms[5], &ms[0]});
  }
}

TEST(FlatBatchTest, KeyedModeRefusesSectionsTheLockDoesNotHold) {
  TempDir dir;
  const Bytes first = RecordBuilder::f32_atoms(1).build();  // lacks energy: keyed mode
  const Bytes second = base_record().build();
  const DatabaseSchema lock = schema_of(second);
  const Bytes third = base_record().section(2, "extra", kTagI64, le(std::int64_t{3})).build();
  const std::string path = raw_database(dir, "db", {first, second, third}, {1, 2, 2}, lock);
  EXPECT_TRUE(read(path, true, {0, 1}).has_value());
  EXPECT_EQ(invalid(read(path, true, {0, 1, 2})), "Unexpected SOA section 'extra' in molecule 2");
}

TEST(FlatBatchTest, RecordsInColumnOrderReadFlatOnlyAmongThemselves) {
  // Batch ingestion writes custom sections in the caller's column order; add_molecules sorts
  // them by key. Ordered mode takes the first record's order and refuses the other.
  TempDir dir;
  const auto record = [](std::string_view first, std::string_view second) {
    return RecordBuilder::f32_atoms(2)
        .section(0, "energy", kTagF64, le(1.5))
        .section(kKindAtomProperty, first, kTagF64Array, le<double>({1, 2}))
        .section(kKindAtomProperty, second, kTagF64Array, le<double>({3, 4}))
        .build();
  };
  const Bytes sorted = record("a", "b");
  const Bytes column_order = record("b", "a");
  const std::string path =
      raw_database(dir, "db", {sorted, column_order, column_order}, {2, 2, 2}, schema_of(sorted));
  EXPECT_EQ(invalid(read(path, true, {0, 1})),
            "SOA schema order mismatch at molecule 1 for section 'b'");
  EXPECT_EQ(invalid(read(path, false, {1, 0})),
            "SOA schema order mismatch at molecule 1 for section 'a'");
  auto same_order = read(path, true, {2, 1});
  ASSERT_TRUE(same_order) << same_order.error().to_string();
  EXPECT_EQ((*same_order)->schema.back().key, "a");
}

TEST(FlatBatchTest, TheLowestFailingPositionIsReported) {
  TempDir dir;
  const Bytes good = base_record().build();
  const Bytes bad_tag = RecordBuilder::f32_atoms(2)
                            .section(0, "energy", kTagI64, le(std::int64_t{1}))
                            .section(1, "q", kTagF32Array, le<float>({1, 2}))
                            .build();
  const Bytes truncated(good.begin(), good.end() - 3);
  const Bytes too_short(good.begin(), good.begin() + 20);  // cannot hold its 2 atoms
  const std::string path =
      raw_database(dir, "db", {good, bad_tag, truncated, too_short}, {2, 2, 2, 2}, schema_of(good));
  // Large enough for the pool; the failures sit at positions 700, 3001, 3500 and 3900 (a record
  // that cannot hold its count is refused before the decode, which then runs with writes off).
  std::vector<std::uint64_t> indices(8000, 0);
  indices[3900] = 3;
  indices[3500] = 1;
  indices[3001] = 2;
  indices[700] = 2;
  for (const bool mmap : {true, false}) {
    EXPECT_EQ(invalid(read(path, mmap, indices)), "SOA section payload truncated");
    indices[700] = 0;
    EXPECT_EQ(invalid(read(path, mmap, indices)), "SOA section payload truncated");
    indices[3001] = 0;
    EXPECT_EQ(invalid(read(path, mmap, indices)),
              "SOA schema mismatch at molecule 3500 for section 'energy'");
    indices[3500] = 0;
    EXPECT_EQ(invalid(read(path, mmap, indices)), "SOA positions truncated");
    indices[700] = 2;
    indices[3001] = 2;
    indices[3500] = 1;
  }
}

// A compressed mapped request decompresses each distinct record once before sizing and keeps
// at most RecordBatch::kKeepAhead bytes of them; later ones are measured, then
// decompressed again by their decodes, and a kept record is freed after the last molecule that
// holds it. Either way the results and the errors are those of the uncompressed file, on the
// pool and on the calling thread.
TEST(FlatBatchTest, CompressedRecordsBeyondWhatIsKeptAheadDecodeAsStoredPlain) {
  TempDir dir;
  constexpr std::uint32_t kAtoms = 100000;  // 1.3 MB a record: 13 of them pass kKeepAhead
  std::vector<Bytes> records;
  for (int i = 0; i < 16; ++i) {
    records.push_back(
        RecordBuilder::f32_atoms(kAtoms).section(0, "energy", kTagF64, le(i + 0.5)).build());
  }
  records.push_back(  // 16: refused as a schema mismatch
      RecordBuilder::f32_atoms(kAtoms).section(0, "energy", kTagI64, le(std::int64_t{1})).build());
  const DatabaseSchema schema = schema_of(records[0]);
  ASSERT_GT(13 * records[0].size(), RecordBatch::kKeepAhead);
  const std::vector<std::uint32_t> counts(records.size(), kAtoms);
  std::vector<std::uint64_t> good = {5, 5};
  for (std::uint64_t i = 0; i < 16; ++i) good.push_back(15 - i);
  good.insert(good.end(), {5, 0, 15, 5, 3});
  std::vector<std::uint64_t> bad = good;
  bad[19] = 16;
  bad.push_back(16);
  const std::string plain = raw_database(dir, "plain", records, counts, schema);
  const AtomDatabase plain_db = open(plain, true);
  const auto want = read_flat_batch(plain_db, good);
  ASSERT_TRUE(want) << want.error().to_string();
  ASSERT_EQ(invalid(read_flat_batch(plain_db, bad)),
            "SOA schema mismatch at molecule 19 for section 'energy'");
  for (const CompressionType codec : {CompressionType::lz4(), CompressionType::zstd(1)}) {
    const std::string path =
        raw_database(dir, std::string(codec.name()), records, counts, schema, codec);
    const AtomDatabase db = open(path, true);
    for (const std::uint64_t parallel_from : {std::uint64_t{0}, UINT64_MAX}) {
      SCOPED_TRACE(std::string(codec.name()) + (parallel_from ? " calling thread" : " pool"));
      const FlatReadOptions options = {.parallel_from_bytes = parallel_from};
      const auto got = read_flat_batch(db, good, options);
      ASSERT_TRUE(got) << got.error().to_string();
      expect_same_batch(**got, **want);
      EXPECT_EQ(invalid(read_flat_batch(db, bad, options)),
                invalid(read_flat_batch(plain_db, bad)));
    }
  }
}

// Rewrites index entry i of the committed file at `path` through `edit`.
template <class Edit>
void edit_entry(const std::string& path, std::uint64_t i, Edit edit) {
  MoleculeIndex e = open(path, false).entry(i).value();
  edit(e);
  std::optional<Header> live;
  for (const unsigned slot : {0u, 1u}) {
    const std::optional<Header> h = testing::read_slot(path, slot);
    if (h && (!live || h->generation > live->generation)) live = h;
  }
  Bytes file = read_file_bytes(path);
  std::uint8_t* p = file.data() + live->index_offset + kIndexCountSize + kIndexEntrySize * i;
  store_le<std::uint64_t>(p, e.offset);
  store_le<std::uint32_t>(p + 8, e.compressed_size);
  store_le<std::uint32_t>(p + 12, e.uncompressed_size);
  store_le<std::uint32_t>(p + 16, e.num_atoms);
  write_file_bytes(path, file);
}

TEST(FlatBatchTest, AnIndexCountItsRecordCannotHoldAllocatesNothingAndFailsAsItsDecode) {
  // Four billion atoms ten thousand times over would ask for hundreds of terabytes: the count
  // sizes nothing, and the record's own count is what the request reports.
  TempDir dir;
  const Bytes record = base_record().build();  // 2 atoms
  std::vector<std::uint64_t> many(10000, 1);
  many[0] = 0;
  const std::string message =
      "Atom count mismatch for molecule 1: index has 4000000000, record has 2";
  for (const CompressionType codec : kCodecs) {
    SCOPED_TRACE(codec.name());
    const std::string path = raw_database(dir, std::string(codec.name()), {record, record},
                                          {2, 4000000000u}, schema_of(record), codec);
    for (const bool mmap : {true, false}) {
      EXPECT_EQ(invalid(read(path, mmap, {0, 1})), message);
      EXPECT_EQ(invalid(read(path, mmap, many)), message);
    }
  }
}

TEST(FlatBatchTest, ARecordTooShortForItsCountFailsAsItsDecodeAfterEarlierPositions) {
  TempDir dir;
  // 2 atoms: 4 + 24 + 2 + 2 bytes before the sections. The sections cover every kind of
  // store, which an earlier position runs through with writes off.
  const auto good = [] {
    return base_record()
        .section(2, "label", kTagString, test::text("hi"))
        .section(2, "t", kTagTensorI32, tensor_payload({2}, le<std::int32_t>({1, 2})));
  };
  const Bytes extra = good().section(2, "x", kTagF64, le(1.0)).build();
  const Bytes bare = RecordBuilder::f32_atoms(2).build();  // lacks the lock's sections: keyed
  struct Cut {
    std::size_t len;
    const char* message;
  };
  const Cut cuts[] = {{27, "SOA positions truncated"},
                      {29, "SOA atomic_numbers truncated"},
                      {31, "SOA n_sections truncated"}};
  for (const CompressionType codec : kCodecs) {
    for (const Cut& cut : cuts) {
      const std::string name = std::string(codec.name()) + std::to_string(cut.len);
      SCOPED_TRACE(name);
      const Bytes record = good().build();
      const Bytes cut_record(record.begin(), record.begin() + cut.len);
      const std::string path = raw_database(dir, name, {record, cut_record, extra, bare},
                                            {2, 2, 2, 2}, schema_of(record), codec);
      for (const bool mmap : {true, false}) {
        EXPECT_EQ(invalid(read(path, mmap, {0, 1})), cut.message);
        EXPECT_EQ(invalid(read(path, mmap, {0, 0, 1, 0})), cut.message);
        EXPECT_EQ(invalid(read(path, mmap, {0, 2, 1})),
                  "SOA schema mismatch for molecule 1: expected 4 sections, got 5");
        EXPECT_EQ(invalid(read(path, mmap, {3, 2, 1})), "Unexpected SOA section 'x' in molecule 1");
      }
    }
  }
}

TEST(FlatBatchTest, AMappedRecordOutsideTheMapFailsAfterEarlierPositions) {
  TempDir dir;
  const Bytes record = base_record().build();
  const Bytes extra = base_record().section(2, "x", kTagF64, le(1.0)).build();
  for (const CompressionType codec : {CompressionType::none(), CompressionType::zstd(1)}) {
    SCOPED_TRACE(codec.name());
    const std::string path = raw_database(dir, std::string(codec.name()), {record, record, extra},
                                          {2, 2, 2}, schema_of(record), codec);
    const std::uint64_t beyond = read_file_bytes(path).size() + 4096;
    edit_entry(path, 1, [&](MoleculeIndex& e) { e.offset = beyond; });
    EXPECT_EQ(invalid(read(path, true, {0, 1})),
              std::string(codec.is_compressed() ? "Missing compressed bytes for molecule 1"
                                                : "Missing mmap bytes for molecule 1"));
    EXPECT_EQ(invalid(read(path, true, {0, 2, 1})),
              "SOA schema mismatch for molecule 1: expected 2 sections, got 3");
    // Unmapped, every record is read before anything is decoded: the read fails first.
    EXPECT_EQ(invalid(read(path, false, {0, 2, 1})),
              "<other: IO error: failed to fill whole buffer>");
  }
}

TEST(FlatBatchTest, OutputThatCannotBeAllocatedIsTheOutOfMemoryError) {
  const auto buffer = FlatBuffer::zeroed(std::size_t{1} << 62, "positions");
  ASSERT_FALSE(buffer);
  EXPECT_TRUE(buffer.error().is_out_of_memory());
  EXPECT_EQ(buffer.error().to_string(),
            "IO error: Cannot allocate 4611686018427387904 bytes of flat output for positions");

  // A Zstandard record that declares no size, with an entry that claims 4 GiB and 330 million
  // atoms, requested 100000 times over: sized by the entry, that would be 4 x 10^14 bytes of
  // positions. The record is decompressed before anything is sized, on both roads, so its count
  // is measured against the one byte it holds, nothing is allocated, and its parse fails.
  TempDir dir;
  const Bytes record = base_record().build();
  const std::string path = raw_database(dir, "db", {record, record}, {2, 2}, schema_of(record),
                                        CompressionType::zstd(1));
  const Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x00, 0x09, 0x00, 0x00, 0x41};  // "A"
  std::uint64_t at = 0;
  edit_entry(path, 1, [&](MoleculeIndex& e) {
    at = e.offset;
    e.compressed_size = static_cast<std::uint32_t>(frame.size());
    e.uncompressed_size = 0xFFFFFFFF;
    e.num_atoms = 330000000;
  });
  Bytes file = read_file_bytes(path);
  std::copy(frame.begin(), frame.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  write_file_bytes(path, file);
  std::vector<std::uint64_t> indices(100001, 1);
  indices[0] = 0;
  EXPECT_EQ(invalid(read(path, true, indices)), "SOA n_atoms truncated");
  EXPECT_EQ(invalid(read(path, false, {0, 1})), "SOA n_atoms truncated");
}

// Fills the process's buffer cache with buffers of every class up to 256 KiB whose every byte
// is 0xa5, as the arrays of earlier reads give them back.
void dirty_the_buffer_cache() {
  FlatBufferCache& cache = FlatBufferCache::process();
  std::vector<FlatBuffer> dirty;
  for (std::size_t size = 1; size <= 256 * 1024; size = cache.capacity_for(size) + 1) {
    for (int k = 0; k < 4; ++k) {
      auto buffer = FlatBuffer::uninitialized(cache.capacity_for(size), "dirt");
      ASSERT_TRUE(buffer);
      std::memset(buffer->data(), 0xa5, buffer->size());
      dirty.push_back(std::move(*buffer));
    }
  }
}  // every buffer goes back to the cache here

TEST(FlatBatchTest, RecycledBuffersHoldOnlyTheRequestsBytes) {
  // Ordered mode writes every byte; keyed mode zero-fills the rows of the sections a record
  // lacks (molecule 0 lacks energy and spin, molecule 5 lacks grid).
  TempDir dir;
  const std::vector<Molecule> full = rich_molecules(40);
  std::vector<Molecule> lacking_sections = full;
  lacking_sections[0].energy.reset();
  lacking_sections[0].atom_properties.erase("spin");
  lacking_sections[5].properties.erase("grid");
  const std::vector<Molecule>& lacking = lacking_sections;
  const std::vector<std::uint64_t> indices = {0, 5, 12, 5, 33, 0, 13};
  for (const auto* ms : {&full, &lacking}) {
    const std::string path =
        committed(dir, ms == &full ? "ordered" : "keyed", *ms, CompressionType::none());
    std::vector<const Molecule*> request;
    for (const std::uint64_t i : indices) request.push_back(&(*ms)[i]);
    for (const bool mmap : {true, false}) {
      SCOPED_TRACE(path + (mmap ? " mapped" : " unmapped"));
      dirty_the_buffer_cache();
      auto got = read(path, mmap, indices);
      ASSERT_TRUE(got) << got.error().to_string();
      expect_batch(**got, request);
    }
  }
}

TEST(FlatBatchTest, DamagedLocksAreRefusedBeforeSizing) {
  TempDir dir;
  const Bytes first = RecordBuilder::f32_atoms(2).build();  // no sections: keyed mode
  const Bytes second = base_record().build();
  const Bytes cut(second.begin(), second.begin() + 20);  // cannot hold its 2 atoms
  struct Case {
    const char* name;
    DatabaseSchemaSection section;
    const char* message;
  };
  const Case cases[] = {
      {"element size",
       {"q", 1, kTagF32Array, true, 1u << 30, 4},
       "Locked section 'q' has element size 1073741824 (expected 4)"},
      {"per-atom flag",
       {"q", 1, kTagF32Array, false, 4, 8},
       "Locked section 'q' has per_atom false (expected true)"},
      {"type tag", {"q", 1, 40, true, 4, 4}, "Locked section 'q' has unsupported type tag 40"},
      {"slot size per atom",
       {"q", 1, kTagF32Array, true, 4, 4000},
       "Locked section 'q' has slot size 4000 for type tag 6"},
      {"slot size of text",
       {"q", 2, kTagString, false, 0, 16},
       "Locked section 'q' has slot size 16 for type tag 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseSchema lock = schema_of(second);
    lock.sections.push_back(c.section);
    const std::string path = raw_database(dir, c.name, {first, second, cut}, {2, 2, 2}, lock);
    for (const bool mmap : {true, false}) {
      EXPECT_EQ(invalid(read(path, mmap, {0, 1})), c.message);
      EXPECT_EQ(invalid(read(path, mmap, {0, 2})), c.message);  // before any decode
    }
  }
}

TEST(FlatBatchTest, LockedSlotsNoRequestedRecordCanHoldAreZerosNotAllocations) {
  // A damaged lock may claim a molecule-scope array of gigabytes: with no requested record
  // long enough to hold it, its output is zeros that are measured, not allocated, and a record
  // that does carry the section fails on its length.
  TempDir dir;
  const Bytes first = RecordBuilder::f32_atoms(1).build();  // lacks energy: keyed mode
  const Bytes second = base_record().build();
  const Bytes third = base_record().section(2, "big", kTagF64Array, le(1.0, 2.0)).build();
  DatabaseSchema lock = schema_of(second);
  lock.sections.push_back({"big", 2, kTagF64Array, false, 8, 0xFF000000u});
  const std::string path = raw_database(dir, "db", {first, second, third}, {1, 2, 2}, lock);
  for (const bool mmap : {true, false}) {
    auto got = read(path, mmap, {0, 1, 0});
    ASSERT_TRUE(got) << got.error().to_string();
    const FlatColumn& big = (*got)->columns.back();
    ASSERT_EQ((*got)->schema.back().key, "big");
    EXPECT_TRUE(big.fixed.empty());
    EXPECT_EQ(big.zero_bytes, 3 * std::uint64_t{0xFF000000u});
    EXPECT_EQ((*got)->columns[0].zero_bytes, 0u);  // energy: allocated, zero where absent
    EXPECT_EQ(invalid(read(path, mmap, {0, 2})),
              "Section 'big' has invalid payload length 16 (expected 4278190080)");
  }
}

TEST(FlatBatchTest, SchemaMatchesLockIgnoresOrderOnly) {
  const Bytes record = base_record().section(2, "z", kTagString, test::text("hi")).build();
  const SchemaSections lock = record_schema(record, 2, kTagVec3F32)->sections;
  const SoaRecordRef ref = parse_mol_fast_soa(record, 12).value();
  std::vector<SectionSchema> derived;
  for (const auto& s : ref.sections) derived.push_back(section_schema_from_ref(s, 2).value());
  EXPECT_TRUE(schema_matches_lock(derived, lock));
  std::reverse(derived.begin(), derived.end());
  EXPECT_TRUE(schema_matches_lock(derived, lock));
  EXPECT_TRUE(schema_matches_lock({}, {}));
  EXPECT_FALSE(schema_matches_lock(std::span(derived).first(2), lock));
  std::vector<SectionSchema> twice = derived;
  twice[1] = twice[0];  // the same section twice hides a missing one
  EXPECT_FALSE(schema_matches_lock(twice, lock));
  derived[0].slot_bytes += 1;
  EXPECT_FALSE(schema_matches_lock(derived, lock));
}

TEST(FlatBatchTest, DamagedFilesFailOrDecodeWithinTheirBuffers) {
  TempDir dir;
  const auto molecules = rich_molecules(12);
  std::mt19937_64 rng(1212);
  const std::string path = dir.file("damaged");
  int decoded = 0;
  for (const CompressionType codec : kCodecs) {
    const Bytes original = read_file_bytes(committed(dir, "clean", molecules, codec));
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = original;
      // Most damage lands in the records, some in the blobs at the end of the file.
      for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
        const std::size_t from = rng() % 3 == 0 ? damaged.size() - 300 : kDataStart;
        damaged[from + rng() % (damaged.size() - from)] = static_cast<std::uint8_t>(rng());
      }
      write_file_bytes(path, damaged);
      for (const bool mmap : {true, false}) {
        auto db = AtomDatabase::open_with_options(path, mmap, false);
        if (!db) continue;
        std::vector<std::uint64_t> indices(24);
        for (auto& i : indices) i = rng() % (db->len() + 1);
        decoded += read_flat_batch(*db, indices).has_value();
      }
    }
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace corvelin::storage
