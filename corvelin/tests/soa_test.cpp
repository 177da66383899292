#include "corvelin/storage/soa.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/byte_fixtures.hpp"
#include "support/molecules.hpp"

namespace corvelin::storage {
namespace {

using test::cat;
using test::invalid;
using test::le;
using test::text;

Molecule two_atoms() { return *Molecule::create({{1, 2, 3}, {4, 5, 6}}, {8, 1}); }

// One section as read back from a record.
struct Section {
  SectionKind kind;
  std::string key;
  TypeTag tag;
  Bytes payload;
  friend bool operator==(const Section&, const Section&) = default;
};

// Reads the sections of a well-formed record whose positions take `stride` bytes per atom.
std::vector<Section> read_sections(const Bytes& record, std::size_t stride) {
  ByteReader r(record);
  const std::uint32_t n = *r.u32();
  r.take(n * stride + n);
  const std::uint16_t m = *r.u16();
  std::vector<Section> out;
  for (std::uint16_t i = 0; i < m; ++i) {
    Section s;
    s.kind = *r.u8();
    const auto key = *r.take(*r.u8());
    s.key.assign(key.begin(), key.end());
    s.tag = *r.u8();
    const auto payload = *r.take(*r.u32());
    s.payload.assign(payload.begin(), payload.end());
    out.push_back(std::move(s));
  }
  EXPECT_TRUE(r.at_end());
  return out;
}

TEST(SoaTest, TwoAtomRecordIs32Bytes) {
  auto record = serialize_molecule_soa(two_atoms(), 2);
  ASSERT_TRUE(record);
  const Bytes expected =
      cat({le(std::uint32_t{2}, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f), {8, 1}, le(std::uint16_t{0})});
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(*record, expected);
  EXPECT_EQ(record->capacity(), record->size());
}

TEST(SoaTest, EmptyMoleculeIsSixZeroBytes) {
  auto m = Molecule::create({}, {});
  for (std::uint32_t format : {2u, 3u}) {
    auto record = serialize_molecule_soa(*m, format);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, Bytes(6, 0));
  }
}

TEST(SoaTest, EnergyAndPbcSections) {
  Molecule m = two_atoms();
  m.energy = -1.25;
  m.pbc = {true, false, true};
  auto record = serialize_molecule_soa(m, 2);
  ASSERT_TRUE(record);
  const Bytes sections = cat({{0, 6},
                              text("energy"),
                              {kTagF64},
                              le(std::uint32_t{8}, -1.25),
                              {0, 3},
                              text("pbc"),
                              {kTagPbc},
                              le(std::uint32_t{3}),
                              {1, 0, 1}});
  ASSERT_EQ(record->size(), 30u + 2u + sections.size());
  EXPECT_EQ(Bytes(record->begin() + 30, record->begin() + 32), le(std::uint16_t{2}));
  EXPECT_EQ(Bytes(record->begin() + 32, record->end()), sections);
  EXPECT_EQ(record->capacity(), record->size());
}

TEST(SoaTest, DoublePositionsNeedFormat3) {
  auto m = Molecule::create_f64({{0.1, 0.2, 0.3}}, {6});
  EXPECT_EQ(invalid(serialize_molecule_soa(*m, 2)),
            "record format 2 does not support float64 positions");
  EXPECT_EQ(minimum_record_format_for_molecule(*m), 3u);
  auto record = serialize_molecule_soa(*m, 3);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, cat({le(std::uint32_t{1}, 0.1, 0.2, 0.3), {6}, le(std::uint16_t{0})}));
}

