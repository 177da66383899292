#include "corvelin/storage/schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvelin/storage/soa.hpp"
#include "support/byte_fixtures.hpp"
#include "support/record_fixtures.hpp"

namespace corvelin::storage {
namespace {

using test::cat;
using test::invalid;
using test::le;
using test::tensor_payload;
using test::text;

// One section: kind, key length, key, tag, payload length, payload.
Bytes section(SectionKind kind, std::string_view key, TypeTag tag, const Bytes& payload) {
  Bytes out;
  EXPECT_TRUE(write_soa_section_raw(out, kind, key, tag, payload));
  return out;
}

Molecule two_atoms() { return *Molecule::create({{1, 2, 3}, {4, 5, 6}}, {8, 1}); }

template <class T>
PropertyValue tensor(std::vector<std::size_t> shape, std::vector<T> values) {
  return PropertyValue{TensorData{TensorValues<T>{std::move(shape), std::move(values)}}};
}

// A molecule with every builtin field and custom properties of every kind in both scopes.
Molecule full_molecule() {
  Molecule m = *Molecule::create_f64({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {8, 1, 1});
  m.name = "water";
  m.forces = std::vector<Vec3F32>(3);
  m.energy = -1.0f;
  m.charges = std::vector<double>(3);
  m.velocities = std::vector<Vec3F64>(3);
  m.cell = Mat3F32{};
  m.pbc = {true, false, true};
  m.stress = Mat3F64{};
  auto& a = m.atom_properties;
  a["null"] = PropertyValue{};
  a["f"] = PropertyValue{std::vector<double>(3)};
  a["v"] = PropertyValue{std::vector<Vec3F32>(3)};
  a["i"] = PropertyValue{std::vector<std::int64_t>(3)};
  a["f32"] = PropertyValue{std::vector<float>(3)};
  a["v64"] = PropertyValue{std::vector<Vec3F64>(3)};
  a["i32"] = PropertyValue{std::vector<std::int32_t>(3)};
  a["t"] = tensor<double>({3, 2}, std::vector<double>(6));
  a["empty text"] = PropertyValue{std::string()};
  auto& p = m.properties;
  p["s"] = PropertyValue{1.5};
  p["n"] = PropertyValue{std::int64_t{3}};
  p["text"] = PropertyValue{std::string("hello")};
  p["fa"] = PropertyValue{std::vector<double>(5)};
  p["va"] = PropertyValue{std::vector<Vec3F32>(2)};
  p["ia"] = PropertyValue{std::vector<std::int64_t>(1)};
  p["f32a"] = PropertyValue{std::vector<float>(7)};
  p["v64a"] = PropertyValue{std::vector<Vec3F64>(1)};
  p["i32a"] = PropertyValue{std::vector<std::int32_t>(2)};
  p["t0"] = tensor<std::int64_t>({}, {4});
  p["tf"] = tensor<float>({2, 2}, std::vector<float>(4));
  p["ti"] = tensor<std::int32_t>({0}, {});
  return m;
}

TEST(SchemaTest, EntryTextForm) {
  EXPECT_EQ((SchemaEntry{4, true, 12, 12}).to_string(),
            "SchemaEntry { type_tag: 4, per_atom: true, elem_bytes: 12, slot_bytes: 12 }");
  EXPECT_EQ((SchemaEntry{2, false, 0, 0}).to_string(),
            "SchemaEntry { type_tag: 2, per_atom: false, elem_bytes: 0, slot_bytes: 0 }");
}

TEST(SchemaTest, EntryForEveryTagClass) {
  const Bytes t_n3 = tensor_payload({2, 3}, Bytes(24, 0));  // f32 [2, 3]
  const Bytes t_rank0 = tensor_payload({}, Bytes(8, 0));    // f64 scalar
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  struct Case {
    const char* what;
    SectionKind kind;
    const char* key;
    TypeTag tag;
    std::size_t len;
    std::optional<ByteSpan> payload;
    std::size_t n;
    std::string result;  // entry text or message
  };
  auto entry = [](TypeTag t, bool per_atom, std::size_t e, std::size_t s) {
    return SchemaEntry{t, per_atom, e, s}.to_string();
  };
  const std::vector<Case> cases = {
      {"molecule-scope array", 2, "x", kTagF64Array, 40, {}, 2, entry(3, false, 8, 40)},
      {"molecule-scope scalar", 2, "x", kTagF64, 8, {}, 2, entry(0, false, 8, 8)},
      {"builtin energy", 0, "energy", kTagF32, 4, {}, 2, entry(11, false, 4, 4)},
      {"builtin pbc", 0, "pbc", kTagPbc, 3, {}, 2, entry(9, false, 3, 3)},
      {"builtin cell", 0, "cell", kTagMat3F64, 72, {}, 2, entry(10, false, 72, 72)},
      {"builtin forces", 0, "forces", kTagVec3F32, 24, {}, 2, entry(4, true, 12, 12)},
      {"builtin charges", 0, "charges", kTagF32Array, 8, {}, 2, entry(6, true, 4, 4)},
      {"forces too long",
       0,
       "forces",
       kTagVec3F32,
       36,
       {},
       2,
       "Section 'forces' payload length 36 does not match expected 24"},
      {"atom i32 array", 1, "x", kTagI32Array, 8, {}, 2, entry(8, true, 4, 4)},
      {"atom array of no atoms", 1, "x", kTagVec3F64, 0, {}, 0, entry(7, true, 24, 24)},
      {"atom f64, one atom", 1, "x", kTagF64, 8, {}, 1, entry(0, true, 8, 8)},
      {"atom f64, two atoms",
       1,
       "x",
       kTagF64,
       8,
       {},
       2,
       "Section 'x' payload length 8 does not match expected 16"},
      {"atom f64, no atoms",
       1,
       "x",
       kTagF64,
       8,
       {},
       0,
       "Section 'x' payload length 8 does not match expected 0"},
      {"atom i64 of no atoms", 1, "x", kTagI64, 0, {}, 0, entry(1, true, 8, 0)},
      {"atom pbc", 1, "x", kTagPbc, 6, {}, 2, entry(9, true, 3, 3)},
      {"atom mat3", 1, "x", kTagMat3F32, 72, {}, 2, entry(12, true, 36, 36)},
      {"overflow", 1, "x", kTagVec3F64, 0, {}, huge, "Schema overflow for section 'x'"},
      {"molecule text", 2, "x", kTagString, 5, {}, 2, entry(2, false, 0, 0)},
      {"atom text",
       1,
       "x",
       kTagString,
       5,
       {},
       2,
       "Section 'x' payload length 5 does not match expected 0"},
      {"atom empty text", 1, "x", kTagString, 0, {}, 2, entry(2, true, 0, 0)},
      {"atom null", 1, "x", kTagNull, 0, {}, 2, entry(13, true, 0, 0)},
      {"builtin name", 0, "name", kTagString, 5, {}, 2, entry(2, false, 0, 0)},
      {"tag 18", 2, "x", 18, 0, {}, 2, "Unsupported section type tag 18"},
      {"tag 255", 1, "x", 255, 0, {}, 2, "Unsupported section type tag 255"},
      {"unknown kind", 7, "x", kTagF64Array, 16, {}, 2, entry(3, false, 8, 16)},
      {"tensor without payload",
       2,
       "t",
       kTagTensorF32,
       0,
       {},
       2,
       "Tensor section 't' is missing payload"},
      {"tensor head error", 2, "t", kTagTensorF32, 0, ByteSpan{}, 2, "Tensor payload missing rank"},
      {"atom tensor [2, 3]", 1, "t", kTagTensorF32, t_n3.size(), t_n3, 2, entry(14, true, 4, 0)},
      {"atom tensor wrong n", 1, "t", kTagTensorF32, t_n3.size(), t_n3, 3,
       "Atom tensor property 't' first dimension (2) doesn't match atom count (3)"},
      {"atom tensor rank 0", 1, "t", kTagTensorF64, t_rank0.size(), t_rank0, 1,
       "Atom tensor property 't' must have at least one dimension"},
      {"molecule tensor rank 0", 2, "t", kTagTensorF64, t_rank0.size(), t_rank0, 1,
       entry(15, false, 8, 0)},
      {"tensor as i64 values", 2, "t", kTagTensorI64, t_n3.size(), t_n3, 2,
       "Tensor shape [2, 3] expects 6 values, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = schema_entry(c.kind, c.key, c.tag, c.len, c.payload, c.n);
    EXPECT_EQ(r ? r->to_string() : invalid(r), c.result);
  }
}

TEST(SchemaTest, InsertReplacesAndFailureLeavesMapUnchanged) {
  SchemaSections sections;
  ASSERT_TRUE(insert_schema_entry(sections, 2, "k", kTagF64Array, 16, std::nullopt, 1));
  ASSERT_TRUE(insert_schema_entry(sections, 2, "k", kTagI32Array, 8, std::nullopt, 1));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections.at(SectionId{2, "k"}), (SchemaEntry{8, false, 4, 8}));
  EXPECT_FALSE(insert_schema_entry(sections, 2, "k", 18, 0, std::nullopt, 1));
  EXPECT_FALSE(insert_schema_entry(sections, 1, "k", kTagString, 1, std::nullopt, 1));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections.at(SectionId{2, "k"}), (SchemaEntry{8, false, 4, 8}));
}

TEST(SchemaTest, LockOfAFullMolecule) {
  const Molecule m = full_molecule();
  auto lock = schema_from_molecule(m);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_EQ(lock->positions_type, kTagVec3F64);
  const std::vector<std::pair<SectionId, SchemaEntry>> expected = {
      {{0, "cell"}, {12, false, 36, 36}},   {{0, "charges"}, {3, true, 8, 8}},
      {{0, "energy"}, {11, false, 4, 4}},   {{0, "forces"}, {4, true, 12, 12}},
      {{0, "name"}, {2, false, 0, 0}},      {{0, "pbc"}, {9, false, 3, 3}},
      {{0, "stress"}, {10, false, 72, 72}}, {{0, "velocities"}, {7, true, 24, 24}},
      {{1, "empty text"}, {2, true, 0, 0}}, {{1, "f"}, {3, true, 8, 8}},
      {{1, "f32"}, {6, true, 4, 4}},        {{1, "i"}, {5, true, 8, 8}},
      {{1, "i32"}, {8, true, 4, 4}},        {{1, "null"}, {13, true, 0, 0}},
      {{1, "t"}, {15, true, 8, 0}},         {{1, "v"}, {4, true, 12, 12}},
      {{1, "v64"}, {7, true, 24, 24}},      {{2, "f32a"}, {6, false, 4, 28}},
      {{2, "fa"}, {3, false, 8, 40}},       {{2, "i32a"}, {8, false, 4, 8}},
      {{2, "ia"}, {5, false, 8, 8}},        {{2, "n"}, {1, false, 8, 8}},
      {{2, "s"}, {0, false, 8, 8}},         {{2, "t0"}, {17, false, 8, 0}},
      {{2, "text"}, {2, false, 0, 0}},      {{2, "tf"}, {14, false, 4, 0}},
      {{2, "ti"}, {16, false, 4, 0}},       {{2, "v64a"}, {7, false, 24, 24}},
      {{2, "va"}, {4, false, 12, 24}},
  };
  EXPECT_EQ(lock->sections, SchemaSections(expected.begin(), expected.end()));
  // Map order: kind, then key bytes.
  std::vector<SectionId> order;
  for (const auto& [id, entry] : lock->sections) order.push_back(id);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(order[i], expected[i].first);

  // The lock of the stored record is the same, under either precision of positions.
  auto record = serialize_molecule_soa(m, 3);
  ASSERT_TRUE(record);
  EXPECT_EQ(record_schema(*record, 3, kTagVec3F64), lock);
  Molecule f32 = m;
  f32.positions = std::vector<Vec3F32>(3);
  f32.energy = -1.0;
  f32.cell = Mat3F64{};
  f32.velocities = std::vector<Vec3F32>(3);
  auto record2 = serialize_molecule_soa(f32, 2);
  ASSERT_TRUE(record2);
  auto lock2 = schema_from_molecule(f32);
  ASSERT_TRUE(lock2);
  EXPECT_EQ(lock2->positions_type, kTagVec3F32);
  EXPECT_EQ(record_schema(*record2, 2, std::nullopt), lock2);
}

TEST(SchemaTest, MoleculeRefusals) {
  struct Case {
    const char* what;
    void (*set)(Molecule&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"forces of 3 atoms", [](Molecule& m) { m.forces = std::vector<Vec3F32>(3); },
       "Section 'forces' payload length 36 does not match expected 24"},
      {"charges of 1 atom", [](Molecule& m) { m.charges = std::vector<float>(1); },
       "Section 'charges' payload length 4 does not match expected 8"},
      {"velocities of 0 atoms", [](Molecule& m) { m.velocities = std::vector<Vec3F64>(); },
       "Section 'velocities' payload length 0 does not match expected 48"},
      {"key in both scopes",
       [](Molecule& m) {
         m.forces = std::vector<Vec3F32>(3);  // the scope check comes first
         m.atom_properties["k"] = PropertyValue{};
         m.properties["k"] = PropertyValue{};
       },
       "Custom property 'k' exists in both atom and molecule scopes"},
      {"atom text", [](Molecule& m) { m.atom_properties["s"] = PropertyValue{std::string("x")}; },
       "Section 's' payload length 1 does not match expected 0"},
      {"atom float of 2 atoms", [](Molecule& m) { m.atom_properties["f"] = PropertyValue{1.0}; },
       "Section 'f' payload length 8 does not match expected 16"},
      {"atom array too short",
       [](Molecule& m) { m.atom_properties["a"] = PropertyValue{std::vector<std::int32_t>(1)}; },
       "Section 'a' payload length 4 does not match expected 8"},
      {"atom tensor rank 0", [](Molecule& m) { m.atom_properties["t"] = tensor<float>({}, {1}); },
       "Atom tensor property 't' must have at least one dimension"},
      {"atom tensor [3]",
       [](Molecule& m) {
         m.atom_properties["t"] = tensor<float>({3}, {1, 2, 3});
       },
       "Atom tensor property 't' first dimension (3) doesn't match atom count (2)"},
      {"invalid tensor",
       [](Molecule& m) {
         m.properties["t"] = tensor<double>({2, 3}, {1, 2, 3, 4, 5});
       },
       "Tensor shape [2, 3] expects 6 values, got 5"},
      {"rank 256 tensor",
       [](Molecule& m) {
         m.properties["t"] = tensor<std::int32_t>(std::vector<std::size_t>(256, 1), {1});
       },
       "Tensor rank 256 exceeds maximum 255"},
      {"key not UTF-8", [](Molecule& m) { m.properties["\xff"] = PropertyValue{1.0}; },
       "Invalid UTF-8 in section key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Molecule m = two_atoms();
    c.set(m);
    EXPECT_EQ(invalid(schema_from_molecule(m)), c.message);
  }
}

TEST(SchemaTest, MoleculeAcceptsPerAtomEdgeValues) {
  auto one = Molecule::create({{0, 0, 0}}, {1});
  one->atom_properties["f"] = PropertyValue{2.0};
  one->atom_properties["n"] = PropertyValue{};
  one->atom_properties["t"] = tensor<std::int64_t>({1, 3}, {1, 2, 3});
  auto lock = schema_from_molecule(*one);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->sections.at({1, "f"}), (SchemaEntry{0, true, 8, 8}));
  EXPECT_EQ(lock->sections.at({1, "n"}), (SchemaEntry{13, true, 0, 0}));
  EXPECT_EQ(lock->sections.at({1, "t"}), (SchemaEntry{17, true, 8, 0}));
  EXPECT_EQ(lock->positions_type, kTagVec3F32);
}

TEST(SchemaTest, MergeConflictsAndAdoption) {
  Molecule six = two_atoms();
  six.properties["x"] = PropertyValue{std::vector<double>(6)};
  Molecule five = two_atoms();
  five.properties["x"] = PropertyValue{std::vector<double>(5)};
  SchemaLock target;
  ASSERT_TRUE(merge_schema_lock(target, *schema_from_molecule(six)));
  EXPECT_EQ(invalid(merge_schema_lock(target, *schema_from_molecule(five))),
            "Schema mismatch for section 'x': expected SchemaEntry { type_tag: 3, per_atom: false, "
            "elem_bytes: 8, slot_bytes: 48 }, got SchemaEntry { type_tag: 3, per_atom: false, "
            "elem_bytes: 8, slot_bytes: 40 }");
  // An equal entry merges.
  EXPECT_TRUE(merge_schema_lock(target, *schema_from_molecule(six)));

  SchemaLock f32;
  f32.positions_type = kTagVec3F32;
  SchemaLock f64;
  f64.positions_type = kTagVec3F64;
  SchemaLock t = f32;
  EXPECT_EQ(invalid(merge_schema_lock(t, f64)),
            "Position dtype mismatch: expected type tag 4, got 7");
  SchemaLock empty;
  ASSERT_TRUE(merge_schema_lock(empty, f64));
  EXPECT_EQ(empty.positions_type, kTagVec3F64);
  // An incoming lock without positions type leaves the target's.
  ASSERT_TRUE(merge_schema_lock(t, SchemaLock{}));
  EXPECT_EQ(t.positions_type, kTagVec3F32);
}

TEST(SchemaTest, FailedMergeKeepsWhatCameBefore) {
  SchemaLock target;
  target.sections[{2, "b"}] = {kTagF64, false, 8, 8};
  SchemaLock incoming;
  incoming.positions_type = kTagVec3F32;
  incoming.sections[{2, "a"}] = {kTagI64, false, 8, 8};
  incoming.sections[{2, "b"}] = {kTagI64, false, 8, 8};
  incoming.sections[{2, "c"}] = {kTagI64, false, 8, 8};
  EXPECT_FALSE(merge_schema_lock(target, incoming));
  EXPECT_EQ(target.positions_type, kTagVec3F32);
  ASSERT_EQ(target.sections.size(), 2u);
  EXPECT_EQ(target.sections.at({2, "a"}).type_tag, kTagI64);
  EXPECT_EQ(target.sections.at({2, "b"}).type_tag, kTagF64);
}

TEST(SchemaTest, LockAgainstRecordFormat) {
  auto lock = [](std::optional<TypeTag> positions, SectionKind kind, TypeTag tag) {
    SchemaLock l;
    l.positions_type = positions;
    l.sections[{kind, "energy"}] = {tag, false, kElemBytes[tag], kElemBytes[tag]};
    l.sections[{0, "cell"}] = {kTagMat3F32, false, 36, 36};
    return l;
  };
  struct Case {
    std::uint32_t format;
    SchemaLock lock;
    std::string message;
  };
  const std::vector<Case> cases = {
      {2, lock(kTagVec3F64, 2, kTagF32), "record format 2 does not support float64 positions"},
      {2, lock(std::nullopt, 0, kTagF32), "record format 2 does not support float32 cell"},
      {2, lock(kTagVec3F32, 0, kTagF32), "record format 2 does not support float32 cell"},
      {3, lock(kTagVec3F64, 0, kTagF32), "<ok>"},
      {3, lock(std::nullopt, 0, kTagF32), "Missing positions dtype for record format 3"},
      {3, lock(9, 0, kTagF32), "Unsupported positions type tag 9"},
      {5, lock(kTagVec3F32, 0, kTagF32), "Unsupported record format 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid(validate_schema_lock_for_record_format(c.format, c.lock)), c.message);
  }
  // Only builtin entries are checked, in map order (cell before energy).
  SchemaLock l = lock(kTagVec3F32, 1, kTagF32);
  l.sections.erase({0, "cell"});
  EXPECT_TRUE(validate_schema_lock_for_record_format(2, l));
  l.sections[{0, "energy"}] = {kTagF32, false, 4, 4};
  EXPECT_EQ(invalid(validate_schema_lock_for_record_format(2, l)),
            "record format 2 does not support float32 energy");
}

TEST(SchemaTest, ListForm) {
  SchemaLock lock;
  lock.positions_type = kTagVec3F32;
  lock.sections[{2, "b"}] = {kTagF64, false, 8, 8};
  lock.sections[{1, "z"}] = {kTagF32Array, true, 4, 4};
  lock.sections[{2, "\xc3\xa9"}] = {kTagString, false, 0, 0};
  lock.sections[{2, "ab"}] = {kTagNull, false, 0, 0};
  const DatabaseSchema schema = schema_lock_to_database_schema(lock);
  const std::vector<DatabaseSchemaSection> expected = {
      {"z", 1, kTagF32Array, true, 4, 4},
      {"ab", 2, kTagNull, false, 0, 0},
      {"b", 2, kTagF64, false, 8, 8},
      {"\xc3\xa9", 2, kTagString, false, 0, 0},
  };
  EXPECT_EQ(schema.sections, expected);
  EXPECT_EQ(schema.positions_type, kTagVec3F32);
  EXPECT_EQ(schema_lock_from_database_schema(schema), lock);

  // The last of several sections with the same kind and key wins; nothing is validated.
  DatabaseSchema twice;
  twice.sections = {
      {"k", 2, kTagF64, false, 8, 8}, {"k", 1, 99, true, 1, 2}, {"k", 2, kTagI64, false, 8, 16}};
  const SchemaLock l = schema_lock_from_database_schema(twice);
  ASSERT_EQ(l.sections.size(), 2u);
  EXPECT_EQ(l.sections.at({2, "k"}), (SchemaEntry{kTagI64, false, 8, 16}));
  EXPECT_EQ(l.sections.at({1, "k"}), (SchemaEntry{99, true, 1, 2}));
  EXPECT_FALSE(l.positions_type);
}

// A two-atom f32 record with a section "energy" (f64) and an atom-scope tensor "t".
struct CutRecord {
  Bytes bytes;
  std::size_t sections_at;  // 32
  std::size_t second_at;    // start of the second section
};

CutRecord cut_record() {
  const Bytes head =
      cat({le(std::uint32_t{2}, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f), {8, 1}, le(std::uint16_t{2})});
  const Bytes first = section(0, "energy", kTagF64, le(1.5));
  const Bytes second =
      section(1, "t", kTagTensorI32, tensor_payload({2}, le(std::int32_t{1}, std::int32_t{2})));
  return {cat({head, first, second}), head.size(), head.size() + first.size()};
}

// The failure of a record cut after `len` bytes, by where the cut falls.
std::string expected_cut_failure(const CutRecord& r, std::size_t len) {
  if (len < 6) return "SOA record too small";
  if (len < 28) return "SOA record truncated at positions";
  if (len < 30) return "SOA record truncated at atomic_numbers";
  if (len < 32) return "SOA record truncated at n_sections";
  const std::size_t key_len = len < r.second_at ? 6 : 1;
  const std::size_t rest = len - (len < r.second_at ? r.sections_at : r.second_at);
  if (rest < 7) return "SOA section header truncated";
  if (rest < 2 + key_len) return "SOA section key truncated";
  if (rest < 7 + key_len) return "SOA section header truncated";
  return "SOA section payload truncated";
}

TEST(SchemaTest, RecordCutAtEveryByte) {
  const CutRecord r = cut_record();
  for (std::size_t len = 0; len < r.bytes.size(); ++len) {
    // A copy of exactly `len` bytes, so that any read past it is caught by the sanitizer.
    const Bytes cut(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(invalid(record_schema(cut, 2, std::nullopt)), expected_cut_failure(r, len))
        << "cut at " << len;
  }
  auto whole = record_schema(r.bytes, 2, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->sections.at({0, "energy"}), (SchemaEntry{kTagF64, false, 8, 8}));
  EXPECT_EQ(whole->sections.at({1, "t"}), (SchemaEntry{kTagTensorI32, true, 4, 0}));
  // Bytes after the last section are ignored.
  Bytes longer = cat({r.bytes, {1, 2, 3}});
  EXPECT_EQ(record_schema(longer, 2, std::nullopt), whole);
}

TEST(SchemaTest, RecordRefusals) {
  const Bytes empty_head = cat({le(std::uint32_t{0}), le(std::uint16_t{1})});
  const Bytes one_atom_f64 = cat({le(std::uint32_t{1}, 0.0, 0.0, 0.0), {6}});
  struct Case {
    const char* what;
    Bytes record;
    std::uint32_t format;
    std::optional<TypeTag> positions;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"format before size", {}, 4, kTagVec3F32, "Unsupported record format 4"},
      {"f64 positions in format 2", Bytes(6, 0), 2, kTagVec3F64,
       "record format 2 does not support float64 positions"},
      {"format 3 without positions type", Bytes(6, 0), 3, std::nullopt,
       "Missing positions dtype for record format 3"},
      {"positions type 9", Bytes(6, 0), 3, 9, "Unsupported positions type tag 9"},
      {"f64 stride", cat({one_atom_f64, le(std::uint16_t{0})}), 3, kTagVec3F64, "<ok>"},
      {"invalid UTF-8 key before header check", cat({empty_head, {2, 1, 0xff, 0, 0, 0, 0}}), 3,
       kTagVec3F32, "Invalid UTF-8 in section key"},
      {"overlong UTF-8 key", cat({empty_head, section(2, "\xc0\xaf", kTagNull, {})}), 3,
       kTagVec3F32, "Invalid UTF-8 in section key"},
      {"format 2 f32 energy", cat({empty_head, section(0, "energy", kTagF32, le(1.0f))}), 2,
       std::nullopt, "record format 2 does not support float32 energy"},
      {"format 2 f32 energy as property",
       cat({empty_head, section(2, "energy", kTagF32, le(1.0f))}), 2, std::nullopt, "<ok>"},
      {"unknown tag", cat({empty_head, section(2, "x", 18, {})}), 3, kTagVec3F32,
       "Unsupported section type tag 18"},
      {"per-atom length", cat({empty_head, section(1, "x", kTagF64Array, le(1.0))}), 3, kTagVec3F32,
       "Section 'x' payload length 8 does not match expected 0"},
      {"tensor head", cat({empty_head, section(2, "t", kTagTensorF64, {1, 0})}), 3, kTagVec3F32,
       "Tensor payload truncated at shape"},
      {"atom tensor first dimension",
       cat({empty_head, section(1, "t", kTagTensorF32, tensor_payload({1}, le(1.0f)))}), 3,
       kTagVec3F32, "Atom tensor property 't' first dimension (1) doesn't match atom count (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(invalid(record_schema(c.record, c.format, c.positions)), c.message);
  }
}

TEST(SchemaTest, RecordSectionsTakenAsStored) {
  const Bytes record = cat({le(std::uint32_t{0}), le(std::uint16_t{3}),
                            section(5, "odd", kTagF64Array, le(1.0, 2.0)),
                            section(2, "k", kTagF64, le(1.0)), section(2, "k", kTagI64Array, {})});
  auto lock = record_schema(record, 3, kTagVec3F64);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->positions_type, kTagVec3F64);
  ASSERT_EQ(lock->sections.size(), 2u);
  // A kind above 2 is neither refused nor per-atom; a later duplicate replaces the earlier.
  EXPECT_EQ(lock->sections.at({5, "odd"}), (SchemaEntry{kTagF64Array, false, 8, 16}));
  EXPECT_EQ(lock->sections.at({2, "k"}), (SchemaEntry{kTagI64Array, false, 8, 0}));
}

TEST(SchemaTest, Utf8Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc3", false},
      {"\x80", false},
      {"\xc0\xaf", false},
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},
      {"\xff", false},
      {"a\xc3(", false},
  };
  for (const Case& c : cases) {
    const std::string_view s(c.bytes);
    EXPECT_EQ(is_valid_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), c.valid)
        << testing::PrintToString(s);
  }
}

