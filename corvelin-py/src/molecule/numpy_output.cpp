// NumPy output routines.
#include "molecule/numpy_output.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "binding/exception.hpp"

namespace corvelin::py {
namespace {

template <class T>
constexpr int kTypenum = -1;
template <>
constexpr int kTypenum<float> = NPY_FLOAT32;
template <>
constexpr int kTypenum<double> = NPY_FLOAT64;
template <>
constexpr int kTypenum<std::int32_t> = NPY_INT32;
template <>
constexpr int kTypenum<std::int64_t> = NPY_INT64;
template <>
constexpr int kTypenum<std::uint8_t> = NPY_UINT8;
template <>
constexpr int kTypenum<std::uint32_t> = NPY_UINT32;

// A new array of `shape` filled from `bytes` by one block copy.
PyResult<Ref> filled_array(std::span<const npy_intp> shape, int typenum, ByteSpan bytes) {
  CORVELIN_ASSIGN_OR_RETURN(Ref array, new_array(shape, typenum));
  if (!bytes.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), bytes.data(),
                bytes.size());
  }
  return array;
}

template <class T>
ByteSpan bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

template <class T>
void delete_buffer(PyObject* keeper) noexcept {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(keeper, nullptr));
}

// A 1-D array over the memory of `values`, which a capsule set as the array's base keeps.
template <class T>
PyResult<Ref> hand_over(std::vector<T> values) {
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  if (values.empty()) return new_array(dims, kTypenum<T>);
  auto* buffer = new std::vector<T>(std::move(values));
  Ref keeper = Ref::steal(PyCapsule_New(buffer, nullptr, &delete_buffer<T>));
  if (!keeper) {
    delete buffer;
    return already_set();
  }
  CORVELIN_ASSIGN_OR_RETURN(
      Ref array, checked(PyArray_SimpleNewFromData(1, dims, kTypenum<T>, buffer->data())));
  // PyArray_SetBaseObject takes the keeper's reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), keeper.release()) < 0) {
    return already_set();
  }
  return array;
}

// `flat` reshaped (in row-major order) to `dims`, or NumPy's refusal as "ValueError: {}".
PyResult<Ref> reshape(Ref flat, std::span<const npy_intp> dims) {
  PyArray_Dims shape = {const_cast<npy_intp*>(dims.data()), static_cast<int>(dims.size())};
  PyObject* reshaped =
      PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &shape, NPY_CORDER);
  if (reshaped == nullptr) return value_error(take_exception_text());
  // The reshaped array holds the flat one as its base; `flat` drops our reference.
  return Ref::steal(reshaped);
}

PyResult<Ref> reshape(Ref flat, std::size_t rows, std::size_t cols) {
  const std::array<npy_intp, 2> dims = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return reshape(std::move(flat), dims);
}

// Bytes of one element of the numeric types this module hands out (no dtype field is read,
// so the same code builds against NumPy 1 and 2).
std::size_t element_size(int typenum) {
  switch (typenum) {
    case NPY_FLOAT64:
    case NPY_INT64:
      return 8;
    case NPY_FLOAT32:
    case NPY_INT32:
    case NPY_UINT32:
      return 4;
    default:
      return 1;  // NPY_UINT8, NPY_BOOL
  }
}

// The destructor of the capsule that owns a flat buffer's memory (its pointer) and capacity (its
// context): gives the memory back to the engine's buffer cache.
void give_back_buffer(PyObject* keeper) noexcept {
  const auto capacity = reinterpret_cast<std::uintptr_t>(PyCapsule_GetContext(keeper));
  storage::FlatBuffer::give_back(
      {static_cast<std::uint8_t*>(PyCapsule_GetPointer(keeper, nullptr)), capacity});
}

// Whether `shape` holds exactly `count` elements.
bool holds(std::span<const npy_intp> shape, std::size_t count) {
  std::size_t product = 1;
  for (const npy_intp d : shape) {
    if (d < 0 || __builtin_mul_overflow(product, static_cast<std::size_t>(d), &product)) {
      return false;
    }
  }
  return product == count;
}

}  // namespace

template <class T>
PyResult<CowValues<T>> cast_or_decode(ByteSpan payload) {
  if (payload.size() % sizeof(T) != 0) {
    return value_error("Byte length " + std::to_string(payload.size()) +
                       " is not a multiple of element size " + std::to_string(sizeof(T)));
  }
  return CowValues<T>::borrowed(payload);
}

