// Record views: schemas of views and of sections, and the borrowed parse of flat retrieval.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/record_view.hpp"
#include "corvelin/storage/schema.hpp"
#include "corvelin/storage/soa.hpp"
#include "support/byte_fixtures.hpp"
#include "support/record_fixtures.hpp"
#include "support/record_views.hpp"

namespace corvelin::storage {
namespace {

namespace st = corvelin::storage;
using namespace corvelin::test;
constexpr auto text_bytes = test::text;

// ---------------------------------------------------------------- fast parse and section schemas

TEST(SoaFastParseTest, BorrowsEveryPieceOfTheRecord) {
  const Bytes bad_key = {0xFF};
  const Bytes record = RecordBuilder::f64_atoms({{1, 2, 3}, {4, 5, 6}})
                           .section(0, "energy", st::kTagF64, le<double>({1}))
                           .section(9, "k", 200, {1, 2})
                           .trailing({0, 0, 0})
                           .build();
  const auto ref = parse_mol_fast_soa(record, 24);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->n_atoms, 2u);
  EXPECT_EQ(ref->positions.data(), record.data() + 4);
  EXPECT_EQ(ref->positions.size(), 48u);
  EXPECT_EQ(ref->atomic_numbers.data(), record.data() + 52);
  EXPECT_EQ(ref->atomic_numbers.size(), 2u);
  ASSERT_EQ(ref->sections.size(), 2u);
  EXPECT_EQ(ref->sections[0].key, "energy");
  EXPECT_EQ(ref->sections[0].kind, 0);
  EXPECT_EQ(ref->sections[0].type_tag, st::kTagF64);
  EXPECT_EQ(load_le<double>(ref->sections[0].payload.data()), 1.0);
  EXPECT_EQ(ref->sections[1].kind, 9);
  EXPECT_EQ(ref->sections[1].type_tag, 200);
  EXPECT_EQ(ref->sections[1].payload.size(), 2u);
  EXPECT_GE(ref->sections[1].payload.data(), record.data());