TEST(SchemaBlobTest, EmptyLockIsNineBytes) {
  auto blob = encode_schema_lock(SchemaLock{});
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, (Bytes{1, 0, 0, 0, 255, 0, 0, 0, 0}));
  EXPECT_EQ(decode_schema_lock(*blob), SchemaLock{});
}

TEST(SchemaBlobTest, ForcesEntryIs28Bytes) {
  SchemaLock lock;
  lock.positions_type = kTagVec3F32;
  lock.sections[{0, "forces"}] = {kTagVec3F32, true, 12, 12};
  auto blob = encode_schema_lock(lock);
  ASSERT_TRUE(blob);
  const Bytes expected = cat({le(std::uint32_t{1}),
                              {4},
                              le(std::uint32_t{1}),
                              {0, 4, 1},
                              le(std::uint16_t{6}, std::uint32_t{12}, std::uint32_t{12}),
                              text("forces")});
  ASSERT_EQ(expected.size(), 28u);
  EXPECT_EQ(*blob, expected);
  EXPECT_EQ(blob->capacity(), blob->size());
  EXPECT_EQ(decode_schema_lock(*blob), lock);
}

TEST(SchemaBlobTest, RoundTripOfAFullLock) {
  auto lock = schema_from_molecule(full_molecule());
  ASSERT_TRUE(lock);
  auto blob = encode_schema_lock(*lock);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->capacity(), blob->size());
  EXPECT_EQ(decode_schema_lock(*blob), lock);
}