TEST(SoaTest, EveryBuiltinInStoredOrder) {
  Molecule m = two_atoms();
  m.velocities = std::vector<Vec3F32>{{1, 1, 1}, {2, 2, 2}};
  m.stress = Mat3F64{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
  m.pbc = {false, false, true};
  m.name = "water";
  m.forces = std::vector<Vec3F32>{{0, 0, 1}, {0, 1, 0}};
  m.energy = 2.0;
  m.cell = Mat3F64{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}};
  m.charges = std::vector<double>{-0.5, 0.5};
  auto record = serialize_molecule_soa(m, 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->capacity(), record->size());
  const std::vector<Section> expected = {
      {0, "charges", kTagF64Array, le(-0.5, 0.5)},
      {0, "cell", kTagMat3F64, le(10.0, 0.0, 0.0, 0.0, 10.0, 0.0, 0.0, 0.0, 10.0)},
      {0, "energy", kTagF64, le(2.0)},
      {0, "forces", kTagVec3F32, le(0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f)},
      {0, "name", kTagString, text("water")},
      {0, "pbc", kTagPbc, {0, 0, 1}},
      {0, "stress", kTagMat3F64, le(1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0)},
      {0, "velocities", kTagVec3F32, le(1.0f, 1.0f, 1.0f, 2.0f, 2.0f, 2.0f)},
  };
  EXPECT_EQ(read_sections(*record, 12), expected);
}

TEST(SoaTest, SinglePrecisionBuiltinsUseTheirTags) {
  auto m = Molecule::create_f64({{0, 0, 0}}, {1});
  m->charges = std::vector<float>{0.25f};
  m->cell = Mat3F32{};
  m->energy = 1.5f;
  m->forces = std::vector<Vec3F64>{{1, 2, 3}};
  auto record = serialize_molecule_soa(*m, 3);
  ASSERT_TRUE(record);
  const auto sections = read_sections(*record, 24);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0], (Section{0, "charges", kTagF32Array, le(0.25f)}));
  EXPECT_EQ(sections[1], (Section{0, "cell", kTagMat3F32, Bytes(36, 0)}));
  EXPECT_EQ(sections[2], (Section{0, "energy", kTagF32, le(1.5f)}));
  EXPECT_EQ(sections[3], (Section{0, "forces", kTagVec3F64, le(1.0, 2.0, 3.0)}));
}

TEST(SoaTest, CustomKeysSortedByBytesAtomScopeFirst) {
  Molecule m = two_atoms();
  for (const char* key : {"b", "a", "ab", "z", "\xc3\xa9"}) {
    m.atom_properties[key] = PropertyValue{};
  }
  m.properties["0"] = PropertyValue{std::int64_t{5}};
  m.properties["A"] = PropertyValue{std::string("x")};
  auto record = serialize_molecule_soa(m, 2);
  ASSERT_TRUE(record);
  std::vector<std::pair<int, std::string>> order;
  for (const Section& s : read_sections(*record, 12)) order.emplace_back(s.kind, s.key);
  // Unsigned bytes: 0xC3 sorts after 'z'.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "a"}, {1, "ab"}, {1, "b"}, {1, "z"}, {1, "\xc3\xa9"}, {2, "0"}, {2, "A"}};
  EXPECT_EQ(order, expected);
}

TEST(SoaTest, CustomSectionsCarryTagAndPayload) {
  Molecule m = two_atoms();
  m.atom_properties["t"] = PropertyValue{TensorData{TensorValues<std::int32_t>{{2, 1}, {7, 8}}}};
  m.properties["v"] = PropertyValue{std::vector<Vec3F64>{{1, 2, 3}}};
  auto record = serialize_molecule_soa(m, 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->capacity(), record->size());
  const std::vector<Section> expected = {
      {1, "t", kTagTensorI32, cat({{2}, le(std::uint32_t{2}, std::uint32_t{1}, 7, 8)})},
      {2, "v", kTagVec3F64, le(1.0, 2.0, 3.0)},
  };
  EXPECT_EQ(read_sections(*record, 12), expected);
}