template PyResult<CowValues<float>> cast_or_decode(ByteSpan);
template PyResult<CowValues<double>> cast_or_decode(ByteSpan);
template PyResult<CowValues<std::int32_t>> cast_or_decode(ByteSpan);
template PyResult<CowValues<std::int64_t>> cast_or_decode(ByteSpan);

template <class T>
PyResult<Ref> pyarray1_from_cow(CowValues<T> values) {
  const std::array<npy_intp, 1> dims = {static_cast<npy_intp>(values.size())};
  return filled_array(dims, kTypenum<T>, values.bytes());
}

template <class T>
PyResult<Ref> pyarray2_from_cow(CowValues<T> values, std::size_t rows, std::size_t cols) {
  const std::array<npy_intp, 1> dims = {static_cast<npy_intp>(values.size())};
  CORVELIN_ASSIGN_OR_RETURN(Ref flat, filled_array(dims, kTypenum<T>, values.bytes()));
  return reshape(std::move(flat), rows, cols);
}

template <class T>
PyResult<Ref> pyarray2_from_flat(std::vector<T> values, std::size_t rows, std::size_t cols) {
  CORVELIN_ASSIGN_OR_RETURN(Ref flat, hand_over(std::move(values)));
  return reshape(std::move(flat), rows, cols);
}

template PyResult<Ref> pyarray1_from_cow(CowValues<std::int64_t>);
template PyResult<Ref> pyarray1_from_cow(CowValues<float>);
template PyResult<Ref> pyarray1_from_cow(CowValues<std::int32_t>);
template PyResult<Ref> pyarray1_from_cow(CowValues<double>);
template PyResult<Ref> pyarray2_from_cow(CowValues<double>, std::size_t, std::size_t);
template PyResult<Ref> pyarray2_from_cow(CowValues<float>, std::size_t, std::size_t);
template PyResult<Ref> pyarray2_from_flat(std::vector<float>, std::size_t, std::size_t);
template PyResult<Ref> pyarray2_from_flat(std::vector<double>, std::size_t, std::size_t);

template <class T>
PyResult<Ref> copy_to_array1(std::span<const T> values) {
  const std::array<npy_intp, 1> dims = {static_cast<npy_intp>(values.size())};
  return filled_array(dims, kTypenum<T>, bytes_of(values));
}

template PyResult<Ref> copy_to_array1(std::span<const std::uint8_t>);
template PyResult<Ref> copy_to_array1(std::span<const std::uint32_t>);
template PyResult<Ref> copy_to_array1(std::span<const std::int32_t>);
template PyResult<Ref> copy_to_array1(std::span<const std::int64_t>);
template PyResult<Ref> copy_to_array1(std::span<const float>);
template PyResult<Ref> copy_to_array1(std::span<const double>);

template <class T>
PyResult<Ref> vec3_rows_array(std::span<const std::array<T, 3>> rows) {
  const std::array<npy_intp, 2> dims = {static_cast<npy_intp>(rows.size()), 3};
  return filled_array(
      dims, kTypenum<T>,
      bytes_of(std::span<const T>(reinterpret_cast<const T*>(rows.data()), rows.size() * 3)));
}

template PyResult<Ref> vec3_rows_array(std::span<const Vec3F32>);
template PyResult<Ref> vec3_rows_array(std::span<const Vec3F64>);

PyResult<Ref> pyarray_from_flat_buffer(storage::FlatBuffer buffer, std::span<const npy_intp> shape,
                                       int typenum) {
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  if (shape.size() > static_cast<std::size_t>(NPY_MAXDIMS)) {
    return value_error("Array rank " + std::to_string(shape.size()) + " exceeds maximum " +
                       std::to_string(NPY_MAXDIMS));
  }
  const std::size_t elem = element_size(typenum);
  if (buffer.size() % elem != 0) {
    return value_error("Byte length " + std::to_string(buffer.size()) +
                       " is not a multiple of element size " + std::to_string(elem));
  }
  const std::size_t count = buffer.size() / elem;
  const bool exact = holds(shape, count);
  const std::array<npy_intp, 1> flat_dims = {static_cast<npy_intp>(count)};
  const std::span<const npy_intp> dims = exact ? shape : std::span<const npy_intp>(flat_dims);
  Ref array;
  if (buffer.empty()) {
    CORVELIN_ASSIGN_OR_RETURN(array, new_array(dims, typenum));
  } else {
    // The capsule owns the memory from here; it gives it back when the array (or a failure)
    // drops it. Until release, the buffer still owns it (a failed capsule leaves it there).
    Ref keeper = Ref::steal(PyCapsule_New(buffer.data(), nullptr, &give_back_buffer));
    if (!keeper) return already_set();
    const storage::FlatMemory memory = buffer.release();
    // The capacity rides in the capsule's context; setting it cannot fail on a valid capsule.
    PyCapsule_SetContext(keeper.get(),
                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(memory.capacity)));
    std::uint8_t* data = memory.data;
    CORVELIN_ASSIGN_OR_RETURN(array, checked(PyArray_SimpleNewFromData(
                                         static_cast<int>(dims.size()),
                                         const_cast<npy_intp*>(dims.data()), typenum, data)));
    // PyArray_SetBaseObject takes the keeper's reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), keeper.release()) <
        0) {
      return already_set();
    }
  }
  if (exact) return array;
  return reshape(std::move(array), shape);
}

