// Record views: structural parse, accessors, decoders, schemas and the borrowed parse.
#include "corvelin/storage/record_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/schema.hpp"
#include "corvelin/storage/soa.hpp"
#include "support/byte_fixtures.hpp"
#include "support/molecules.hpp"
#include "support/record_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::storage {
namespace {

namespace st = corvelin::storage;
using test::le;
using test::RecordBuilder;
using test::tensor_payload;
constexpr auto text_bytes = test::text;

SoaContext f32_context() { return SoaContext{12, st::kTagVec3F32}; }
SoaContext f64_context() { return SoaContext{24, st::kTagVec3F64}; }

SoaMoleculeView view_of(const Bytes& record, SoaContext context = f32_context()) {
  auto view = SoaMoleculeView::from_bytes(record, context);
  EXPECT_TRUE(view.has_value()) << view.error().to_string();
  return std::move(*view);
}

std::string parse_error(const Bytes& record, SoaContext context = f32_context()) {
  auto view = SoaMoleculeView::from_storage(SoaBytes(record), context.positions_stride,
                                            context.positions_type);
  EXPECT_FALSE(view.has_value());
  if (view) return "";
  EXPECT_EQ(view.error().kind(), ErrorKind::InvalidData);
  return view.error().message();
}

// The text Python shows for a failed result (the error's display text).
template <class T>
std::string shown(const Result<T>& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return "";
  return result.error().to_string();
}

// ---------------------------------------------------------------- context and structure

TEST(SoaContextTest, RecordFormatsAndPositionsTypes) {
  auto f2 = SoaContext::for_record_format(2, std::nullopt);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->positions_stride, 12u);
  EXPECT_EQ(f2->positions_type, 4);
  // Format 2 ignores the lock, even a double-precision one.
  EXPECT_EQ(SoaContext::for_record_format(2, 7)->positions_type, 4);
  EXPECT_EQ(SoaContext::for_record_format(3, 4)->positions_stride, 12u);
  auto f3 = SoaContext::for_record_format(3, 7);
  ASSERT_TRUE(f3);
  EXPECT_EQ(f3->positions_stride, 24u);
  EXPECT_EQ(f3->positions_type, 7);
  EXPECT_EQ(SoaContext::for_record_format(3, std::nullopt).error().message(),
            "Missing positions dtype for record format 3");
  EXPECT_EQ(SoaContext::for_record_format(3, 9).error().message(),
            "Unsupported positions type tag 9");
  EXPECT_EQ(SoaContext::for_record_format(4, 4).error().message(), "Unsupported record format 4");
}

TEST(SoaViewParseTest, FullRecordLocatesEverySection) {
  auto b = RecordBuilder::f32_atoms(2);
  b.section(0, "energy", st::kTagF64, le<double>({1.5}))
      .section(0, "forces", st::kTagVec3F32, Bytes(24, 0))
      .section(1, "a", st::kTagF64Array, le<double>({1, 2}))
      .section(0, "custom", st::kTagI64, le<std::int64_t>({7}))
      .section(5, "odd", st::kTagNull, {})
      .section(2, "forces", st::kTagF64, le<double>({3}))
      .section(0, "pbc", st::kTagPbc, {1, 0, 1});
  const Bytes record = b.build();
  const auto view = view_of(record);

  EXPECT_EQ(view.n_atoms(), 2u);
  EXPECT_EQ(view.positions().data(), view.bytes().data() + 4);
  EXPECT_EQ(view.positions().size(), 24u);
  EXPECT_EQ(view.atomic_numbers().data(), view.bytes().data() + 28);
  EXPECT_EQ(view.positions_type(), st::kTagVec3F32);
  EXPECT_EQ(view.bytes().size(), record.size());
  EXPECT_EQ(view.atomic_numbers()[1], 2);

  const std::size_t energy_payload = b.section_start(0) + 2 + 6 + 5;
  EXPECT_EQ(view.slot(Builtin::Energy), (SectionSpan{energy_payload, 8, st::kTagF64}));
  EXPECT_EQ(view.slot(Builtin::Forces)->len, 24u);
  EXPECT_EQ(view.slot(Builtin::Pbc)->type_tag, st::kTagPbc);
  for (Builtin s :
       {Builtin::Cell, Builtin::Stress, Builtin::Charges, Builtin::Velocities, Builtin::Name}) {
    EXPECT_FALSE(view.slot(s).has_value()) << builtin_key(s);
  }
  EXPECT_EQ(load_le<double>(view.builtin_payload(*view.slot(Builtin::Energy)).data()), 1.5);

  // Custom sections keep record order and stored kinds; builtin names under kind 2 are custom.
  const auto& custom = view.custom_sections();
  ASSERT_EQ(custom.size(), 4u);
  const std::size_t a = b.section_start(2);
  EXPECT_EQ(custom[0], (LazySection{a + 2, a + 2 + 1 + 5, 16, 1, 1, st::kTagF64Array}));
  EXPECT_EQ(custom[1].kind, 0);
  EXPECT_EQ(custom[2].kind, 5);
  EXPECT_EQ(custom[3].kind, 2);
  std::vector<std::string> keys;
  for (const auto& s : custom) keys.emplace_back(*view.lazy_section_key(s));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "custom", "odd", "forces"}));
  const ByteSpan payload = view.section_payload(custom[3]);
  EXPECT_EQ(Bytes(payload.begin(), payload.end()), le<double>({3}));
}