TEST(SoaTest, KeyLengthLimit) {
  Molecule m = two_atoms();
  m.properties[std::string(255, 'k')] = PropertyValue{1.0};
  auto record = serialize_molecule_soa(m, 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 32u + 7u + 255u + 8u);
  EXPECT_EQ(read_sections(*record, 12)[0].key, std::string(255, 'k'));

  const std::string long_key(256, 'k');
  m.atom_properties[long_key] = PropertyValue{};
  EXPECT_EQ(invalid(serialize_molecule_soa(m, 2)), "Section key '" + long_key + "' is too long");

  Bytes out = {1, 2};
  EXPECT_EQ(invalid(write_soa_section_raw(out, 1, long_key, kTagNull, {})),
            "Section key '" + long_key + "' is too long");
  EXPECT_EQ(out, (Bytes{1, 2}));
}

TEST(SoaTest, WriteSectionAppends) {
  Bytes out = {9};
  const Bytes payload = {1, 2, 3};
  ASSERT_TRUE(write_soa_section_raw(out, 2, "key", kTagPbc, payload));
  EXPECT_EQ(out, cat({{9, 2, 3}, text("key"), {kTagPbc}, le(std::uint32_t{3}), payload}));
}

TEST(SoaTest, SectionAndAtomLimits) {
  const std::string key(300, 'q');
  EXPECT_EQ(invalid(validate_section_limits("k", std::size_t{1} << 32)),
            "Section 'k' payload is too large");
  EXPECT_EQ(invalid(validate_section_limits("k", (std::size_t{1} << 32) - 1)), "<ok>");
  // The key is checked before the payload.
  EXPECT_EQ(invalid(validate_section_limits(key, std::size_t{1} << 32)),
            "Section key '" + key + "' is too long");

  EXPECT_EQ(invalid(validate_atom_count(4294967295u)), "<ok>");
  EXPECT_EQ(invalid(validate_atom_count(std::size_t{1} << 32)),
            "Atom count 4294967296 exceeds the record limit of 4294967295");
}

