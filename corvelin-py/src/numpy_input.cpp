// NumPy input conversion.
#include "numpy_input.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "corvelin/storage/dtypes.hpp"

namespace corvelin::py {
namespace {

static_assert(sizeof(Vec3F32) == 12 && sizeof(Vec3F64) == 24);
static_assert(sizeof(Mat3F32) == 36 && sizeof(Mat3F64) == 72);

constexpr const char* kUnsupportedProperty =
    "Unsupported property type. Supported: None, float, int, str, and numeric ndarray with dtype "
    "float32, float64, int32, or int64";

template <class T>
std::vector<T> copy_values(PyArrayObject* array) {
  std::vector<T> values(static_cast<std::size_t>(PyArray_SIZE(array)));
  copy_logical(array, values.data(), sizeof(T));
  return values;
}

std::span<const npy_intp> dims_of(PyArrayObject* array) {
  return {PyArray_DIMS(array), static_cast<std::size_t>(PyArray_NDIM(array))};
}

template <class T>
PyResult<PropertyValue> tensor_value(PyArrayObject* array) {
  std::vector<T> values = copy_values<T>(array);
  CORVELIN_ASSIGN_OR_RETURN(std::vector<std::size_t> shape,
                            tensor_shape(dims_of(array), values.size()));
  return PropertyValue(TensorData(TensorValues<T>{std::move(shape), std::move(values)}));
}

// A scalar property value: a machine integer, then a float, then a str. Nothing when none
// applies; a conversion that fails with an Exception leaves no exception set, while anything
// else (KeyboardInterrupt, SystemExit) is kept and returned.
PyResult<std::optional<PropertyValue>> parse_scalar(PyObject* object) {
  // Clears a failed conversion's exception when it is an ordinary Exception.
  auto cleared = []() -> PyResult<void> {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return already_set();
    PyErr_Clear();
    return {};
  };
  if (!PyFloat_CheckExact(object) && !PyUnicode_CheckExact(object)) {
    const long long value = PyLong_AsLongLong(object);
    if (!(value == -1 && PyErr_Occurred())) return PropertyValue(std::int64_t{value});
    CORVELIN_RETURN_IF_ERROR(cleared());
  }
  if (PyFloat_CheckExact(object)) return PropertyValue(PyFloat_AS_DOUBLE(object));
  if (!PyUnicode_CheckExact(object)) {
    const double value = PyFloat_AsDouble(object);
    if (!(value == -1.0 && PyErr_Occurred())) return PropertyValue(value);
    CORVELIN_RETURN_IF_ERROR(cleared());
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size)) {
      return PropertyValue(std::string(utf8, static_cast<std::size_t>(size)));
    }
    CORVELIN_RETURN_IF_ERROR(cleared());
  }
  return std::nullopt;
}

// An array property value: 1-D numeric arrays, (n, 3) float arrays, then tensors.
PyResult<std::optional<PropertyValue>> parse_array(PyObject* object) {
  if (auto* a = array_of_type(object, NPY_FLOAT32, 1)) return PropertyValue(copy_values<float>(a));
  if (auto* a = array_of_type(object, NPY_FLOAT64, 1)) return PropertyValue(copy_values<double>(a));
  if (auto* a = array_of_type(object, NPY_INT32, 1)) {
    return PropertyValue(copy_values<std::int32_t>(a));
  }
  if (auto* a = array_of_type(object, NPY_INT64, 1)) {
    return PropertyValue(copy_values<std::int64_t>(a));
  }
  CORVELIN_ASSIGN_OR_RETURN(auto matrix, PyFloatArray2::from_any(object));
  if (matrix && matrix->dim(1) == 3) {
    CORVELIN_ASSIGN_OR_RETURN(Vec3Data rows, matrix->parse_vec3_data("value", std::nullopt));
    if (auto* f32 = std::get_if<std::vector<Vec3F32>>(&rows)) return PropertyValue(std::move(*f32));
    return PropertyValue(std::get<std::vector<Vec3F64>>(std::move(rows)));
  }
  return parse_tensor_property_value(object);
}

std::string shape_text(std::optional<std::size_t> n) {
  return n ? std::to_string(*n) : std::string("n");
}

template <class T, class Out>
Out copy_as(PyArrayObject* array) {
  return Out(copy_values<T>(array));
}

}  // namespace

template <int K>
PyResult<std::optional<PyFloatArray<K>>> PyFloatArray<K>::from_any(PyObject* object) {
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  if (array_of_type(object, NPY_FLOAT32, K) != nullptr) {
    return PyFloatArray(FloatKind::F32, Ref::borrow(object));
  }
  if (array_of_type(object, NPY_FLOAT64, K) != nullptr) {
    return PyFloatArray(FloatKind::F64, Ref::borrow(object));
  }
  return std::nullopt;
}

template <int K>
PyResult<Vec3Data> PyFloatArray<K>::parse_vec3_data(std::string_view name,
                                                    std::optional<std::size_t> expected) const
    requires(K == 2) {
  const bool rows_ok = !expected || static_cast<std::size_t>(dim(0)) == *expected;
  if (dim(1) != 3 || !rows_ok) {
    return value_error(std::string(name) + " must have shape (" + shape_text(expected) + ", 3)");
  }
  const auto n = static_cast<std::size_t>(dim(0));
  if (kind_ == FloatKind::F32) {
    std::vector<Vec3F32> rows(n);
    copy_logical(array(), rows.data(), sizeof(float));
    return Vec3Data(std::move(rows));
  }
  std::vector<Vec3F64> rows(n);
  copy_logical(array(), rows.data(), sizeof(double));
  return Vec3Data(std::move(rows));
}