TEST(SoaViewParseTest, SmallestRecordsDuplicatesAndTrailingBytes) {
  const auto empty = view_of({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(empty.n_atoms(), 0u);
  EXPECT_TRUE(empty.positions().empty());
  EXPECT_TRUE(empty.custom_sections().empty());
  EXPECT_EQ(parse_error({0, 0, 0, 0, 0}), "SOA record too small");

  auto b = RecordBuilder::f32_atoms(1);
  b.section(0, "energy", st::kTagF64, le<double>({1}))
      .section(0, "energy", st::kTagF32, le<float>({2}))
      .trailing({9, 9, 9});
  const auto view = view_of(b.build());
  EXPECT_EQ(view.slot(Builtin::Energy)->type_tag, st::kTagF32);
  EXPECT_EQ(*view.energy(), 2.0);
  EXPECT_TRUE(view.custom_sections().empty());
}

// The message each parser gives for a record cut to `len` bytes.
struct CutExpectation {
  std::string view;
  std::string fast;
};

CutExpectation expected_cut(const RecordBuilder& b, const std::vector<std::size_t>& key_lens,
                            std::size_t len, std::size_t n_atoms) {
  if (len < 4) return {"SOA record too small", "SOA n_atoms truncated"};
  const std::size_t positions_end = 4 + 12 * n_atoms;
  const std::size_t numbers_end = positions_end + n_atoms;
  if (len < 6) {
    // Too small for the view parse; the fast parse reads on until something does not fit.
    if (len < positions_end) return {"SOA record too small", "SOA positions truncated"};
    if (len < numbers_end) return {"SOA record too small", "SOA atomic_numbers truncated"};
    return {"SOA record too small", "SOA n_sections truncated"};
  }
  if (len < positions_end) return {"SOA record truncated at positions", "SOA positions truncated"};
  if (len < numbers_end) {
    return {"SOA record truncated at atomic_numbers", "SOA atomic_numbers truncated"};
  }
  if (len < numbers_end + 2) {
    return {"SOA record truncated at atomic_numbers", "SOA n_sections truncated"};
  }
  for (std::size_t i = 0; i < key_lens.size(); ++i) {
    const std::size_t o = b.section_start(i);
    const std::size_t k = key_lens[i];
    if (len == o) return {"SOA section header truncated", "SOA section kind truncated"};
    if (len == o + 1) return {"SOA section header truncated", "SOA section key length truncated"};
    if (len < o + 2 + k) return {"SOA section key truncated", "SOA section key truncated"};
    if (len == o + 2 + k) return {"SOA section header truncated", "SOA section type tag truncated"};
    if (len < o + 7 + k) {
      return {"SOA section header truncated", "SOA section payload length truncated"};
    }
    const std::size_t end = i + 1 < key_lens.size() ? b.section_start(i + 1) : SIZE_MAX;
    if (len < end) return {"SOA section payload truncated", "SOA section payload truncated"};
  }
  return {"", ""};
}

TEST(SoaViewParseTest, RecordCutAtEveryLengthFailsWithItsBoundary) {
  auto b = RecordBuilder::f32_atoms(1);
  b.section(0, "energy", st::kTagF64, le<double>({1}))
      .section(2, "key", st::kTagF64Array, le<double>({1, 2}));
  const Bytes record = b.build();
  for (std::size_t len = 0; len < record.size(); ++len) {
    const Bytes cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(len));
    const auto want = expected_cut(b, {6, 3}, len, 1);
    EXPECT_EQ(parse_error(cut), want.view) << "cut at " << len;
    const auto fast = parse_mol_fast_soa(cut, 12);
    ASSERT_FALSE(fast.has_value()) << "cut at " << len;
    EXPECT_EQ(fast.error().message(), want.fast) << "cut at " << len;
  }
}

TEST(SoaViewParseTest, OverflowingCountsAndEmptyAtomsWithSections) {
  // 0xFFFFFFFF atoms: with a huge stride the product overflows; with 12 it does not fit.
  const Bytes many = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  auto overflow = SoaMoleculeView::from_storage(SoaBytes(many), huge, st::kTagVec3F32);
  EXPECT_EQ(overflow.error().message(), "SOA positions overflow");
  EXPECT_EQ(parse_error(many), "SOA record truncated at positions");
  EXPECT_EQ(parse_mol_fast_soa(many, huge).error().message(), "SOA positions byte length overflow");

  // A huge payload length is reported as truncated, never read.
  Bytes bad = RecordBuilder::f32_atoms(0).section(2, "k", st::kTagNull, {}).build();
  store_le<std::uint32_t>(bad.data() + bad.size() - 4, 0xFFFFFFFFu);
  EXPECT_EQ(parse_error(bad), "SOA section payload truncated");
  EXPECT_EQ(parse_mol_fast_soa(bad, 12).error().message(), "SOA section payload truncated");
}

TEST(SoaViewParseTest, FromBytesReportsTheParseError) {
  auto view = SoaMoleculeView::from_bytes({1, 0, 0, 0, 0, 0}, f32_context());
  EXPECT_EQ(shown(view), "Invalid data: SOA record truncated at positions");
}

TEST(SoaViewParseTest, SharedBytesKeepTheirOwnerAliveAndReleaseItOnFailure) {
  auto map = std::make_shared<Bytes>(
      RecordBuilder::f32_atoms(2).section(0, "energy", st::kTagF64, le<double>({4})).build());
  // The record sits inside a larger map, behind 3 unrelated bytes.
  map->insert(map->begin(), {7, 7, 7});
  const ByteSpan range = ByteSpan(*map).subspan(3);
  std::weak_ptr<Bytes> watch = map;
  {
    auto view = SoaMoleculeView::from_storage(
        SoaBytes(st::SharedMmapBytes(std::shared_ptr<const void>(map), range)), 12,
        st::kTagVec3F32);
    ASSERT_TRUE(view);
    map.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(view->is_shared());
    EXPECT_EQ(view->bytes().data(), range.data());  // read in place, not copied
    EXPECT_EQ(**view->energy(), 4.0);
  }
  EXPECT_TRUE(watch.expired());

  auto short_map = std::make_shared<Bytes>(Bytes{1, 2, 3});
  watch = short_map;
  auto failed = SoaMoleculeView::from_storage(
      SoaBytes(st::SharedMmapBytes(std::shared_ptr<const void>(short_map), *short_map)), 12,
      st::kTagVec3F32);
  EXPECT_FALSE(failed);
  short_map.reset();
  EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- accessors

TEST(SoaViewAccessorTest, KeysAreCheckedOnlyWhenRead) {
  const Bytes bad_key = {'k', 0xFF};
  const auto view = view_of(RecordBuilder::f32_atoms(1)
                                .section(2, "m", st::kTagF64, le<double>({1}))
                                .raw_section(1, bad_key, st::kTagF64, le<double>({2}))
                                .section(1, "good", st::kTagF64, le<double>({3}))
                                .build());
  const auto& custom = view.custom_sections();
  EXPECT_EQ(shown(view.lazy_section_key(custom[1])), "Invalid UTF-8 in section key");
  // Kind 2 never touches the kind-1 key; kind 1 stops at it even though "good" comes later.
  auto found = view.find_custom_section(2, "m");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->payload_offset, custom[0].payload_offset);
  EXPECT_FALSE(*view.find_custom_section(2, "good"));
  EXPECT_EQ(shown(view.find_custom_section(1, "good")), "Invalid UTF-8 in section key");
  // The failure leaves the view usable.
  EXPECT_EQ(*view.lazy_section_key(custom[2]), "good");
}

TEST(SoaViewAccessorTest, PbcAndEnergy) {
  auto with = [](std::string_view key, std::uint8_t tag, const Bytes& payload) {
    return view_of(RecordBuilder::f32_atoms(0).section(0, key, tag, payload).build());
  };
  EXPECT_EQ(**with("pbc", st::kTagString, {0, 2, 1}).pbc(),
            (std::array<bool, 3>{false, true, true}));
  EXPECT_EQ(shown(with("pbc", st::kTagPbc, {1, 1, 1, 1}).pbc()), "Invalid pbc payload length");
  EXPECT_EQ(**with("energy", st::kTagF32, le<float>({0.1f})).energy(), static_cast<double>(0.1f));
  EXPECT_EQ(**with("energy", st::kTagF64, le<double>({0.1})).energy(), 0.1);
  EXPECT_EQ(shown(with("energy", st::kTagF64, le<float>({1})).energy()),
            "Invalid f64 payload length");
  EXPECT_EQ(shown(with("energy", st::kTagF32, le<double>({1})).energy()),
            "Invalid f32 payload length");
  EXPECT_EQ(shown(with("energy", st::kTagF64Array, le<double>({1})).energy()),
            "Unsupported energy type tag 3");
  const auto none = view_of(RecordBuilder::f32_atoms(0).build());
  EXPECT_FALSE(*none.pbc());
  EXPECT_FALSE(*none.energy());
}

TEST(SoaViewAccessorTest, AtomAtInBothPrecisions) {
  const auto f32 = view_of(RecordBuilder::f32_atoms(3).build());
  EXPECT_EQ(**f32.atom_at(2), (Atom{2.0f, 2.5f, -2.0f, 3}));
  EXPECT_FALSE(*f32.atom_at(3));

  const Bytes f64_record = RecordBuilder::f64_atoms({{0.1, 0.2, 0.3}}).build();
  const auto f64 = view_of(f64_record, f64_context());
  EXPECT_EQ(**f64.atom_at(0), (Atom{0.1f, 0.2f, 0.3f, 1}));
  EXPECT_FALSE(*f64.atom_at(1));

  // A positions type that does not fit the stride is refused, never read past the positions.
  const auto mismatched = view_of(f64_record, SoaContext{24, st::kTagVec3F32});
  EXPECT_EQ(shown(mismatched.atom_at(0)), "Unsupported positions type tag 4");
  const auto unknown = view_of(f64_record, SoaContext{24, 9});
  EXPECT_EQ(shown(unknown.atom_at(0)), "Unsupported positions type tag 9");
}

TEST(SoaViewAccessorTest, SameSchemaAs) {
  auto forces = [](std::uint32_t n) {
    return view_of(
        RecordBuilder::f32_atoms(n).section(0, "forces", st::kTagVec3F32, Bytes(12 * n)).build());
  };
  auto scalar = [](std::uint32_t n, std::string_view key, double value) {
    return view_of(
        RecordBuilder::f32_atoms(n).section(2, key, st::kTagF64, le<double>({value})).build());
  };
  EXPECT_TRUE(*forces(3).same_schema_as(forces(3)));
  EXPECT_FALSE(*forces(3).same_schema_as(forces(4)));
  EXPECT_TRUE(*scalar(3, "e", 1).same_schema_as(scalar(4, "e", 2)));
  EXPECT_FALSE(*scalar(3, "e", 1).same_schema_as(scalar(3, "f", 1)));
  EXPECT_FALSE(*scalar(3, "e", 1).same_schema_as(forces(3)));

  const auto base = RecordBuilder::f32_atoms(1);
  const auto a = view_of(RecordBuilder(base).section(1, "k", st::kTagF64, Bytes(8)).build());
  EXPECT_FALSE(*a.same_schema_as(
      view_of(RecordBuilder(base).section(2, "k", st::kTagF64, Bytes(8)).build())));
  EXPECT_FALSE(*a.same_schema_as(
      view_of(RecordBuilder(base).section(1, "k", st::kTagI64, Bytes(8)).build())));
  EXPECT_FALSE(*a.same_schema_as(
      view_of(RecordBuilder(base).section(1, "k", st::kTagF64Array, Bytes(16)).build())));
  // Different precision of positions is a different schema even with equal sections.
  EXPECT_FALSE(*view_of(RecordBuilder::f32_atoms(0).build())
                    .same_schema_as(view_of(RecordBuilder::f32_atoms(0).build(), f64_context())));

  const Bytes bad_key = {0xC0, 0x80};
  const auto bad =
      view_of(RecordBuilder(base).raw_section(1, bad_key, st::kTagF64, Bytes(8)).build());
  EXPECT_EQ(shown(bad.same_schema_as(bad)), "Invalid UTF-8 in section key");
  // A difference found before the keys are compared wins over the bad key.
  EXPECT_FALSE(*bad.same_schema_as(forces(1)));
}

// ---------------------------------------------------------------- decoders

TEST(SoaDecodeTest, Vec3AndMat3) {
  const auto f32 = py_decode_vec3_data(le<float>({1, 2, 3, 4, 5, 6}), st::kTagVec3F32, "forces");
  EXPECT_EQ(*f32, Vec3Data(std::vector<Vec3F32>{{1, 2, 3}, {4, 5, 6}}));
  const auto f64 = py_decode_vec3_data(le<double>({1, 2, 3}), st::kTagVec3F64, "forces");
  EXPECT_EQ(*f64, Vec3Data(std::vector<Vec3F64>{{1, 2, 3}}));
  EXPECT_EQ(*py_decode_vec3_data({}, st::kTagVec3F32, "forces"), Vec3Data(std::vector<Vec3F32>{}));
  EXPECT_EQ(shown(py_decode_vec3_data(Bytes(25), st::kTagVec3F32, "forces")),
            "Invalid vec3<f32> payload length");
  EXPECT_EQ(shown(py_decode_vec3_data(Bytes(36), st::kTagVec3F64, "forces")),
            "Invalid vec3<f64> payload length");
  EXPECT_EQ(shown(py_decode_vec3_data(Bytes(24), st::kTagF64Array, "forces")),
            "Unsupported forces type tag 3");

  const auto m64 =
      py_decode_mat3_data(le<double>({1, 2, 3, 4, 5, 6, 7, 8, 9}), st::kTagMat3F64, "cell");
  EXPECT_EQ(*m64, Mat3Data(Mat3F64{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}));
  const auto m32 =
      py_decode_mat3_data(le<float>({1, 2, 3, 4, 5, 6, 7, 8, 9}), st::kTagMat3F32, "stress");
  EXPECT_EQ(std::get<Mat3F32>(*m32)[2][0], 7.0f);
  EXPECT_EQ(shown(py_decode_mat3_data(Bytes(36), st::kTagMat3F64, "cell")),
            "Invalid mat3x3<f64> payload length");
  EXPECT_EQ(shown(py_decode_mat3_data(Bytes(72), st::kTagMat3F32, "cell")),
            "Invalid mat3x3<f32> payload length");
  EXPECT_EQ(shown(py_decode_mat3_data(Bytes(72), st::kTagVec3F64, "stress")),
            "Unsupported stress type tag 7");
}

TEST(SoaDecodeTest, PropertyValuesRoundTripThroughTheirPayloads) {
  const std::vector<PropertyValue> values = {
      std::monostate{},
      -2.5,
      std::int64_t{-7},
      std::string("h\xC3\xA9"),
      std::string(),
      std::vector<double>{1, -2},
      std::vector<Vec3F32>{{1, 2, 3}},
      std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 5},
      std::vector<float>{0.5f},
      std::vector<Vec3F64>{{1, 2, 3}, {4, 5, 6}},
      std::vector<std::int32_t>{-1, 2, 3},
      std::vector<double>{},
      TensorData(TensorValues<float>{{2, 3}, {1, 2, 3, 4, 5, 6}}),
      TensorData(TensorValues<double>{{}, {4.5}}),
      TensorData(TensorValues<std::int32_t>{{2, 0}, {}}),
      TensorData(TensorValues<std::int64_t>{{3}, {1, 2, 3}}),
  };
  for (const PropertyValue& value : values) {
    const Bytes payload = *st::property_value_to_bytes(value);
    const auto decoded = decode_property_value(st::property_value_type_tag(value), payload);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, value) << "variant " << value.index();
  }
}