TEST(SoaTest, SectionCountLimit) {
  Molecule m = two_atoms();
  m.energy = 1.0;
  for (int i = 0; i < 65534; ++i) m.properties[std::to_string(i)] = PropertyValue{};
  auto record = serialize_molecule_soa(m, 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(load_le<std::uint16_t>(record->data() + 30), 65535);
  EXPECT_EQ(record->capacity(), record->size());
  m.pbc = {true, true, true};
  EXPECT_EQ(invalid(serialize_molecule_soa(m, 2)), "Too many SOA sections");
}

TEST(SoaTest, RecordWrittenInPlaceEqualsAllocatedOne) {
  // Raw parts with a builtin, a tensor head and custom sections in the given order.
  const Bytes positions = cat({le(1.0f), le(2.0f), le(3.0f)});
  const Bytes numbers = {6};
  const Bytes pbc = {1, 0, 1};
  BuiltinPayloads builtins;
  builtins[Builtin::Pbc] = TaggedPayload{pbc, kTagPbc};
  const Bytes values = cat({le(7.0f), le(8.0f)});
  const Bytes head = cat({{1}, le(std::uint32_t{2})});
  const SoaSectionRef custom[] = {{"m", values, kKindMoleculeProperty, kTagTensorF32},
                                  {"a", numbers, kKindAtomProperty, kTagNull}};
  const ByteSpan heads[] = {head, {}};
  SoaRecordParts parts{kTagVec3F32, positions, numbers, builtin_sections(builtins), custom, heads};

  const auto record = build_soa_record_unchecked(parts);
  ASSERT_TRUE(record);
  ASSERT_EQ(soa_record_size(parts).value(), record->size());
  EXPECT_EQ(record->capacity(), record->size());
  Bytes place(record->size() + 2, 0xEE);
  ASSERT_TRUE(build_soa_record_unchecked(parts, std::span(place).subspan(1, record->size())));
  EXPECT_EQ(place, cat({{0xEE}, *record, {0xEE}}));  // nothing written outside the place
  EXPECT_EQ(read_sections(*record, 12)[1].key, "m");
  // A place of another size is refused and left as it was.
  EXPECT_EQ(invalid(build_soa_record_unchecked(parts, std::span(place).subspan(1))),
            "Record of " + std::to_string(record->size()) + " bytes does not fit its place of " +
                std::to_string(record->size() + 1) + " bytes");
  EXPECT_EQ(place, cat({{0xEE}, *record, {0xEE}}));

  // The size carries the builder's checks.
  const ByteSpan one_head[] = {head};
  parts.custom_heads = one_head;
  EXPECT_EQ(invalid(soa_record_size(parts)),
            "Record parts have 1 section heads for 2 custom sections");
  parts.positions_type = 5;
  EXPECT_EQ(invalid(soa_record_size(parts)), "Unsupported positions type tag 5");
  EXPECT_EQ(invalid(build_soa_record_unchecked(parts)), "Unsupported positions type tag 5");
}

// ---- The raw record builder over raw payloads ----

// "<built>", or the builder's message for raw parts.
std::string build_error(TypeTag positions_type, const Bytes& positions, const Bytes& numbers,
                        const BuiltinPayloads& builtins = {},
                        std::span<const SoaSectionRef> custom = {}) {
  const SoaRecordParts parts{positions_type, positions, numbers, builtin_sections(builtins),
                             custom,         {}};
  auto record = build_soa_record_unchecked(parts);
  return record ? "<built>" : invalid(record);
}

TEST(SoaTest, RawBuilderHeadChecks) {
  const Bytes none;
  EXPECT_EQ(build_soa_record_unchecked({kTagVec3F32, none, none, {}, {}, {}}).value(), Bytes(6, 0));
  EXPECT_EQ(build_error(kTagVec3F64, Bytes(36), none),
            "positions payload length (36) is not a multiple of 24");
  EXPECT_EQ(build_error(kTagVec3F32, Bytes(36), Bytes(2)),
            "Atomic numbers length (2) doesn't match atom count (3)");
  EXPECT_EQ(build_error(5, none, none), "Unsupported positions type tag 5");
  std::vector<std::string> keys(65535);
  std::vector<SoaSectionRef> many;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = std::to_string(i);
    many.push_back({keys[i], {}, kKindMoleculeProperty, kTagNull});
  }
  EXPECT_EQ(build_error(kTagVec3F32, {}, {}, {}, many), "<built>");
  const Bytes flags = {0, 0, 0};
  BuiltinPayloads one;
  one[Builtin::Pbc] = TaggedPayload{flags, kTagPbc};
  EXPECT_EQ(build_error(kTagVec3F32, {}, {}, one, many), "Too many SOA sections");
}

TEST(SoaTest, RawBuilderWritesBuiltinsInRecordOrderAndCustomSectionsAsGiven) {
  const Bytes eight(8), twelve(12), mat32(36), mat64(72), water = text("water");
  const Bytes flags = {1, 0, 1}, number = {8};
  const std::string longest(255, 'k');
  BuiltinPayloads b;  // filled in another order than the record's
  b[Builtin::Velocities] = TaggedPayload{twelve, kTagVec3F32};
  b[Builtin::Stress] = TaggedPayload{mat64, kTagMat3F64};
  b[Builtin::Pbc] = TaggedPayload{flags, 0};  // pbc and name have one tag, whatever is given
  b[Builtin::Name] = TaggedPayload{water, 0};
  b[Builtin::Forces] = TaggedPayload{twelve, kTagVec3F32};
  b[Builtin::Energy] = TaggedPayload{eight, kTagF64};
  b[Builtin::Cell] = TaggedPayload{mat32, kTagMat3F32};
  b[Builtin::Charges] = TaggedPayload{eight, kTagF64Array};
  const SoaSectionRef custom[] = {{"z", eight, kKindMoleculeProperty, kTagF64},
                                  {"a", eight, kKindAtomProperty, kTagF64Array},
                                  {longest, {}, kKindMoleculeProperty, kTagNull}};
  const SoaRecordParts parts{kTagVec3F32, twelve, number, builtin_sections(b), custom, {}};
  const auto record = build_soa_record_unchecked(parts);
  ASSERT_TRUE(record);
  std::vector<std::string> sections;
  for (const Section& s : read_sections(*record, 12)) {
    sections.push_back(std::to_string(s.kind) + ":" + s.key + ":" + std::to_string(s.tag));
  }
  EXPECT_EQ(sections,
            (std::vector<std::string>{"0:charges:3", "0:cell:12", "0:energy:0", "0:forces:4",
                                      "0:name:2", "0:pbc:9", "0:stress:10", "0:velocities:4",
                                      "2:z:0", "1:a:3", "2:" + longest + ":13"}));
  const std::string long_key(256, 'k');
  const SoaSectionRef too_long[] = {{long_key, {}, kKindMoleculeProperty, kTagNull}};
  EXPECT_EQ(build_error(kTagVec3F32, twelve, number, b, too_long),
            "Section key '" + long_key + "' is too long");
}

