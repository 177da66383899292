// Loading NumPy's C array interface at first use, and the array tests and copies built on it.
#define CORVELIN_PY_NUMPY_DEFINE_API
#include "binding/numpy.hpp"

#include <array>
#include <cstring>
#include <type_traits>

namespace corvelin::py {
namespace {

// The native descriptors compared against, by type number (every type number used here is
// below 32); loaded with the interface and never released.
constexpr int kDescrSlots = 32;
std::array<PyArray_Descr*, kDescrSlots> g_native_descrs{};

// "numpy._core.multiarray" from NumPy 2 on, "numpy.core.multiarray" before.
PyResult<const char*> multiarray_module_name() {
  CORVELIN_ASSIGN_OR_RETURN(Ref numpy, checked(PyImport_ImportModule("numpy")));
  CORVELIN_ASSIGN_OR_RETURN(Ref version,
                            checked(PyObject_GetAttrString(numpy.get(), "__version__")));
  CORVELIN_ASSIGN_OR_RETURN(Ref lib, checked(PyImport_ImportModule("numpy.lib")));
  CORVELIN_ASSIGN_OR_RETURN(
      Ref parsed, checked(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get())));
  CORVELIN_ASSIGN_OR_RETURN(Ref major, checked(PyObject_GetAttrString(parsed.get(), "major")));
  const long value = PyLong_AsLong(major.get());
  if (value == -1 && PyErr_Occurred()) return already_set();
  return value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

PyResult<void> check_api_version() {
#if NPY_ABI_VERSION >= 0x02000000
  if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
    PyErr_Format(PyExc_RuntimeError, "module compiled against NumPy ABI 0x%x but NumPy is 0x%x",
                 static_cast<int>(NPY_VERSION), static_cast<int>(PyArray_GetNDArrayCVersion()));
    return already_set();
  }
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
#else
  if (NPY_VERSION != PyArray_GetNDArrayCVersion()) {
    PyErr_Format(PyExc_RuntimeError, "module compiled against NumPy ABI 0x%x but NumPy is 0x%x",
                 static_cast<int>(NPY_VERSION), static_cast<int>(PyArray_GetNDArrayCVersion()));
    return already_set();
  }
#endif
  if (NPY_FEATURE_VERSION > PyArray_GetNDArrayCFeatureVersion()) {
    PyErr_Format(PyExc_RuntimeError, "module compiled against NumPy API 0x%x but NumPy is 0x%x",
                 static_cast<int>(NPY_FEATURE_VERSION),
                 static_cast<int>(PyArray_GetNDArrayCFeatureVersion()));
    return already_set();
  }
  if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
    PyErr_SetString(PyExc_RuntimeError, "NumPy reports a byte order other than little-endian");
    return already_set();
  }
  return {};
}

PyResult<void> load_api() {
  CORVELIN_ASSIGN_OR_RETURN(const char* name, multiarray_module_name());
  CORVELIN_ASSIGN_OR_RETURN(Ref module, checked(PyImport_ImportModule(name)));
  CORVELIN_ASSIGN_OR_RETURN(Ref capsule,
                            checked(PyObject_GetAttrString(module.get(), "_ARRAY_API")));
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
    return already_set();
  }
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) return already_set();
  // The capsule's table lives as long as NumPy's module, which is never unloaded.
  PyArray_API = static_cast<void**>(table);
  if (auto status = check_api_version(); !status) {
    PyArray_API = nullptr;
    return status;
  }
  for (int typenum : {NPY_FLOAT32, NPY_FLOAT64, NPY_INT32, NPY_INT64, NPY_UINT8, NPY_BOOL}) {
    // A new reference to a builtin descriptor, kept for the life of the process.
    g_native_descrs[typenum] = PyArray_DescrFromType(typenum);
  }
  return {};
}

// The builtin scalar type of integer type number `typenum`; null for any other type number.
PyTypeObject* integer_scalar_type(int typenum) {
  switch (typenum) {
    case NPY_BYTE:
      return &PyByteArrType_Type;
    case NPY_UBYTE:
      return &PyUByteArrType_Type;
    case NPY_SHORT:
      return &PyShortArrType_Type;
    case NPY_USHORT:
      return &PyUShortArrType_Type;
    case NPY_INT:
      return &PyIntArrType_Type;
    case NPY_UINT:
      return &PyUIntArrType_Type;
    case NPY_LONG:
      return &PyLongArrType_Type;
    case NPY_ULONG:
      return &PyULongArrType_Type;
    case NPY_LONGLONG:
      return &PyLongLongArrType_Type;
    case NPY_ULONGLONG:
      return &PyULongLongArrType_Type;
    default:
      return nullptr;
  }
}

// Reads out.size() elements of type T, `stride` bytes apart from `data` (any alignment), into
// `out`; false at the first negative one.
template <class T>
bool widen_elements(const char* data, npy_intp stride, std::span<std::uint64_t> out) {
  for (std::uint64_t& value : out) {
    T element;
    std::memcpy(&element, data, sizeof element);
    if constexpr (std::is_signed_v<T>) {
      if (element < 0) return false;
    }
    value = static_cast<std::uint64_t>(element);
    data += stride;
  }
  return true;
}