TEST(SoaDecodeTest, PropertyValueLengthAndTagErrors) {
  const struct {
    std::uint8_t tag;
    Bytes payload;
    std::string message;
  } cases[] = {
      {st::kTagF64, Bytes(4), "Invalid f64 payload length"},
      {st::kTagI64, Bytes(9), "Invalid i64 payload length"},
      {st::kTagString, {0xFF}, "Invalid UTF-8 in string property"},
      {st::kTagF64Array, Bytes(12), "Invalid f64 array payload length"},
      {st::kTagVec3F32, Bytes(13), "Invalid vec3<f32> payload length"},
      {st::kTagI64Array, Bytes(7), "Invalid i64 array payload length"},
      {st::kTagF32Array, Bytes(6), "Invalid f32 array payload length"},
      {st::kTagVec3F64, Bytes(12), "Invalid vec3<f64> payload length"},
      {st::kTagI32Array, Bytes(3), "Invalid i32 array payload length"},
      {st::kTagNull, Bytes(1), "Null property payload must be empty"},
      {st::kTagPbc, Bytes(3), "Unsupported property type tag 9"},
      {st::kTagMat3F64, Bytes(72), "Unsupported property type tag 10"},
      {st::kTagF32, Bytes(4), "Unsupported property type tag 11"},
      {st::kTagMat3F32, Bytes(36), "Unsupported property type tag 12"},
      {18, {}, "Unsupported property type tag 18"},
      {255, {}, "Unsupported property type tag 255"},
      // Tensor payloads: the engine's rules behind the display prefix.
      {st::kTagTensorF32, {}, "Invalid data: Tensor payload missing rank"},
      {st::kTagTensorF32, {2, 0, 0, 0}, "Invalid data: Tensor payload truncated at shape"},
      {st::kTagTensorF64,
       {1, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       "Invalid data: Tensor payload length 12 is not divisible by element size 8"},
      {st::kTagTensorF32, {0}, "Invalid data: Tensor shape [] expects 1 values, got 0"},
      {st::kTagTensorI64,
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       "Invalid data: Tensor shape [0] expects 0 values, got 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(decode_property_value(c.tag, c.payload)), c.message) << int(c.tag);
  }
  // A 2 x 3 f32 tensor needs 24 value bytes: 20 fail.
  Bytes tensor = {2, 2, 0, 0, 0, 3, 0, 0, 0};
  tensor.resize(tensor.size() + 20);
  EXPECT_EQ(shown(decode_property_value(st::kTagTensorF32, tensor)),
            "Invalid data: Tensor shape [2, 3] expects 6 values, got 5");
}

// The stored record of a molecule as the engine writes it.
Bytes encode_molecule(const Molecule& m) {
  auto record = st::serialize_molecule_soa(m, 3);
  EXPECT_TRUE(record) << record.error().message();
  return std::move(*record);
}

Molecule full_molecule() {
  Molecule m = *Molecule::create({{0, 1, 2}, {3, 4, 5}}, {8, 1});
  m.name = "water \xE2\x82\xAC";
  m.forces = Vec3Data(std::vector<Vec3F64>{{1, 2, 3}, {-1, -2, -3}});
  m.energy = FloatScalarData(-1.25);
  m.charges = FloatArrayData(std::vector<float>{0.5f, -0.5f});
  m.velocities = Vec3Data(std::vector<Vec3F32>{{0.1f, 0.2f, 0.3f}, {0, 0, 0}});
  m.cell = Mat3Data(Mat3F64{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  m.pbc = std::array<bool, 3>{true, false, true};
  m.stress = Mat3Data(Mat3F32{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}});
  m.atom_properties["tags"] = std::vector<std::int32_t>{1, 2};
  m.atom_properties["q"] = TensorData(TensorValues<double>{{2, 2}, {1, 2, 3, 4}});
  m.properties["smiles"] = std::string("O");
  m.properties["n"] = std::int64_t{3};
  m.properties["none"] = std::monostate{};
  m.properties["energy"] = 2.0;  // a builtin name at molecule scope is an ordinary property
  return m;
}

TEST(SoaMaterializeTest, RoundTripsEveryField) {
  const Molecule m = full_molecule();
  EXPECT_EQ(*view_of(encode_molecule(m)).materialize(), m);

  Molecule f64 = *Molecule::create_f64({{0.1, 0.2, 0.3}}, {6});
  f64.energy = FloatScalarData(1.5f);  // single precision stays single
  f64.charges = FloatArrayData(std::vector<double>{0.25});
  f64.cell = Mat3Data(Mat3F32{});
  const auto view = view_of(encode_molecule(f64), f64_context());
  const Molecule back = *view.materialize();
  EXPECT_EQ(back, f64);
  EXPECT_EQ(back.energy->index(), 0u);
  EXPECT_EQ(**view.energy(), 1.5);

  const Molecule empty = *Molecule::create({}, {});
  EXPECT_EQ(*view_of({0, 0, 0, 0, 0, 0}).materialize(), empty);
}

TEST(SoaMaterializeTest, CustomSectionRules) {
  const auto base = RecordBuilder::f32_atoms(1);
  // Kind-0 keys that are no builtin and kinds past 2 are skipped, whatever their payload.
  const auto skipped = view_of(RecordBuilder(base)
                                   .section(0, "other", 9, Bytes(5))
                                   .section(7, "x", 200, {})
                                   .section(2, "k", st::kTagF64, le<double>({1}))
                                   .section(2, "k", st::kTagI64, le<std::int64_t>({2}))
                                   .build());
  const Molecule m = *skipped.materialize();
  EXPECT_TRUE(m.atom_properties.empty());
  ASSERT_EQ(m.properties.size(), 1u);
  EXPECT_EQ(m.properties.at("k"), PropertyValue(std::int64_t{2}));

  const auto pbc_custom =
      view_of(RecordBuilder(base).section(1, "flags", st::kTagPbc, {1, 0, 1}).build());
  EXPECT_EQ(shown(pbc_custom.materialize()), "Unsupported property type tag 9");
  const Bytes bad_key = {0xFF};
  const auto bad = view_of(RecordBuilder(base).raw_section(9, bad_key, st::kTagNull, {}).build());
  EXPECT_EQ(shown(bad.materialize()), "Invalid UTF-8 in section key");
}

TEST(SoaMaterializeTest, BuiltinErrorsInDecodingOrder) {
  const auto base = RecordBuilder::f32_atoms(2);
  const struct {
    std::string key;
    std::uint8_t tag;
    Bytes payload;
    std::string message;
  } cases[] = {
      {"charges", st::kTagF64Array, Bytes(12), "Invalid f64 array payload length"},
      {"charges", st::kTagF32Array, Bytes(6), "Invalid f32 array payload length"},
      {"charges", st::kTagVec3F32, Bytes(8), "Unsupported charges type tag 4"},
      {"cell", st::kTagMat3F64, Bytes(36), "Invalid mat3x3<f64> payload length"},
      {"energy", st::kTagF64, Bytes(4), "Invalid f64 payload length"},
      {"energy", st::kTagF32, Bytes(8), "Invalid f32 payload length"},
      {"energy", st::kTagI64, Bytes(8), "Unsupported energy type tag 1"},
      {"forces", st::kTagVec3F32, Bytes(25), "Invalid vec3<f32> payload length"},
      {"forces", st::kTagF64Array, Bytes(24), "Unsupported forces type tag 3"},
      {"name", st::kTagString, {'a', 0xFF}, "Invalid UTF-8 in name"},
      {"pbc", st::kTagPbc, Bytes(4), "Invalid pbc payload length"},
      {"stress", st::kTagVec3F32, Bytes(36), "Unsupported stress type tag 4"},
      {"velocities", st::kTagVec3F64, Bytes(12), "Invalid vec3<f64> payload length"},
  };
  for (const auto& c : cases) {
    const auto view = view_of(RecordBuilder(base).section(0, c.key, c.tag, c.payload).build());
    EXPECT_EQ(shown(view.materialize()), c.message) << c.key;
  }
  // Charges are decoded before the cell, whatever the record order.
  const auto both = view_of(RecordBuilder(base)
                                .section(0, "cell", st::kTagMat3F64, Bytes(1))
                                .section(0, "charges", st::kTagF64Array, Bytes(1))
                                .build());
  EXPECT_EQ(shown(both.materialize()), "Invalid f64 array payload length");
  // Stored element counts are taken as they are; a name's tag is not examined.
  const auto loose = view_of(RecordBuilder(base)
                                 .section(0, "forces", st::kTagVec3F32, Bytes(36))
                                 .section(0, "name", st::kTagNull, text_bytes("n"))
                                 .build());
  const Molecule m = *loose.materialize();
  EXPECT_EQ(vec3_len(*m.forces), 3u);
  EXPECT_EQ(m.name, "n");
  // Positions that do not fit the positions type are refused.
  const auto odd = view_of(RecordBuilder::f32_atoms(1).build(), SoaContext{12, 9});
  EXPECT_EQ(shown(odd.materialize()), "Unsupported positions type tag 9");
}

// ---------------------------------------------------------------- fast parse and section schemas

// Random damage to a full record: every parse, accessor, decoder and schema either fails with
// an error or stays inside the record (the sanitizer build checks every read).
TEST(SoaDamageTest, DamagedRecordsFailOrDecodeWithinBounds) {
  const Bytes clean = encode_molecule(full_molecule());
  std::mt19937_64 rng(1212);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes record = clean;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      record[rng() % record.size()] = static_cast<std::uint8_t>(rng());
    }
    if (round % 4 == 0) record.resize(rng() % record.size());
    if (auto fast = parse_mol_fast_soa(record, 12)) {
      for (const SoaSectionRef& section : fast->sections) {
        (void)section_schema_from_ref(section, fast->n_atoms);
      }
    }
    auto view = SoaMoleculeView::from_bytes(record, f32_context());
    if (!view) continue;
    ++parsed;
    (void)view->same_schema_as(*view);
    (void)view->materialize();
    (void)view->database_schema();
    (void)view->pbc();
    (void)view->energy();
    for (std::size_t i = 0; i <= std::min<std::size_t>(view->n_atoms(), 4); ++i) {
      (void)view->atom_at(i);
    }
    for (const LazySection& section : view->custom_sections()) {
      (void)view->lazy_section_key(section);
      (void)decode_property_value(section.type_tag, view->section_payload(section));
    }
  }
  EXPECT_GT(parsed, 100);
}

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
  // Strings, nulls and tensors have slot 0 and unchecked lengths, even per atom.
  EXPECT_EQ(*database_schema_section(1, "s", st::kTagString, 5, 2),
            (st::DatabaseSchemaSection{"s", 1, st::kTagString, true, 0, 0}));
  EXPECT_EQ(*database_schema_section(1, "n", st::kTagNull, 3, 2),
            (st::DatabaseSchemaSection{"n", 1, st::kTagNull, true, 0, 0}));
  EXPECT_EQ(*database_schema_section(1, "t", st::kTagTensorI32, 1, 2),
            (st::DatabaseSchemaSection{"t", 1, st::kTagTensorI32, true, 4, 0}));
  // Molecule scope keeps the payload length as its slot, whatever it is.
  EXPECT_EQ(*database_schema_section(2, "a", st::kTagF64Array, 41, 2),
            (st::DatabaseSchemaSection{"a", 2, st::kTagF64Array, false, 8, 41}));
  EXPECT_EQ(*database_schema_section(0, "cell", st::kTagMat3F32, 36, 2),
            (st::DatabaseSchemaSection{"cell", 0, st::kTagMat3F32, false, 36, 36}));
  EXPECT_EQ(*database_schema_section(1, "p", st::kTagPbc, 6, 2),
            (st::DatabaseSchemaSection{"p", 1, st::kTagPbc, true, 3, 3}));
  EXPECT_EQ(shown(database_schema_section(1, "big", st::kTagVec3F64, 0,
                                          std::numeric_limits<std::size_t>::max())),
            "Section 'big' payload length overflow");
  EXPECT_EQ(shown(database_schema_section(1, "k", 18, 0, 0)),
            "Unsupported section type tag 18 for 'k'");
}

