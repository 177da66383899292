#include "corvelin/pickle.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "corvelin/error.hpp"

namespace corvelin {
namespace {

// Lists are written and read by block copy: counts and tensor dimensions are machine words
// stored as u64, and 3-vectors and 3x3 matrices are laid out as their elements in order.
static_assert(sizeof(std::size_t) == 8, "counts and tensor dimensions are stored as u64");
static_assert(sizeof(Vec3F32) == 12 && sizeof(Vec3F64) == 24);
static_assert(sizeof(Mat3F32) == 36 && sizeof(Mat3F64) == 72);

// ---- Encoding ----
// One walk over the molecule drives both passes: LengthSink adds up the bytes and SpanSink
// writes them, so the length computed first is exactly the length written.

class LengthSink {
 public:
  template <class T>
  void put(T /*value*/) {
    len_ += sizeof(T);
  }
  void bytes(const void* /*data*/, std::size_t n) { len_ += n; }
  std::size_t len() const { return len_; }

 private:
  std::size_t len_ = 0;
};

// REQUIRES: the span holds exactly the bytes the walk writes.
class SpanSink {
 public:
  explicit SpanSink(std::span<std::uint8_t> out) : at_(out.data()), end_(out.data() + out.size()) {}

  template <class T>
  void put(T value) {
    assert(static_cast<std::size_t>(end_ - at_) >= sizeof(T));
    store_le(at_, value);
    at_ += sizeof(T);
  }
  void bytes(const void* data, std::size_t n) {
    assert(static_cast<std::size_t>(end_ - at_) >= n);
    if (n != 0) std::memcpy(at_, data, n);
    at_ += n;
  }
  bool full() const { return at_ == end_; }

 private:
  std::uint8_t* at_;
  std::uint8_t* end_;
};

template <class S>
void put_count(S& s, std::size_t n) {
  s.put(static_cast<std::uint64_t>(n));
}

template <class S, class T>
void put_list(S& s, const std::vector<T>& values) {
  put_count(s, values.size());
  s.bytes(values.data(), values.size() * sizeof(T));
}

template <class S>
void put_text(S& s, const std::string& text) {
  put_count(s, text.size());
  s.bytes(text.data(), text.size());
}

template <class S, class... V>
void put_index(S& s, const std::variant<V...>& value) {
  s.put(static_cast<std::uint32_t>(value.index()));
}

template <class S, class T, class F>
void put_optional(S& s, const std::optional<T>& value, F&& put_value) {
  s.put(static_cast<std::uint8_t>(value ? 1 : 0));
  if (value) put_value(*value);
}

template <class S>
void put_vec3(S& s, const Vec3Data& value) {
  put_index(s, value);
  std::visit([&](const auto& list) { put_list(s, list); }, value);
}

template <class S>
void put_mat3(S& s, const Mat3Data& value) {
  put_index(s, value);
  std::visit([&](const auto& m) { s.bytes(m.data(), sizeof(m)); }, value);
}

template <class S>
void put_property(S& s, const PropertyValue& value) {
  put_index(s, value);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // nothing
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
          s.put(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_text(s, v);
        } else if constexpr (std::is_same_v<T, TensorData>) {
          put_index(s, v);
          std::visit(
              [&](const auto& t) {
                put_list(s, t.shape);
                put_list(s, t.values);
              },
              v);
        } else {
          put_list(s, v);
        }
      },
      value);
}

template <class S>
void put_map(S& s, const PropertyMap& map) {
  put_count(s, map.size());
  for (const auto& [key, value] : map) {
    put_text(s, key);
    put_property(s, value);
  }
}

template <class S>
void put_molecule(S& s, const Molecule& m) {
  const auto vec3 = [&](const Vec3Data& v) { put_vec3(s, v); };
  const auto mat3 = [&](const Mat3Data& v) { put_mat3(s, v); };
  put_optional(s, m.name, [&](const std::string& name) { put_text(s, name); });
  put_vec3(s, m.positions);
  put_list(s, m.atomic_numbers);
  put_optional(s, m.forces, vec3);
  put_optional(s, m.energy, [&](const FloatScalarData& e) {
    put_index(s, e);
    std::visit([&](auto v) { s.put(v); }, e);
  });
  put_optional(s, m.charges, [&](const FloatArrayData& c) {
    put_index(s, c);
    std::visit([&](const auto& list) { put_list(s, list); }, c);
  });
  put_optional(s, m.velocities, vec3);
  put_optional(s, m.cell, mat3);
  put_optional(s, m.pbc, [&](const std::array<bool, 3>& flags) {
    for (bool flag : flags) s.put(static_cast<std::uint8_t>(flag ? 1 : 0));
  });
  put_optional(s, m.stress, mat3);
  put_map(s, m.atom_properties);
  put_map(s, m.properties);
}

