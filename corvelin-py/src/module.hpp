// The module entry's shared pieces: adding names to the module, and the fixed-width byte
// conversion the record decoders use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "corvelin/bytes.hpp"

namespace corvelin::py {

// Appends `name` to the module's __all__ (made on first use) and sets the attribute to `object`
// (borrowed). REQUIRES: the interpreter lock is held.
PyResult<void> add_to_module(PyObject* module, const char* name, PyObject* object);

// Makes the function of `def` (static storage) bound to the module and adds it under its
// __name__. REQUIRES: the interpreter lock is held.
PyResult<void> add_function(PyObject* module, PyMethodDef* def);

// The N bytes of `slice` as an array when it holds exactly N bytes; otherwise ValueError
// "{label} truncated". Pure; any thread.
template <std::size_t N>
PyResult<std::array<std::uint8_t, N>> py_slice_to_array(ByteSpan slice, std::string_view label) {
  if (slice.size() != N) return value_error(std::string(label) + " truncated");
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), slice.data(), N);
  return out;
}

}  // namespace corvelin::py