TEST(SchemaBlobTest, EncodeLimits) {
  const std::size_t beyond = std::size_t{1} << 32;
  SchemaLock lock;
  lock.sections[{2, std::string(65535, 'k')}] = {kTagNull, false, 0, 0};
  auto blob = encode_schema_lock(lock);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 9u + 13u + 65535u);
  EXPECT_EQ(decode_schema_lock(*blob), lock);

  const std::string long_key(65536, 'k');
  lock.sections[{2, long_key}] = {kTagNull, false, beyond, beyond};
  EXPECT_EQ(invalid(encode_schema_lock(lock)), "Schema key '" + long_key + "' is too long");

  SchemaLock sizes;
  sizes.sections[{2, "e"}] = {kTagNull, false, beyond, beyond};
  EXPECT_EQ(invalid(encode_schema_lock(sizes)), "Schema elem_bytes overflow for 'e'");
  sizes.sections[{2, "e"}].elem_bytes = beyond - 1;
  EXPECT_EQ(invalid(encode_schema_lock(sizes)), "Schema slot_bytes overflow for 'e'");
  sizes.sections[{2, "e"}].slot_bytes = beyond - 1;
  EXPECT_TRUE(encode_schema_lock(sizes));
}

TEST(SchemaBlobTest, DecodeFailures) {
  const Bytes head1 = cat({le(std::uint32_t{1}), {255}, le(std::uint32_t{1})});
  auto entry = [](std::uint8_t per_atom, std::uint16_t k, const Bytes& key) {
    return cat({{2, kTagF64, per_atom}, le(k, std::uint32_t{8}, std::uint32_t{8}), key});
  };
  struct Case {
    const char* what;
    Bytes blob;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "Schema blob too small"},
      {"8 bytes", Bytes(8, 0), "Schema blob too small"},
      {"version 2", cat({le(std::uint32_t{2}), {255}, le(std::uint32_t{0})}),
       "Unsupported schema blob version 2"},
      {"version 0", Bytes(9, 0), "Unsupported schema blob version 0"},
      {"positions byte 5", cat({le(std::uint32_t{1}), {5}, le(std::uint32_t{0})}),
       "Unsupported schema positions type tag 5"},
      {"12 entry bytes", cat({head1, Bytes(12, 0)}), "Schema blob truncated"},
      {"count beyond entries", cat({le(std::uint32_t{1}, std::uint8_t{4}), le(0xffffffffu)}),
       "Schema blob truncated"},
      {"per_atom 2 before key length", cat({head1, entry(2, 50, {})}),
       "Invalid schema per_atom flag"},
      {"key cut", cat({head1, entry(0, 3, text("ab"))}), "Schema blob truncated at key"},
      {"key not UTF-8", cat({head1, entry(0, 2, {0xc3, 0x28})}), "Invalid UTF-8 in schema key"},
      {"trailing byte", cat({head1, entry(1, 1, text("k")), {0}}), "Schema blob trailing bytes"},
      {"trailing after no entries", cat({le(std::uint32_t{1}), {7}, le(std::uint32_t{0}), {0}}),
       "Schema blob trailing bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(invalid(decode_schema_lock(c.blob)), c.message);
  }
}

TEST(SchemaBlobTest, DecodeTakesEntriesAsStored) {
  // Kinds, tags and sizes are not checked; a later duplicate replaces the earlier entry.
  const Bytes blob = cat({le(std::uint32_t{1}),
                          {7},
                          le(std::uint32_t{3}),
                          {9, 200, 1},
                          le(std::uint16_t{1}, std::uint32_t{5}, std::uint32_t{6}),
                          text("x"),
                          {2, kTagF64, 0},
                          le(std::uint16_t{1}, std::uint32_t{8}, std::uint32_t{8}),
                          text("k"),
                          {2, kTagI64, 0},
                          le(std::uint16_t{1}, std::uint32_t{8}, std::uint32_t{8}),
                          text("k")});
  auto lock = decode_schema_lock(blob);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->positions_type, kTagVec3F64);
  ASSERT_EQ(lock->sections.size(), 2u);
  EXPECT_EQ(lock->sections.at({9, "x"}), (SchemaEntry{200, true, 5, 6}));
  EXPECT_EQ(lock->sections.at({2, "k"}), (SchemaEntry{kTagI64, false, 8, 8}));
}

}  // namespace
}  // namespace corvelin::storage