// ---- Decoding ----

// A decoded value, or the Decode error (displayed as its bare text) that ends the decoding.
template <class T>
using Decoded = Result<T>;

std::unexpected<Error> fail(std::string text) { return decode_error(std::move(text)); }

std::unexpected<Error> end_of_input() { return fail("io error: unexpected end of file"); }

std::string utf8_error_text(const Utf8Check& check) {
  const std::string at = " from index " + std::to_string(check.valid_up_to);
  if (check.error_len == 0) return "incomplete utf-8 byte sequence" + at;
  return "invalid utf-8 sequence of " + std::to_string(check.error_len) + " bytes" + at;
}

// Room for the entries of one map, reserved before they arrive.
constexpr std::size_t kMapReserveEntries = kPickleReserveBytes / sizeof(PropertyMap::value_type);

class Decoder {
 public:
  explicit Decoder(ByteSpan input) : r_(input) {}

  Decoded<Molecule> molecule() {
    Molecule m;
    CORVELIN_ASSIGN_OR_RETURN(m.name, optional(&Decoder::text));
    CORVELIN_ASSIGN_OR_RETURN(m.positions, vec3());
    CORVELIN_ASSIGN_OR_RETURN(m.atomic_numbers, list<std::uint8_t>());
    CORVELIN_ASSIGN_OR_RETURN(m.forces, optional(&Decoder::vec3));
    CORVELIN_ASSIGN_OR_RETURN(m.energy, optional(&Decoder::scalar));
    CORVELIN_ASSIGN_OR_RETURN(m.charges, optional(&Decoder::float_array));
    CORVELIN_ASSIGN_OR_RETURN(m.velocities, optional(&Decoder::vec3));
    CORVELIN_ASSIGN_OR_RETURN(m.cell, optional(&Decoder::mat3));
    CORVELIN_ASSIGN_OR_RETURN(m.pbc, optional(&Decoder::pbc_flags));
    CORVELIN_ASSIGN_OR_RETURN(m.stress, optional(&Decoder::mat3));
    CORVELIN_ASSIGN_OR_RETURN(m.atom_properties, map());
    CORVELIN_ASSIGN_OR_RETURN(m.properties, map());
    return m;
  }

 private:
  template <class T>
  Decoded<T> fixed() {
    if (auto value = r_.get<T>()) return *value;
    return end_of_input();
  }

  // A decoded T as the variant V holding it.
  template <class V, class T>
  static Decoded<V> as(Decoded<T> decoded) {
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return V(std::in_place_type<T>, std::move(*decoded));
  }

  // A block of sizeof(T) bytes copied into a T (3x3 matrices).
  template <class T>
  Decoded<T> block() {
    const auto bytes = r_.take(sizeof(T));
    if (!bytes) return end_of_input();
    T value;
    std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
  }

  Decoded<std::uint32_t> variant(std::uint32_t n_variants) {
    CORVELIN_ASSIGN_OR_RETURN(const std::uint32_t index, fixed<std::uint32_t>());
    if (index >= n_variants) {
      return fail("invalid value: integer `" + std::to_string(index) +
                  "`, expected variant index 0 <= i < " + std::to_string(n_variants));
    }
    return index;
  }

  template <class T>
  Decoded<std::optional<T>> optional(Decoded<T> (Decoder::*read)()) {
    CORVELIN_ASSIGN_OR_RETURN(const std::uint8_t marker, fixed<std::uint8_t>());
    if (marker == 0) return std::optional<T>();
    if (marker != 1) return fail("tag for enum is not valid, found " + std::to_string(marker));
    CORVELIN_ASSIGN_OR_RETURN(T value, (this->*read)());
    return std::optional<T>(std::move(value));
  }

  // A list of fixed-width elements. A count that the rest of the input cannot hold fails
  // before anything is allocated, so the allocation never exceeds the input.
  template <class T>
  Decoded<std::vector<T>> list() {
    CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t n, fixed<std::uint64_t>());
    if (n > r_.remaining() / sizeof(T)) return end_of_input();
    const ByteSpan bytes = *r_.take(static_cast<std::size_t>(n) * sizeof(T));
    std::vector<T> out(static_cast<std::size_t>(n));
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  Decoded<std::string> text() {
    CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t n, fixed<std::uint64_t>());
    if (n > r_.remaining()) return fail("io error: ");
    const ByteSpan bytes = *r_.take(static_cast<std::size_t>(n));
    const Utf8Check check = check_utf8(bytes);
    if (!check.ok) return fail("string is not valid utf8: " + utf8_error_text(check));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // A value of either precision: variant 0 read by `single`, variant 1 by `twice`.
  template <class V, class S, class D>
  Decoded<V> by_precision(Decoded<S> (Decoder::*single)(), Decoded<D> (Decoder::*twice)()) {
    CORVELIN_ASSIGN_OR_RETURN(const std::uint32_t index, variant(2));
    if (index == 0) return as<V>((this->*single)());
    return as<V>((this->*twice)());
  }