// ---------------------------------------------------------------- views of database records

TEST(SoaDatabaseTest, ContextFollowsTheDatabaseAndMappedViewsOutliveIt) {
  corvelin::testing::TempDir dir;
  const std::string path = dir.file("views.db");
  const Molecule f64 = corvelin::testing::sample_molecule_f64(2, 4);
  {
    auto db = st::AtomDatabase::create_with_format(path, CompressionType::none());
    ASSERT_TRUE(db) << db.error().to_string();
    // A new database is format 2: single-precision positions without a lock.
    auto fresh = SoaContext::from_database(*db);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->positions_stride, 12u);
    EXPECT_EQ(fresh->positions_type, st::kTagVec3F32);
    ASSERT_TRUE(db->add_molecule(f64));
    ASSERT_TRUE(db->add_molecule(f64));
    ASSERT_TRUE(db->flush());
  }
  std::optional<SoaMoleculeView> view;
  {
    auto db = st::AtomDatabase::open_with_options(path, true, false);
    ASSERT_TRUE(db) << db.error().to_string();
    const auto context = SoaContext::from_database(*db);
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(context->positions_stride, 24u);
    EXPECT_EQ(context->positions_type, st::kTagVec3F64);
    auto shared = db->get_shared_mmap_bytes(1);
    ASSERT_TRUE(shared);
    auto parsed = SoaMoleculeView::from_storage(SoaBytes(std::move(*shared)),
                                                context->positions_stride, context->positions_type);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    view = std::move(*parsed);
    auto file_road = db->get_raw_bytes(std::vector<std::uint64_t>{0});
    ASSERT_TRUE(file_road);
    auto owned = SoaMoleculeView::from_bytes(std::move((*file_road)[0]), *context);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned->materialize(), f64);
    EXPECT_TRUE(*owned->same_schema_as(*view));
  }
  // The database handle is gone; the view still reads the map.
  EXPECT_TRUE(view->is_shared());
  EXPECT_EQ(*view->materialize(), f64);
  EXPECT_EQ(**view->atom_at(3), *f64.atom(3));
}

}  // namespace
}  // namespace corvelin::storage