// Raw payloads of a molecule, with the custom sections in the molecule writer's order, give the
// molecule writer's bytes.
TEST(SoaTest, RawBuilderGivesTheMoleculeWritersBytes) {
  auto m = *Molecule::create({{1, 2, 3}, {4, 5, 6}}, {8, 1});
  m.energy = FloatScalarData(-2.5);
  m.pbc = std::array<bool, 3>{true, false, true};
  m.name = "pair";
  m.atom_properties["q"] = std::vector<float>{0.5f, -0.5f};
  m.properties["label"] = std::string("x");
  m.properties["step"] = std::int64_t{7};
  const Bytes positions = cat({le(1.0f, 2.0f, 3.0f), le(4.0f, 5.0f, 6.0f)});
  const Bytes energy = le(-2.5), pbc = {1, 0, 1}, q = le(0.5f, -0.5f);
  const Bytes step = le(std::int64_t{7}), numbers = {8, 1}, name = text("pair");
  const Bytes label = text("x");
  BuiltinPayloads b;
  b[Builtin::Energy] = TaggedPayload{energy, kTagF64};
  b[Builtin::Pbc] = TaggedPayload{pbc, kTagPbc};
  b[Builtin::Name] = TaggedPayload{name, kTagString};
  const SoaSectionRef custom[] = {{"q", q, kKindAtomProperty, kTagF32Array},
                                  {"label", label, kKindMoleculeProperty, kTagString},
                                  {"step", step, kKindMoleculeProperty, kTagI64}};
  const SoaRecordParts parts{kTagVec3F32, positions, numbers, builtin_sections(b), custom, {}};
  EXPECT_EQ(build_soa_record_unchecked(parts).value(), serialize_molecule_soa(m, 2).value());
}

TEST(SoaTest, RefusalOrder) {
  // The format check comes before the atom count check.
  auto f64 = Molecule::create_f64({{0, 0, 0}}, {1});
  f64->atomic_numbers.push_back(2);
  EXPECT_EQ(invalid(serialize_molecule_soa(*f64, 2)),
            "record format 2 does not support float64 positions");
  EXPECT_EQ(invalid(serialize_molecule_soa(*f64, 3)),
            "Atomic numbers length (2) doesn't match atom count (1)");

  // Within the custom sections, writing order decides: atom scope by key, then molecule scope.
  Molecule m = two_atoms();
  const PropertyValue bad_tensor{TensorData{TensorValues<float>{{3}, {1, 2}}}};
  m.properties[std::string(256, 'a')] = PropertyValue{};
  m.atom_properties["b"] = bad_tensor;
  EXPECT_EQ(invalid(serialize_molecule_soa(m, 2)), "Tensor shape [3] expects 3 values, got 2");
  m.atom_properties[std::string(256, 'a')] = PropertyValue{};
  EXPECT_EQ(invalid(serialize_molecule_soa(m, 2)),
            "Section key '" + std::string(256, 'a') + "' is too long");

  // Per-atom counts are left to the schema derivation.
  Molecule forces = two_atoms();
  forces.forces = std::vector<Vec3F32>(3);
  EXPECT_TRUE(serialize_molecule_soa(forces, 2));
}