  Decoded<Vec3Data> vec3() {
    return by_precision<Vec3Data>(&Decoder::list<Vec3F32>, &Decoder::list<Vec3F64>);
  }
  Decoded<Mat3Data> mat3() {
    return by_precision<Mat3Data>(&Decoder::block<Mat3F32>, &Decoder::block<Mat3F64>);
  }
  Decoded<FloatScalarData> scalar() {
    return by_precision<FloatScalarData>(&Decoder::fixed<float>, &Decoder::fixed<double>);
  }
  Decoded<FloatArrayData> float_array() {
    return by_precision<FloatArrayData>(&Decoder::list<float>, &Decoder::list<double>);
  }

  Decoded<std::array<bool, 3>> pbc_flags() {
    std::array<bool, 3> flags{};
    for (bool& flag : flags) {
      CORVELIN_ASSIGN_OR_RETURN(const std::uint8_t b, fixed<std::uint8_t>());
      if (b > 1) {
        return fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
      }
      flag = b == 1;
    }
    return flags;
  }

  template <class T>
  Decoded<TensorData> tensor_values() {
    CORVELIN_ASSIGN_OR_RETURN(std::vector<std::size_t> shape, list<std::size_t>());
    CORVELIN_ASSIGN_OR_RETURN(std::vector<T> values, list<T>());
    return TensorData(TensorValues<T>{std::move(shape), std::move(values)});
  }

  Decoded<TensorData> tensor() {
    CORVELIN_ASSIGN_OR_RETURN(const std::uint32_t index, variant(4));
    switch (index) {
      case 0:
        return tensor_values<float>();
      case 1:
        return tensor_values<double>();
      case 2:
        return tensor_values<std::int32_t>();
      default:
        return tensor_values<std::int64_t>();
    }
  }

  Decoded<PropertyValue> property() {
    CORVELIN_ASSIGN_OR_RETURN(const std::uint32_t index, variant(11));
    switch (index) {
      case kPropNull:
        return PropertyValue();
      case kPropFloat:
        return as<PropertyValue>(fixed<double>());
      case kPropInt:
        return as<PropertyValue>(fixed<std::int64_t>());
      case kPropString:
        return as<PropertyValue>(text());
      case kPropFloatArray:
        return as<PropertyValue>(list<double>());
      case kPropVec3Array:
        return as<PropertyValue>(list<Vec3F32>());
      case kPropIntArray:
        return as<PropertyValue>(list<std::int64_t>());
      case kPropFloat32Array:
        return as<PropertyValue>(list<float>());
      case kPropVec3ArrayF64:
        return as<PropertyValue>(list<Vec3F64>());
      case kPropInt32Array:
        return as<PropertyValue>(list<std::int32_t>());
      default:
        return as<PropertyValue>(tensor());
    }
  }

  // Entries arrive one by one (each takes at least 12 bytes), so a corrupt count ends at the
  // end of the input; only a bounded number of entries is reserved ahead.
  Decoded<PropertyMap> map() {
    CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t n, fixed<std::uint64_t>());
    PropertyMap out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMapReserveEntries)));
    for (std::uint64_t i = 0; i < n; ++i) {
      CORVELIN_ASSIGN_OR_RETURN(std::string key, text());
      CORVELIN_ASSIGN_OR_RETURN(PropertyValue value, property());
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  }

  ByteReader r_;
};

}  // namespace

std::size_t pickle_payload_len(const Molecule& molecule) {
  LengthSink sink;
  put_molecule(sink, molecule);
  return sink.len();
}

void write_pickle_payload(const Molecule& molecule, std::span<std::uint8_t> out) {
  SpanSink sink(out);
  put_molecule(sink, molecule);
  assert(sink.full());
}

Bytes encode_pickle_payload(const Molecule& molecule) {
  Bytes out(pickle_payload_len(molecule));
  write_pickle_payload(molecule, out);
  return out;
}

Result<Molecule> decode_pickle_payload(ByteSpan payload) { return Decoder(payload).molecule(); }

}  // namespace corvelin
