// NumPy input conversion: Python values and NumPy arrays into the value types of the model
// (Vec3Data, Mat3Data, FloatArrayData, PropertyValue, TensorData).
//
// Data are always copied; nothing keeps a reference to the caller's array after a call. Any
// memory layout is read in logical (row-major index) order. An array qualifies for a dtype only
// when its dtype is equivalent to the native little-endian one; precision stays as given
// (float32 is tested first). Every error is a ValueError unless noted.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "binding/numpy.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "corvelin/molecule.hpp"

namespace corvelin::py {

enum class FloatKind { F32, F64 };

// A K-D float array classified as float32 or float64; holds a reference to the array.
template <int K>
class PyFloatArray {
 public:
  // The array when `object` is a K-D float32 (tested first) or float64 array, else nothing.
  // No shape check.
  static PyResult<std::optional<PyFloatArray>> from_any(PyObject* object);

  FloatKind kind() const { return kind_; }
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  npy_intp dim(int i) const { return PyArray_DIM(array(), i); }

  // The rows as 3-vectors of the array's precision. Fails with "{name} must have shape
  // ({expected, or the letter n}, 3)" unless the second dimension is 3 and the first equals
  // `expected` (when given).
  PyResult<Vec3Data> parse_vec3_data(std::string_view name,
                                     std::optional<std::size_t> expected) const requires(K == 2);

 private:
  PyFloatArray(FloatKind kind, Ref array) : kind_(kind), array_(std::move(array)) {}
  FloatKind kind_;
  Ref array_;
};

using PyFloatArray1 = PyFloatArray<1>;
using PyFloatArray2 = PyFloatArray<2>;
using PyFloatArray3 = PyFloatArray<3>;

extern template class PyFloatArray<1>;
extern template class PyFloatArray<2>;
extern template class PyFloatArray<3>;

// None, int, float, str or a numeric array as a custom property value.
PyResult<PropertyValue> parse_property_value(PyObject* object);

// A float32, float64, int32 or int64 array of any rank as a tensor value; nothing when the
// object is not such an array.
PyResult<std::optional<PropertyValue>> parse_tensor_property_value(PyObject* object);

// The stored shape of a tensor with dimensions `dims` holding `count` values.
PyResult<std::vector<std::size_t>> tensor_shape(std::span<const npy_intp> dims, std::size_t count);

// positions: a float32 or float64 array of shape (n, 3), any n.
PyResult<Vec3Data> parse_positions_field(PyObject* object);
// A per-atom 3-vector field of shape (n, 3).
PyResult<Vec3Data> parse_vec3_field(PyObject* object, std::string_view name, std::size_t n);
// A 3x3 matrix field.
PyResult<Mat3Data> parse_mat3_field(PyObject* object, std::string_view name);
// A per-atom scalar field of shape (n,).
PyResult<FloatArrayData> parse_float_array_field(PyObject* object, std::string_view name,
                                                 std::size_t n);

// The elements of a 1-D uint8 array (atomic numbers) when `object` is one, else nothing.
PyResult<std::optional<std::vector<std::uint8_t>>> parse_u8_array(PyObject* object);

}  // namespace corvelin::py