template class PyFloatArray<1>;
template class PyFloatArray<2>;
template class PyFloatArray<3>;

PyResult<PropertyValue> parse_property_value(PyObject* object) {
  if (object == Py_None) return PropertyValue();
  // Arrays of rank 1 and more go straight to the array tests: NumPy versions differ in whether
  // a one-element array converts to a Python number, and the array reading is the one that
  // keeps its kind on all of them. 0-d arrays convert like NumPy scalars.
  bool shaped_array = false;
  if (!PyLong_CheckExact(object) && !PyFloat_CheckExact(object) && !PyUnicode_CheckExact(object)) {
    CORVELIN_ASSIGN_OR_RETURN(const bool numpy_loaded, numpy_api_if_imported());
    shaped_array = numpy_loaded && PyArray_Check(object) &&
                   PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) > 0;
  }
  if (!shaped_array) {
    CORVELIN_ASSIGN_OR_RETURN(auto scalar, parse_scalar(object));
    if (scalar) return std::move(*scalar);
  }
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  CORVELIN_ASSIGN_OR_RETURN(auto value, parse_array(object));
  if (value) return std::move(*value);
  return value_error(kUnsupportedProperty);
}

PyResult<std::optional<PropertyValue>> parse_tensor_property_value(PyObject* object) {
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  if (auto* a = array_of_type(object, NPY_FLOAT32, -1)) return tensor_value<float>(a);
  if (auto* a = array_of_type(object, NPY_FLOAT64, -1)) return tensor_value<double>(a);
  if (auto* a = array_of_type(object, NPY_INT32, -1)) return tensor_value<std::int32_t>(a);
  if (auto* a = array_of_type(object, NPY_INT64, -1)) return tensor_value<std::int64_t>(a);
  return std::nullopt;
}

PyResult<std::vector<std::size_t>> tensor_shape(std::span<const npy_intp> dims, std::size_t count) {
  std::vector<std::size_t> shape(dims.begin(), dims.end());
  std::uint64_t product = 1;
  for (std::size_t d : shape) {
    if (__builtin_mul_overflow(product, std::uint64_t{d}, &product)) {
      return value_error("Tensor shape overflows usize");
    }
  }
  if (product != count) {
    return value_error("Tensor shape " + storage::format_shape(shape) + " expects " +
                       std::to_string(product) + " values, got " + std::to_string(count));
  }
  if (shape.size() > storage::kMaxTensorRank) {
    return value_error("Tensor rank " + std::to_string(shape.size()) + " exceeds maximum " +
                       std::to_string(storage::kMaxTensorRank));
  }
  for (std::size_t d : shape) {
    if (d > std::numeric_limits<std::uint32_t>::max()) {
      return value_error("Tensor dimensions must fit in u32 for storage");
    }
  }
  return shape;
}

PyResult<Vec3Data> parse_positions_field(PyObject* object) {
  CORVELIN_ASSIGN_OR_RETURN(auto array, PyFloatArray2::from_any(object));
  if (!array) {
    return value_error("positions must be a float32 or float64 ndarray with shape (n_atoms, 3)");
  }
  return array->parse_vec3_data("positions", std::nullopt);
}

PyResult<Vec3Data> parse_vec3_field(PyObject* object, std::string_view name, std::size_t n) {
  CORVELIN_ASSIGN_OR_RETURN(auto array, PyFloatArray2::from_any(object));
  if (!array) {
    return value_error(std::string(name) + " must be a float32 or float64 ndarray with shape (" +
                       std::to_string(n) + ", 3)");
  }
  return array->parse_vec3_data(name, n);
}

PyResult<Mat3Data> parse_mat3_field(PyObject* object, std::string_view name) {
  CORVELIN_ASSIGN_OR_RETURN(auto array, PyFloatArray2::from_any(object));
  if (!array) {
    return value_error(std::string(name) +
                       " must be a float32 or float64 ndarray with shape (3, 3)");
  }
  if (array->dim(0) != 3 || array->dim(1) != 3) {
    return value_error(std::string(name) + " must have shape (3, 3)");
  }
  if (array->kind() == FloatKind::F32) {
    Mat3F32 m;
    copy_logical(array->array(), m.data(), sizeof(float));
    return Mat3Data(m);
  }
  Mat3F64 m;
  copy_logical(array->array(), m.data(), sizeof(double));
  return Mat3Data(m);
}

PyResult<FloatArrayData> parse_float_array_field(PyObject* object, std::string_view name,
                                                 std::size_t n) {
  CORVELIN_ASSIGN_OR_RETURN(auto array, PyFloatArray1::from_any(object));
  if (!array) {
    return value_error(std::string(name) + " must be a float32 or float64 ndarray with shape (" +
                       std::to_string(n) + ",)");
  }
  const auto len = static_cast<std::size_t>(array->dim(0));
  if (len != n) {
    return value_error(std::string(name) + " length (" + std::to_string(len) +
                       ") doesn't match atom count (" + std::to_string(n) + ")");
  }
  if (array->kind() == FloatKind::F32) return copy_as<float, FloatArrayData>(array->array());
  return copy_as<double, FloatArrayData>(array->array());
}

PyResult<std::optional<std::vector<std::uint8_t>>> parse_u8_array(PyObject* object) {
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  PyArrayObject* array = array_of_type(object, NPY_UINT8, 1);
  if (array == nullptr) return std::nullopt;
  return copy_values<std::uint8_t>(array);
}

}  // namespace corvelin::py