template <class Signed, class Unsigned>
bool widen_signed_or_unsigned(bool is_unsigned, const char* data, npy_intp stride,
                              std::span<std::uint64_t> out) {
  return is_unsigned ? widen_elements<Unsigned>(data, stride, out)
                     : widen_elements<Signed>(data, stride, out);
}

}  // namespace

PyResult<void> numpy_api() {
  if (PyArray_API != nullptr) return {};
  return load_api();
}

PyResult<bool> numpy_api_if_imported() {
  if (PyArray_API != nullptr) return true;
  CORVELIN_ASSIGN_OR_RETURN(Ref name, checked(PyUnicode_FromString("numpy")));
  Ref numpy = Ref::steal(PyImport_GetModule(name.get()));
  if (!numpy) {
    if (PyErr_Occurred()) return already_set();
    return false;
  }
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  return true;
}

PyArrayObject* array_of_type(PyObject* object, int typenum, int ndim) {
  if (typenum < 0 || typenum >= kDescrSlots || !PyArray_Check(object)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (ndim >= 0 && PyArray_NDIM(array) != ndim) return nullptr;
  PyArray_Descr* native = g_native_descrs[typenum];
  PyArray_Descr* descr = PyArray_DESCR(array);
  if (descr != native && !PyArray_EquivTypes(descr, native)) return nullptr;
  return array;
}

std::optional<std::vector<std::uint64_t>> nonnegative_integer_vector(PyObject* object) {
  if (PyArray_API == nullptr || !PyArray_CheckExact(object)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* descr = PyArray_DESCR(array);
  const PyTypeObject* scalar = integer_scalar_type(descr->type_num);
  if (PyArray_NDIM(array) != 1 || scalar == nullptr || descr->typeobj != scalar ||
      PyDataType_HASFIELDS(descr) || PyDataType_HASSUBARRAY(descr) ||
      !PyArray_ISNOTSWAPPED(array)) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> values(static_cast<std::size_t>(PyArray_DIM(array, 0)));
  const char* data = PyArray_BYTES(array);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  const bool is_unsigned = PyTypeNum_ISUNSIGNED(descr->type_num);
  bool read = false;
  switch (PyArray_ITEMSIZE(array)) {
    case 1:
      read = widen_signed_or_unsigned<std::int8_t, std::uint8_t>(is_unsigned, data, stride, values);
      break;
    case 2:
      read =
          widen_signed_or_unsigned<std::int16_t, std::uint16_t>(is_unsigned, data, stride, values);
      break;
    case 4:
      read =
          widen_signed_or_unsigned<std::int32_t, std::uint32_t>(is_unsigned, data, stride, values);
      break;
    case 8:
      read =
          widen_signed_or_unsigned<std::int64_t, std::uint64_t>(is_unsigned, data, stride, values);
      break;
    default:
      break;
  }
  if (!read) return std::nullopt;
  return values;
}

bool is_numpy_bool(PyObject* object) { return PyArray_IsScalar(object, Bool); }

void copy_logical(PyArrayObject* array, void* out, std::size_t elem_size) {
  const npy_intp count = PyArray_SIZE(array);
  if (count == 0) return;
  auto* dst = static_cast<unsigned char*>(out);
  const char* src = PyArray_BYTES(array);
  const int nd = PyArray_NDIM(array);
  if (nd == 0 || PyArray_IS_C_CONTIGUOUS(array)) {
    std::memcpy(dst, src, static_cast<std::size_t>(count) * elem_size);
    return;
  }
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  const npy_intp inner = dims[nd - 1];
  const npy_intp inner_stride = strides[nd - 1];
  std::array<npy_intp, NPY_MAXDIMS> index{};
  const char* row = src;
  while (true) {
    if (inner_stride == static_cast<npy_intp>(elem_size)) {
      std::memcpy(dst, row, static_cast<std::size_t>(inner) * elem_size);
      dst += static_cast<std::size_t>(inner) * elem_size;
    } else {
      const char* p = row;
      for (npy_intp k = 0; k < inner; ++k, p += inner_stride, dst += elem_size) {
        std::memcpy(dst, p, elem_size);
      }
    }
    int d = nd - 2;
    for (; d >= 0; --d) {
      if (++index[d] < dims[d]) {
        row += strides[d];
        break;
      }
      row -= strides[d] * (dims[d] - 1);
      index[d] = 0;
    }
    if (d < 0) return;
  }
}

PyResult<Ref> new_array(std::span<const npy_intp> shape, int typenum) {
  CORVELIN_RETURN_IF_ERROR(numpy_api());
  return checked(PyArray_SimpleNew(static_cast<int>(shape.size()),
                                   const_cast<npy_intp*>(shape.data()), typenum));
}

}  // namespace corvelin::py
