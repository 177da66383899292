// NumPy output: every array handed to Python is made here, from owned values of the model or
// from little-endian payload bytes of a stored record (a buffer or a memory map).
//
// Every returned array is new (it never shares memory with a molecule, record bytes or a map),
// writeable, keeps the stored element type, and costs one copy of its data: borrowed values are
// copied once into NumPy-allocated memory (a block copy, whatever their alignment); an owned
// buffer is handed to the array and kept alive by a small keeper object set as the array's
// base.
// REQUIRES for the array builders: the interpreter lock is held. The CowValues functions are
// pure and run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binding/numpy.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "corvelin/bytes.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/flat_batch.hpp"
#include "corvelin/storage/soa.hpp"

namespace corvelin::py {

// A run of elements of type T borrowed from payload bytes (a record's, or a map's): every array
// built from it copies it, so neither its alignment nor its owner matters.
template <class T>
class CowValues {
 public:
  // REQUIRES: bytes.size() is a multiple of sizeof(T); the bytes outlive this value.
  static CowValues borrowed(ByteSpan bytes) { return CowValues(bytes); }

  std::size_t size() const { return bytes_.size() / sizeof(T); }
  ByteSpan bytes() const { return bytes_; }

 private:
  explicit CowValues(ByteSpan bytes) : bytes_(bytes) {}
  ByteSpan bytes_;
};

// Payload bytes as elements of T, borrowed: "Byte length {} is not a multiple of element size
// {}" unless the length is a multiple of sizeof(T). T is float, double, int32 or int64.
template <class T>
PyResult<CowValues<T>> cast_or_decode(ByteSpan payload);
inline PyResult<CowValues<float>> cast_or_decode_f32(ByteSpan payload) {
  return cast_or_decode<float>(payload);
}
inline PyResult<CowValues<double>> cast_or_decode_f64(ByteSpan payload) {
  return cast_or_decode<double>(payload);
}

// 1-D arrays of int64, float32, int32 and float64.
template <class T>
PyResult<Ref> pyarray1_from_cow(CowValues<T> values);
// (rows, cols) arrays of float64 and float32. When rows x cols is not the element count,
// NumPy's reshape refuses and the error is ValueError "ValueError: {NumPy's message}".
template <class T>
PyResult<Ref> pyarray2_from_cow(CowValues<T> values, std::size_t rows, std::size_t cols);
template <class T>
PyResult<Ref> pyarray2_from_flat(std::vector<T> values, std::size_t rows, std::size_t cols);

// (n, 3), (3, 3) and (n,) arrays of the value's own precision, copied once straight into a
// NumPy-allocated array.
PyResult<Ref> owned_vec3_array(const Vec3Data& value);
// (n, 3) array of rows of float32 or float64 (a 3-vector list of a custom property).
template <class T>
PyResult<Ref> vec3_rows_array(std::span<const std::array<T, 3>> rows);
PyResult<Ref> owned_mat3x3_array(const Mat3Data& value);
PyResult<Ref> owned_float_array(const FloatArrayData& value);

// A copy of `values` as a new 1-D array (uint8, uint32, int32, int64, float32 or float64).
template <class T>
PyResult<Ref> copy_to_array1(std::span<const T> values);

// An array of `typenum` and `shape` over the memory of `buffer`, which passes to the array
// without a copy (a capsule set as the array's base gives it back to the buffer cache). The buffer must hold a whole
// number of elements ("Byte length {} is not a multiple of element size {}"); when `shape`
// does not hold exactly that many, NumPy's reshape refuses with ValueError "ValueError: {its
// message}". A rank above NumPy's limit fails with ValueError "Array rank {} exceeds maximum {}".
PyResult<Ref> pyarray_from_flat_buffer(storage::FlatBuffer buffer, std::span<const npy_intp> shape,
                                       int typenum);
// `count` zeros of `typenum` in `shape`, with the shape rules of pyarray_from_flat_buffer. The
// memory comes from NumPy (MemoryError when it cannot be had).
PyResult<Ref> pyarray_zeros(std::size_t count, std::span<const npy_intp> shape, int typenum);

// A tensor as an array of its element type and shape, values in row-major order. A tensor
// whose shape does not hold exactly its values, or whose rank exceeds what NumPy supports,
// fails with ValueError; nothing is read past its values.
PyResult<Ref> tensor_to_pyarray(const TensorData& tensor);

// A builtin 3-vector payload as an (n, 3) array: tag 4 (float32) or 7 (float64); any other tag
// fails with "Invalid {field} section" before the length is looked at.
PyResult<Ref> view_vec3_payload_py(ByteSpan payload, storage::TypeTag type_tag, std::size_t n,
                                   std::string_view field);

}  // namespace corvelin::py
