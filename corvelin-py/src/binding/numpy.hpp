// NumPy's C array interface for the whole module.
//
// The interface is imported once, at the first operation that creates, reads or inspects an
// array (numpy_api), never when the module is imported. Every file that uses the NumPy C API
// includes this header; binding/numpy.cpp alone defines the interface table.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include "binding/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL corvelin_py_ARRAY_API
#ifndef CORVELIN_PY_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binding/py_error.hpp"
#include "binding/ref.hpp"

namespace corvelin::py {

// Imports NumPy's C interface on the first call; later calls cost one load. A failure is the
// Python error of the failing step and leaves the interface unloaded, so a later call retries.
PyResult<void> numpy_api();

// Whether NumPy's C interface is usable without importing NumPy: true when it is loaded, or
// when numpy is already imported in the process (the interface is loaded then). An object can
// be a NumPy array or scalar only in the second case.
PyResult<bool> numpy_api_if_imported();

// `object` as an array when it is an ndarray (or subclass) whose dtype is equivalent to the
// native little-endian type `typenum` (NPY_FLOAT32, NPY_FLOAT64, NPY_INT32, NPY_INT64,
// NPY_UINT8, NPY_BOOL), of rank `ndim` (any rank when ndim < 0); otherwise null.
// REQUIRES: numpy_api() succeeded.
PyArrayObject* array_of_type(PyObject* object, int typenum, int ndim);

// The elements of `object`, in order, as unsigned 64-bit values (those of the NumPy integer
// scalars that iterating it gives), when NumPy's interface is already loaded (nothing is
// imported here) and `object` is a plain ndarray (not a subclass) of rank 1 whose dtype is a
// builtin integer type (any width, either signedness, no fields) in native byte order, with any
// strides and alignment, and no element is negative. Nothing for every other object.
std::optional<std::vector<std::uint64_t>> nonnegative_integer_vector(PyObject* object);

// Whether `object` is a NumPy boolean scalar. REQUIRES: numpy_api() succeeded.
bool is_numpy_bool(PyObject* object);

// Copies the elements of `array` in logical (row-major index) order, whatever its strides,
// into `out`, which holds PyArray_SIZE(array) elements of `elem_size` bytes; elements need no
// alignment. REQUIRES: elem_size is the array's item size.
void copy_logical(PyArrayObject* array, void* out, std::size_t elem_size);

// A new C-contiguous, writeable array of `shape` (rank up to NPY_MAXDIMS) and `typenum`.
PyResult<Ref> new_array(std::span<const npy_intp> shape, int typenum);

}  // namespace corvelin::py