TEST(SoaTest, RecordFormatCompat) {
  struct Case {
    const char* what;
    void (*set)(Molecule&);
    std::string message;  // under record format 2
  };
  const std::vector<Case> cases = {
      {"f64 builtins",
       [](Molecule& m) {
         m.charges = std::vector<double>{0, 0};
         m.cell = Mat3F64{};
         m.energy = 0.0;
         m.stress = Mat3F64{};
       },
       "<ok>"},
      {"f32 charges",
       [](Molecule& m) {
         m.charges = std::vector<float>{0, 0};
       },
       "record format 2 does not support float32 charges"},
      {"f32 cell", [](Molecule& m) { m.cell = Mat3F32{}; },
       "record format 2 does not support float32 cell"},
      {"f32 energy", [](Molecule& m) { m.energy = 1.0f; },
       "record format 2 does not support float32 energy"},
      {"f64 forces", [](Molecule& m) { m.forces = std::vector<Vec3F64>(2); },
       "record format 2 does not support float64 forces"},
      {"f32 stress", [](Molecule& m) { m.stress = Mat3F32{}; },
       "record format 2 does not support float32 stress"},
      {"f64 velocities", [](Molecule& m) { m.velocities = std::vector<Vec3F64>(2); },
       "record format 2 does not support float64 velocities"},
      {"cell before stress",
       [](Molecule& m) {
         m.stress = Mat3F32{};
         m.cell = Mat3F32{};
       },
       "record format 2 does not support float32 cell"},
      {"charges first",
       [](Molecule& m) {
         m.velocities = std::vector<Vec3F64>(2);
         m.charges = std::vector<float>{0, 0};
       },
       "record format 2 does not support float32 charges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Molecule m = two_atoms();
    c.set(m);
    EXPECT_EQ(invalid(validate_record_format_compat(m, 2)), c.message);
    EXPECT_EQ(invalid(serialize_molecule_soa(m, 2)), c.message);
    EXPECT_EQ(minimum_record_format_for_molecule(m), c.message == "<ok>" ? 2u : 3u);
    EXPECT_EQ(invalid(validate_record_format_compat(m, 3)), "<ok>");
    EXPECT_TRUE(serialize_molecule_soa(m, 3));
  }
  for (std::uint32_t format : {0u, 1u, 4u, 7u}) {
    EXPECT_EQ(invalid(serialize_molecule_soa(two_atoms(), format)),
              "Unsupported record format " + std::to_string(format));
    auto f64 = Molecule::create_f64({}, {});
    EXPECT_EQ(invalid(validate_record_format_compat(*f64, format)),
              "Unsupported record format " + std::to_string(format));
  }
}

TEST(SoaTest, ResolvePositionsType) {
  struct Case {
    std::uint32_t format;
    std::optional<TypeTag> stored;
    std::string result;  // the tag, or the message
  };
  const std::vector<Case> cases = {
      {2, kTagVec3F64, "record format 2 does not support float64 positions"},
      {2, std::nullopt, "4"},
      {2, kTagVec3F32, "4"},
      {2, 9, "4"},
      {3, kTagVec3F32, "4"},
      {3, kTagVec3F64, "7"},
      {3, 9, "9"},
      {3, std::nullopt, "Missing positions dtype for record format 3"},
      {4, kTagVec3F32, "Unsupported record format 4"},
      {0, std::nullopt, "Unsupported record format 0"},
  };
  for (const Case& c : cases) {
    auto r = resolve_positions_type(c.format, c.stored);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.result)
        << c.format << " " << (c.stored ? int(*c.stored) : -1);
  }
}

}  // namespace
}  // namespace corvelin::storage
