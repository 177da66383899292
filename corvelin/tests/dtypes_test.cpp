#include "corvelin/storage/dtypes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/byte_fixtures.hpp"

namespace corvelin::storage {
namespace {

using test::cat;
using test::invalid;
using test::le;

constexpr std::size_t kBeyondU32 = std::size_t{1} << 32;

TEST(DtypesTest, ElementSizeTable) {
  const std::array<std::uint32_t, 18> expected = {8, 8,  0, 8,  12, 8, 4, 24, 4,
                                                  3, 72, 4, 36, 0,  4, 8, 4,  8};
  EXPECT_EQ(kElemBytes, expected);
  EXPECT_TRUE(is_per_atom_builtin("forces") && is_per_atom_builtin("charges") &&
              is_per_atom_builtin("velocities"));
  EXPECT_FALSE(is_per_atom_builtin("energy") || is_per_atom_builtin("Forces"));
}

TEST(DtypesTest, PropertyPayloadsAndTags) {
  struct Case {
    const char* what;
    PropertyValue value;
    TypeTag tag;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {"null", PropertyValue{}, kTagNull, {}},
      {"float", PropertyValue{1.5}, kTagF64, le(1.5)},
      {"int", PropertyValue{std::int64_t{-2}}, kTagI64, le(std::int64_t{-2})},
      {"string", PropertyValue{std::string("h\xc3\xa9")}, kTagString, {'h', 0xc3, 0xa9}},
      {"empty string", PropertyValue{std::string()}, kTagString, {}},
      {"f64 array", PropertyValue{std::vector<double>{1, -2}}, kTagF64Array, le(1.0, -2.0)},
      {"vec3 f32", PropertyValue{std::vector<Vec3F32>{{1, 2, 3}}}, kTagVec3F32,
       le(1.0f, 2.0f, 3.0f)},
      {"i64 array", PropertyValue{std::vector<std::int64_t>{7}}, kTagI64Array, le(std::int64_t{7})},
      {"f32 array", PropertyValue{std::vector<float>{0.5f, 4}}, kTagF32Array, le(0.5f, 4.0f)},
      {"vec3 f64", PropertyValue{std::vector<Vec3F64>{{1, 2, 3}, {4, 5, 6}}}, kTagVec3F64,
       le(1.0, 2.0, 3.0, 4.0, 5.0, 6.0)},
      {"i32 array", PropertyValue{std::vector<std::int32_t>{-1, 2}}, kTagI32Array,
       le(std::int32_t{-1}, std::int32_t{2})},
      {"rank-0 f64 tensor", PropertyValue{TensorData{TensorValues<double>{{}, {2.5}}}},
       kTagTensorF64, cat({{0}, le(2.5)})},
      {"f32 tensor [2]", PropertyValue{TensorData{TensorValues<float>{{2}, {1, 2}}}}, kTagTensorF32,
       cat({{1}, le(std::uint32_t{2}, 1.0f, 2.0f)})},
      {"i64 tensor [0]", PropertyValue{TensorData{TensorValues<std::int64_t>{{0}, {}}}},
       kTagTensorI64, cat({{1}, le(std::uint32_t{0})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(property_value_type_tag(c.value), c.tag);
    EXPECT_EQ(property_value_payload_len(c.value), c.payload.size());
    auto bytes = property_value_to_bytes(c.value);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.payload);
  }
}

TEST(DtypesTest, I32TensorIsOneExactAllocation) {
  const PropertyValue v{TensorData{TensorValues<std::int32_t>{{2, 3}, {1, 2, 3, 4, 5, 6}}}};
  EXPECT_EQ(property_value_type_tag(v), kTagTensorI32);
  auto bytes = property_value_to_bytes(v);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 1u + 8u + 24u);
  EXPECT_EQ(bytes->capacity(), bytes->size());
  const Bytes expected = cat({{2}, le(std::uint32_t{2}, std::uint32_t{3}), le(1, 2, 3, 4, 5, 6)});
  EXPECT_EQ(*bytes, expected);
}

TEST(DtypesTest, TensorRulesInOrder) {
  const std::size_t max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::vector<std::size_t> shape;
    std::size_t n_values;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Each case also breaks every later rule, so the order of the checks shows.
      {std::vector<std::size_t>(256, kBeyondU32), 5, "Tensor rank 256 exceeds maximum 255"},
      {{kBeyondU32, kBeyondU32, kBeyondU32}, 5, "Tensor dimensions must fit in u32 for storage"},
      {{max, max, max}, 5, "Tensor shape overflows usize"},
      {{2, 3}, 5, "Tensor shape [2, 3] expects 6 values, got 5"},
      {{}, 0, "Tensor shape [] expects 1 values, got 0"},
      {std::vector<std::size_t>(255, 1), 1, "<ok>"},
      {{max}, max, "<ok>"},
      {{}, 1, "<ok>"},
      {{2, 0}, 0, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(invalid(validate_tensor_data_shape(c.shape, c.n_values)), c.message);
  }
  // An invalid tensor produces no payload.
  const PropertyValue bad{TensorData{TensorValues<double>{{2, 3}, {1, 2, 3, 4, 5}}}};
  EXPECT_EQ(invalid(property_value_to_bytes(bad)), "Tensor shape [2, 3] expects 6 values, got 5");
}

TEST(DtypesTest, TensorShapeFromPayloadFailures) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* what;
    TypeTag tag;
    Bytes payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a tensor tag, checked first", kTagNull, {}, "Type tag 13 is not a tensor"},
      {"tag above the table", 18, {0}, "Type tag 18 is not a tensor"},
      {"empty", kTagTensorF32, {}, "Tensor payload missing rank"},
      {"rank 2, one dimension", kTagTensorF32, {2, 0, 0, 0}, "Tensor payload truncated at shape"},
      {"rank 1, dimension cut", kTagTensorI32, {1, 0, 0, 0}, "Tensor payload truncated at shape"},
      {"partial f64", kTagTensorF64, cat({{1}, le(std::uint32_t{2}), Bytes(12, 0)}),
       "Tensor payload length 12 is not divisible by element size 8"},
      {"partial i32", kTagTensorI32, cat({{0}, Bytes(3, 0)}),
       "Tensor payload length 3 is not divisible by element size 4"},
      {"overflowing dims", kTagTensorI64, cat({{3}, le(max, max, max)}),
       "Tensor shape overflows usize"},
      {"too few values", kTagTensorF32, cat({{1}, le(std::uint32_t{3}), le(1.0f, 2.0f)}),
       "Tensor shape [3] expects 3 values, got 2"},
      {"too many values", kTagTensorI64, cat({{0}, le(std::int64_t{1}, std::int64_t{2})}),
       "Tensor shape [] expects 1 values, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(invalid(tensor_shape_from_payload(c.tag, c.payload)), c.message);
  }
}

TEST(DtypesTest, TensorShapeFromPayloadParses) {
  auto empty = tensor_shape_from_payload(kTagTensorF64, cat({{1}, le(std::uint32_t{0})}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape, std::vector<std::size_t>{0});
  EXPECT_EQ(empty->header_len, 5u);

  const PropertyValue v{TensorData{TensorValues<std::int32_t>{{2, 3}, {1, 2, 3, 4, 5, 6}}}};
  auto bytes = property_value_to_bytes(v);
  ASSERT_TRUE(bytes);
  auto parsed = tensor_shape_from_payload(kTagTensorI32, *bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(parsed->header_len, 9u);
}

TEST(DtypesTest, Format2RefusalTable) {
  struct Case {
    const char* key;
    TypeTag accepted;
    TypeTag other;  // the other precision of the field
    const char* message;
  };
  const Case cases[] = {
      {"cell", kTagMat3F64, kTagMat3F32, "record format 2 does not support float32 cell"},
      {"energy", kTagF64, kTagF32, "record format 2 does not support float32 energy"},
      {"forces", kTagVec3F32, kTagVec3F64, "record format 2 does not support float64 forces"},
      {"stress", kTagMat3F64, kTagMat3F32, "record format 2 does not support float32 stress"},
      {"charges", kTagF64Array, kTagF32Array, "record format 2 does not support float32 charges"},
      {"velocities", kTagVec3F32, kTagVec3F64,
       "record format 2 does not support float64 velocities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(invalid(validate_builtin_type_tag_for_record_format(2, c.key, c.accepted)), "<ok>");
    EXPECT_EQ(invalid(validate_builtin_type_tag_for_record_format(2, c.key, c.other)), c.message);
    // The message names the other precision whatever the refused tag is.
    EXPECT_EQ(invalid(validate_builtin_type_tag_for_record_format(2, c.key, kTagString)),
              c.message);
    EXPECT_EQ(invalid(validate_builtin_type_tag_for_record_format(3, c.key, c.other)), "<ok>");
  }
  for (const char* key : {"name", "pbc", "Energy", "custom"}) {
    EXPECT_EQ(invalid(validate_builtin_type_tag_for_record_format(2, key, 200)), "<ok>") << key;
  }
  for (std::uint32_t format : {0u, 1u, 4u, 0xffffffffu}) {
    EXPECT_EQ(invalid(validate_builtin_type_tag_for_record_format(format, "pbc", kTagPbc)),
              "Unsupported record format " + std::to_string(format));
  }
}

}  // namespace
}  // namespace corvelin::storage