PyResult<Ref> pyarray_zeros(std::size_t count, std::span<const npy_intp> shape, int typenum) {
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  if (shape.size() > static_cast<std::size_t>(NPY_MAXDIMS)) {
    return value_error("Array rank " + std::to_string(shape.size()) + " exceeds maximum " +
                       std::to_string(NPY_MAXDIMS));
  }
  if (count > static_cast<std::size_t>(NPY_MAX_INTP)) {
    return value_error("Array of " + std::to_string(count) + " elements is too large");
  }
  npy_intp flat[1] = {static_cast<npy_intp>(count)};
  // PyArray_Zeros takes the descriptor's reference.
  CORVELIN_ASSIGN_OR_RETURN(Ref array,
                            checked(PyArray_Zeros(1, flat, PyArray_DescrFromType(typenum), 0)));
  return reshape(std::move(array), shape);
}

PyResult<Ref> owned_vec3_array(const Vec3Data& value) {
  return std::visit([](const auto& rows) { return vec3_rows_array(std::span(rows)); }, value);
}

PyResult<Ref> owned_mat3x3_array(const Mat3Data& value) {
  return std::visit(
      [](const auto& m) {
        using T = typename std::decay_t<decltype(m)>::value_type::value_type;
        const std::array<npy_intp, 2> dims = {3, 3};
        return filled_array(dims, kTypenum<T>, bytes_of(std::span<const T>(m.data()->data(), 9)));
      },
      value);
}

PyResult<Ref> owned_float_array(const FloatArrayData& value) {
  return std::visit([](const auto& v) { return copy_to_array1(std::span(v)); }, value);
}

PyResult<Ref> tensor_to_pyarray(const TensorData& tensor) {
  return std::visit(
      [](const auto& t) -> PyResult<Ref> {
        using T = typename std::decay_t<decltype(t.values)>::value_type;
        if (t.shape.size() > static_cast<std::size_t>(NPY_MAXDIMS)) {
          return value_error("Tensor rank " + std::to_string(t.shape.size()) + " exceeds maximum " +
                             std::to_string(NPY_MAXDIMS));
        }
        std::size_t count = 1;
        for (std::size_t d : t.shape) {
          if (d > static_cast<std::size_t>(std::numeric_limits<npy_intp>::max())) {
            return value_error("Tensor shape " + storage::format_shape(t.shape) +
                               " does not fit a NumPy array");
          }
          if (__builtin_mul_overflow(count, d, &count)) {
            return value_error("Tensor shape overflows usize");
          }
        }
        if (count != t.values.size()) {
          return value_error("Tensor shape " + storage::format_shape(t.shape) + " expects " +
                             std::to_string(count) + " values, got " +
                             std::to_string(t.values.size()));
        }
        std::vector<npy_intp> dims(t.shape.begin(), t.shape.end());
        return filled_array(dims, kTypenum<T>, bytes_of(std::span<const T>(t.values)));
      },
      tensor);
}

PyResult<Ref> view_vec3_payload_py(ByteSpan payload, storage::TypeTag type_tag, std::size_t n,
                                   std::string_view field) {
  if (type_tag == storage::kTagVec3F32) {
    CORVELIN_ASSIGN_OR_RETURN(auto values, cast_or_decode_f32(payload));
    return pyarray2_from_cow(std::move(values), n, 3);
  }
  if (type_tag == storage::kTagVec3F64) {
    CORVELIN_ASSIGN_OR_RETURN(auto values, cast_or_decode_f64(payload));
    return pyarray2_from_cow(std::move(values), n, 3);
  }
  return value_error("Invalid " + std::string(field) + " section");
}

}  // namespace corvelin::py
