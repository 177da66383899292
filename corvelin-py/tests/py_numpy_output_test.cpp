// The NumPy output routines over record payloads, in the embedded interpreter.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "binding/numpy.hpp"
#include "binding/python.hpp"
#include "molecule/numpy_output.hpp"

namespace corvelin::py {
namespace {

// 36 payload bytes of three float32 3-vectors, placed at `offset` inside an aligned buffer.
struct Payload {
  alignas(8) std::array<std::uint8_t, 64> storage{};
  ByteSpan at(std::size_t offset, std::size_t len) {
    return ByteSpan(storage).subspan(offset, len);
  }
  void put_f32(std::size_t offset, const std::vector<float>& values) {
    std::memcpy(storage.data() + offset, values.data(), values.size() * sizeof(float));
  }
};

const std::vector<float> kVectors = {1, 2, 3, 4.5f, -5, 6, 7, 8, 9.25f};

std::vector<float> array_values(PyObject* object, std::vector<npy_intp> shape) {
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  EXPECT_EQ(PyArray_TYPE(array), NPY_FLOAT32);
  EXPECT_EQ(std::vector<npy_intp>(PyArray_DIMS(array), PyArray_DIMS(array) + PyArray_NDIM(array)),
            shape);
  EXPECT_TRUE(PyArray_ISWRITEABLE(array));
  std::vector<float> out(static_cast<std::size_t>(PyArray_SIZE(array)));
  copy_logical(array, out.data(), sizeof(float));
  return out;
}

TEST(NumpyOutputTest, AlignedAndMisalignedPayloadsGiveEqualArrays) {
  for (std::size_t offset : {0, 4, 1, 3}) {
    Payload p;
    p.put_f32(offset, kVectors);
    ASSERT_EQ(cast_or_decode_f32(p.at(offset, 36))->size(), 9u);
    auto array = view_vec3_payload_py(p.at(offset, 36), storage::kTagVec3F32, 3, "forces");
    ASSERT_TRUE(array.has_value()) << offset;
    EXPECT_EQ(array_values(array->get(), {3, 3}), kVectors);
    // The array never refers into the payload.
    p.storage.fill(0);
    EXPECT_EQ(array_values(array->get(), {3, 3}), kVectors);
  }
}

TEST(NumpyOutputTest, LengthNotAMultipleOfTheElementSize) {
  Payload p;
  EXPECT_EQ(cast_or_decode_f32(p.at(0, 10)).error(),
            PyErrValue::value_error("Byte length 10 is not a multiple of element size 4"));
  EXPECT_EQ(cast_or_decode_f64(p.at(1, 12)).error(),
            PyErrValue::value_error("Byte length 12 is not a multiple of element size 8"));
  EXPECT_EQ(cast_or_decode_f32(p.at(1, 0))->size(), 0u);
}

TEST(NumpyOutputTest, OtherTagIsAnInvalidSectionBeforeTheLength) {
  Payload p;
  EXPECT_EQ(view_vec3_payload_py(p.at(0, 36), storage::kTagMat3F32, 3, "velocities").error(),
            PyErrValue::value_error("Invalid velocities section"));
  EXPECT_EQ(view_vec3_payload_py(p.at(0, 5), 3, 3, "forces").error(),
            PyErrValue::value_error("Invalid forces section"));
}

TEST(NumpyOutputTest, RowCountMismatchIsNumpysReshapeError) {
  Payload p;
  for (std::size_t offset : {0, 1}) {
    auto result = view_vec3_payload_py(p.at(offset, 24), storage::kTagVec3F32, 3, "positions");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PyExcKind::ValueError);
    EXPECT_EQ(result.error().message,
              "ValueError: cannot reshape array of size 6 into shape (3,3)");
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST(NumpyOutputTest, MisalignedFloat64PayloadIsCopied) {
  alignas(8) std::array<std::uint8_t, 56> storage{};
  const std::vector<double> values = {1, 2, 3, 4, 5, 6};
  std::memcpy(storage.data() + 1, values.data(), 48);
  auto array =
      view_vec3_payload_py(ByteSpan(storage).subspan(1, 48), storage::kTagVec3F64, 2, "forces");
  ASSERT_TRUE(array.has_value());
  auto* a = reinterpret_cast<PyArrayObject*>(array->get());
  EXPECT_EQ(PyArray_TYPE(a), NPY_FLOAT64);
  EXPECT_EQ(PyArray_DIM(a, 0), 2);
  EXPECT_EQ(std::memcmp(PyArray_DATA(a), values.data(), 48), 0);
  EXPECT_NE(PyArray_DATA(a), storage.data() + 1);  // a copy, whatever the alignment
}

TEST(NumpyOutputTest, OneDimensionalArraysAreCopies) {
  alignas(4) std::array<std::uint8_t, 8> bytes = {1, 0, 0, 0, 2, 0, 0, 0};
  auto borrowed = pyarray1_from_cow(CowValues<std::int32_t>::borrowed(bytes));
  ASSERT_TRUE(borrowed.has_value());
  auto* b = reinterpret_cast<PyArrayObject*>(borrowed->get());
  EXPECT_EQ(PyArray_TYPE(b), NPY_INT32);
  EXPECT_EQ(static_cast<std::int32_t*>(PyArray_DATA(b))[1], 2);
  EXPECT_NE(PyArray_DATA(b), bytes.data());
  EXPECT_TRUE(PyArray_ISWRITEABLE(b));

  auto empty = pyarray1_from_cow(CowValues<float>::borrowed({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(empty->get())), 0);
}

TEST(NumpyOutputTest, TensorsBecomeArraysOfTheirShape) {
  auto array =
      tensor_to_pyarray(TensorData(TensorValues<std::int32_t>{{2, 3}, {1, 2, 3, 4, 5, 6}}));
  ASSERT_TRUE(array.has_value());
  auto* a = reinterpret_cast<PyArrayObject*>(array->get());
  EXPECT_EQ(PyArray_TYPE(a), NPY_INT32);
  ASSERT_EQ(PyArray_NDIM(a), 2);
  EXPECT_EQ(PyArray_DIM(a, 1), 3);
  EXPECT_EQ(static_cast<std::int32_t*>(PyArray_DATA(a))[5], 6);

  auto scalar = tensor_to_pyarray(TensorData(TensorValues<double>{{}, {2.5}}));
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(PyArray_NDIM(reinterpret_cast<PyArrayObject*>(scalar->get())), 0);
}

TEST(NumpyOutputTest, InconsistentTensorsAreRefusedWithoutReadingPastTheirValues) {
  const auto message = [](TensorData tensor) {
    auto result = tensor_to_pyarray(tensor);
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(PyErr_Occurred());
    return result ? std::string() : result.error().message;
  };
  EXPECT_EQ(message(TensorValues<float>{{2, 3}, {1, 2, 3, 4, 5}}),
            "Tensor shape [2, 3] expects 6 values, got 5");
  EXPECT_EQ(message(TensorValues<std::int64_t>{{2}, {1, 2, 3}}),
            "Tensor shape [2] expects 2 values, got 3");
  EXPECT_EQ(message(TensorValues<double>{{}, {}}), "Tensor shape [] expects 1 values, got 0");
  EXPECT_EQ(message(TensorValues<float>{std::vector<std::size_t>(NPY_MAXDIMS + 1, 1), {1}}),
            "Tensor rank " + std::to_string(NPY_MAXDIMS + 1) + " exceeds maximum " +
                std::to_string(NPY_MAXDIMS));
  EXPECT_EQ(message(TensorValues<float>{{std::size_t{1} << 40, std::size_t{1} << 40}, {}}),
            "Tensor shape overflows usize");
  EXPECT_EQ(message(TensorValues<float>{{0, std::size_t{1} << 63}, {}}),
            "Tensor shape [0, 9223372036854775808] does not fit a NumPy array");
}

}  // namespace
}  // namespace corvelin::py
