// Small helpers for writing byte fixtures and checking error texts in tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"

namespace corvelin::test {

// The message of an InvalidData error, or a marker for success or another error kind.
template <class R>
std::string invalid(const R& r) {
  if (r) return "<ok>";
  if (r.error().kind() != ErrorKind::InvalidData) return "<other: " + r.error().to_string() + ">";
  return r.error().message();
}

// Little-endian bytes of the given values, back to back.
template <class... T>
Bytes le(T... values) {
  Bytes out;
  ByteWriter w(out);
  (w.put(values), ...);
  return out;
}

// Little-endian bytes of a list of values of one type: le<double>({1, 2}).
template <class T>
Bytes le(std::initializer_list<T> values) {
  Bytes out;
  ByteWriter w(out);
  for (T v : values) w.put(v);
  return out;
}

// Little-endian bytes of a number, or of every number of a list, 3-vector or matrix in order:
// le_of(std::vector<Vec3F32>{{1, 2, 3}}) is le<float>({1, 2, 3}).
template <class T>
Bytes le_of(const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    return le(value);
  } else {
    Bytes out;
    for (const auto& item : value) {
      const Bytes more = le_of(item);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string hex(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace corvelin::test
