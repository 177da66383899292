// Record views: the value decoders and materialize.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/record_view.hpp"
#include "support/byte_fixtures.hpp"
#include "support/record_fixtures.hpp"
#include "support/record_views.hpp"

namespace corvelin::storage {
namespace {

namespace st = corvelin::storage;
using namespace corvelin::test;
constexpr auto text_bytes = test::text;

// ---------------------------------------------------------------- decoders

TEST(SoaDecodeTest, Vec3AndMat3) {
  const auto f32 = py_decode_vec3_data(le<float>({1, 2, 3, 4, 5, 6}), st::kTagVec3F32, "forces");
  EXPECT_EQ(*f32, Vec3Data(std::vector<Vec3F32>{{1, 2, 3}, {4, 5, 6}}));
  const auto f64 = py_decode_vec3_data(le<double>({1, 2, 3}), st::kTagVec3F64, "forces");
  EXPECT_EQ(*f64, Vec3Data(std::vector<Vec3F64>{{1, 2, 3}}));
  EXPECT_EQ(*py_decode_vec3_data({}, st::kTagVec3F32, "forces"), Vec3Data(std::vector<Vec3F32>{}));

  const auto m64 =
      py_decode_mat3_data(le<double>({1, 2, 3, 4, 5, 6, 7, 8, 9}), st::kTagMat3F64, "cell");
  EXPECT_EQ(*m64, Mat3Data(Mat3F64{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}));
  const auto m32 =
      py_decode_mat3_data(le<float>({1, 2, 3, 4, 5, 6, 7, 8, 9}), st::kTagMat3F32, "stress");
  EXPECT_EQ(std::get<Mat3F32>(*m32)[2][0], 7.0f);

  // Lengths that are no whole number of values, and tags of another kind.
  const auto vec3 = [](std::size_t len, TypeTag tag, std::string_view field) {
    return shown(py_decode_vec3_data(Bytes(len), tag, field));
  };
  const auto mat3 = [](std::size_t len, TypeTag tag, std::string_view field) {
    return shown(py_decode_mat3_data(Bytes(len), tag, field));
  };
  const struct {
    std::string got;
    std::string message;
  } refused[] = {
      {vec3(25, st::kTagVec3F32, "forces"), "Invalid vec3<f32> payload length"},
      {vec3(36, st::kTagVec3F64, "forces"), "Invalid vec3<f64> payload length"},
      {vec3(24, st::kTagF64Array, "forces"), "Unsupported forces type tag 3"},
      {mat3(36, st::kTagMat3F64, "cell"), "Invalid mat3x3<f64> payload length"},
      {mat3(72, st::kTagMat3F32, "cell"), "Invalid mat3x3<f32> payload length"},
      {mat3(72, st::kTagVec3F64, "stress"), "Unsupported stress type tag 7"},
  };
  for (const auto& c : refused) EXPECT_EQ(c.got, c.message);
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
}  // namespace
}  // namespace corvelin::storage