  const Bytes bad = RecordBuilder::f32_atoms(0)
                        .section(2, "a", st::kTagNull, {})
                        .raw_section(2, bad_key, st::kTagNull, {})
                        .build();
  EXPECT_EQ(parse_mol_fast_soa(bad, 12).error().message(), "Invalid UTF-8 in SOA section key");
  const Bytes many = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
  EXPECT_EQ(parse_mol_fast_soa(many, std::numeric_limits<std::size_t>::max() / 0xFFFFFFFFu)
                .error()
                .message(),
            "SOA positions offset overflow");
}

TEST(SectionSchemaTest, DerivedSizesAndChecks) {
  auto f32 = [](std::size_t n) { return Bytes(4 * n); };
  auto tensor = [](std::vector<std::uint32_t> dims, std::size_t value_bytes) {
    return tensor_payload(std::move(dims), Bytes(value_bytes, 0));
  };
  const struct {
    std::uint8_t kind;
    std::string key;
    std::uint8_t tag;
    Bytes payload;
    std::size_t n_atoms;
    // Either the schema (per_atom, elem_bytes, slot_bytes) or the message.
    bool per_atom;
    std::size_t elem_bytes;
    std::size_t slot_bytes;
    std::string message;
  } cases[] = {
      {2, "k", st::kTagF64Array, Bytes(40), 10, false, 8, 40, ""},
      {2, "k", st::kTagF64Array, Bytes(41), 10, false, 0, 0,
       "Section 'k' has invalid payload length 41 for element size 8"},
      {1, "k", st::kTagF32Array, f32(10), 10, true, 4, 4, ""},
      {1, "k", st::kTagF32Array, f32(9), 10, false, 0, 0,
       "Section 'k' has invalid payload length 36 (expected 40)"},
      {0, "forces", st::kTagVec3F32, Bytes(24), 2, true, 12, 12, ""},
      {0, "energy", st::kTagF64, Bytes(8), 2, false, 8, 8, ""},
      {2, "forces", st::kTagVec3F32, Bytes(12), 2, false, 12, 12, ""},
      {1, "k", st::kTagF64, Bytes(8), 1, true, 8, 8, ""},
      {1, "k", st::kTagF64, Bytes(8), 2, false, 0, 0,
       "Section 'k' has invalid payload length 8 (expected 16)"},
      {1, "k", st::kTagF64Array, Bytes(8), std::numeric_limits<std::size_t>::max(), false, 0, 0,
       "Section 'k' payload length overflow"},
      {2, "k", st::kTagPbc, Bytes(5), 1, false, 3, 5, ""},  // no length rule at molecule scope
      {2, "k", st::kTagMat3F64, Bytes(8), 1, false, 72, 8, ""},
      {2, "k", st::kTagString, text_bytes("abc"), 1, false, 0, 0, ""},
      {1,
       "k",
       st::kTagString,
       {},
       1,
       false,
       0,
       0,
       "String section 'k' cannot be per-atom in flat extraction"},
      {1, "k", st::kTagString, {0xFF}, 1, false, 0, 0, "Invalid UTF-8 in section 'k'"},
      {1, "k", st::kTagNull, {}, 3, true, 0, 0, ""},
      {2,
       "k",
       st::kTagNull,
       {0},
       3,
       false,
       0,
       0,
       "Section 'k' has invalid payload length 1 (expected 0)"},
      {1, "k", st::kTagTensorF32, tensor({10, 3}, 120), 10, true, 4, 0, ""},
      {1, "k", st::kTagTensorF32, tensor({3, 10}, 120), 10, false, 0, 0,
       "Atom tensor property 'k' first dimension (3) doesn't match atom count (10)"},
      {1, "k", st::kTagTensorI64, tensor({}, 8), 10, false, 0, 0,
       "Atom tensor property 'k' must have at least one dimension"},
      {2, "k", st::kTagTensorI64, tensor({}, 8), 10, false, 8, 0, ""},
      {2, "k", st::kTagTensorF64, {}, 1, false, 0, 0, "Tensor payload missing rank"},
      {1, "k", 20, Bytes(4), 1, false, 0, 0,
       "Unsupported per-atom section type tag 20 for key 'k'"},
      {2, "k", 20, Bytes(5), 1, false, 5, 5, ""},
  };
  for (const auto& c : cases) {
    const SoaSectionRef ref{c.key, c.payload, c.kind, c.tag};
    const auto schema = section_schema_from_ref(ref, c.n_atoms);
    if (!c.message.empty()) {
      ASSERT_FALSE(schema) << c.message;
      EXPECT_EQ(schema.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(schema) << schema.error().message();
    EXPECT_EQ(*schema,
              (SectionSchema{c.key, c.kind, c.tag, c.per_atom, c.elem_bytes, c.slot_bytes}))
        << c.key << " tag " << int(c.tag);
  }
}

// ---------------------------------------------------------------- schemas of views

TEST(SoaViewSchemaTest, ListsBuiltinsInSchemaOrderThenCustomSections) {
  auto b = RecordBuilder::f32_atoms(2);
  const auto view = view_of(b.section(0, "forces", st::kTagVec3F32, Bytes(24))
                                .section(1, "tags", st::kTagF32Array, Bytes(8))
                                .section(0, "energy", st::kTagF64, Bytes(8))
                                .section(7, "odd", st::kTagI64, Bytes(8))
                                .build());
  const auto schema = view.database_schema();
  ASSERT_TRUE(schema) << schema.error().to_string();
  const std::vector<st::DatabaseSchemaSection> want = {
      {"energy", 0, st::kTagF64, false, 8, 8},
      {"forces", 0, st::kTagVec3F32, true, 12, 12},
      {"tags", 1, st::kTagF32Array, true, 4, 4},
      {"odd", 7, st::kTagI64, false, 8, 8},
  };
  EXPECT_EQ(schema->sections, want);
  EXPECT_EQ(schema->positions_type, st::kTagVec3F32);
  EXPECT_EQ(view_of(RecordBuilder::f32_atoms(0).build(), f64_context()).database_schema(),
            (st::DatabaseSchema{{}, st::kTagVec3F64}));
}

TEST(SoaViewSchemaTest, AgreesWithTheEngineSchemaOfTheRecord) {
  for (const Molecule& m : {full_molecule(), *Molecule::create_f64({{1, 2, 3}}, {1})}) {
    const Bytes record = encode_molecule(m);
    const std::uint8_t positions_type = st::molecule_positions_type(m);
    const auto view = view_of(record, *SoaContext::for_record_format(3, positions_type));
    const auto engine = st::record_schema(record, 3, positions_type);
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ(st::schema_lock_from_database_schema(*view.database_schema()), *engine);
  }
}

TEST(SoaViewSchemaTest, Failures) {
  const auto base = RecordBuilder::f32_atoms(2);
  auto schema_error = [&](std::uint8_t kind, std::string_view key, std::uint8_t tag,
                          const Bytes& payload) {
    return shown(
        view_of(RecordBuilder(base).section(kind, key, tag, payload).build()).database_schema());
  };
  EXPECT_EQ(schema_error(0, "forces", st::kTagVec3F32, Bytes(12)),
            "Section 'forces' has invalid payload length 12 (expected 24)");
  EXPECT_EQ(schema_error(2, "k", 20, {}), "Unsupported section type tag 20 for 'k'");
  EXPECT_EQ(schema_error(0, "charges", st::kTagF64Array, Bytes(8)),
            "Section 'charges' has invalid payload length 8 (expected 16)");
  const Bytes bad_key = {0xFF};
  EXPECT_EQ(
      shown(view_of(RecordBuilder(base).raw_section(2, bad_key, st::kTagF64, Bytes(8)).build())
                .database_schema()),
      "Invalid UTF-8 in section key");
}

TEST(SoaViewSchemaTest, SchemaSectionSizes) {
  // Sections of a record of two atoms, each with its payload length.
  const struct {
    std::size_t payload_len;
    st::DatabaseSchemaSection section;
  } cases[] = {
      // Strings, nulls and tensors have slot 0 and unchecked lengths, even per atom.
      {5, {"s", 1, st::kTagString, true, 0, 0}},
      {3, {"n", 1, st::kTagNull, true, 0, 0}},
      {1, {"t", 1, st::kTagTensorI32, true, 4, 0}},
      // Molecule scope keeps the payload length as its slot, whatever it is.
      {41, {"a", 2, st::kTagF64Array, false, 8, 41}},
      {36, {"cell", 0, st::kTagMat3F32, false, 36, 36}},
      {6, {"p", 1, st::kTagPbc, true, 3, 3}},
  };
  for (const auto& c : cases) {
    const st::DatabaseSchemaSection& s = c.section;
    EXPECT_EQ(*database_schema_section(s.kind, s.key, s.type_tag, c.payload_len, 2), s) << s.key;
  }
  EXPECT_EQ(shown(database_schema_section(1, "big", st::kTagVec3F64, 0,
                                          std::numeric_limits<std::size_t>::max())),
            "Section 'big' payload length overflow");
  EXPECT_EQ(shown(database_schema_section(1, "k", 18, 0, 0)),
            "Unsupported section type tag 18 for 'k'");
}

}  // namespace
}  // namespace corvelin::storage
