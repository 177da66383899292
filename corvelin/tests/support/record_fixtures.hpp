// Records and payloads built by hand, including malformed ones, for the tests of every reader
// of a record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/molecule.hpp"
#include "support/byte_fixtures.hpp"

namespace corvelin::test {

// A tensor payload: u8 rank, one u32 per dimension, then the value bytes.
inline Bytes tensor_payload(std::vector<std::uint32_t> shape, const Bytes& values) {
  Bytes out = {static_cast<std::uint8_t>(shape.size())};
  for (std::uint32_t d : shape) out = cat({out, le(d)});
  return cat({out, values});
}

// The stored payload of a custom property value, encoded by hand: numbers little-endian in their
// own precision, text as its UTF-8 bytes, null as nothing, a tensor as its head and values.
inline Bytes property_payload(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> Bytes {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<V, std::string>) {
          return text(v);
        } else if constexpr (std::is_same_v<V, TensorData>) {
          return std::visit(
              [](const auto& t) {
                return tensor_payload({t.shape.begin(), t.shape.end()}, le_of(t.values));
              },
              v);
        } else {
          return le_of(v);
        }
      },
      value);
}

// The stored payload of the builtin field `key` of a molecule, encoded by hand, or nothing when
// the molecule lacks the field: pbc as three bytes of 0 or 1, the name as its UTF-8 bytes, the
// other fields' numbers little-endian in their own precision.
inline std::optional<Bytes> builtin_payload(const Molecule& m, std::string_view key) {
  const auto numbers = [](const auto& field) -> std::optional<Bytes> {
    if (!field) return std::nullopt;
    return std::visit([](const auto& v) { return le_of(v); }, *field);
  };
  if (key == "forces") return numbers(m.forces);
  if (key == "velocities") return numbers(m.velocities);
  if (key == "charges") return numbers(m.charges);
  if (key == "cell") return numbers(m.cell);
  if (key == "stress") return numbers(m.stress);
  if (key == "energy") return numbers(m.energy);
  if (key == "name" && m.name) return text(*m.name);
  if (key == "pbc" && m.pbc) return Bytes(m.pbc->begin(), m.pbc->end());
  return std::nullopt;
}

// Builds records by hand, including malformed ones.
class RecordBuilder {
 public:
  // Positions as given, single or double precision, and atomic numbers 1, 2, ...
  template <class T>
  static RecordBuilder atoms(const std::vector<std::array<T, 3>>& positions) {
    const auto n = static_cast<std::uint32_t>(positions.size());
    RecordBuilder b(n);
    for (const auto& p : positions) b.w().bytes(le_of(p));
    b.numbers(n);
    return b;
  }
  // Single-precision positions (x = i, y = i + 0.5, z = -i) and atomic numbers 1, 2, ...
  static RecordBuilder f32_atoms(std::uint32_t n) {
    std::vector<Vec3F32> positions(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      positions[i] = {static_cast<float>(i), static_cast<float>(i) + 0.5f, -static_cast<float>(i)};
    }
    return atoms(positions);
  }
  static RecordBuilder f64_atoms(const std::vector<Vec3F64>& positions) { return atoms(positions); }
  RecordBuilder& section(std::uint8_t kind, std::string_view key, std::uint8_t tag,
                         const Bytes& payload) {
    return raw_section(kind, text(key), tag, payload);
  }
  RecordBuilder& raw_section(std::uint8_t kind, const Bytes& key, std::uint8_t tag,
                             const Bytes& payload) {
    ++n_sections_;
    section_starts_.push_back(out_.size());
    w().u8(kind);
    w().u8(static_cast<std::uint8_t>(key.size()));
    w().bytes(key);
    w().u8(tag);
    w().u32(static_cast<std::uint32_t>(payload.size()));
    w().bytes(payload);
    return *this;
  }
  RecordBuilder& trailing(const Bytes& extra) {
    trailing_ = extra;
    return *this;
  }
  Bytes build() const {
    Bytes out = out_;
    store_le<std::uint16_t>(out.data() + count_at_, n_sections_);
    out.insert(out.end(), trailing_.begin(), trailing_.end());
    return out;
  }
  std::size_t section_start(std::size_t i) const { return section_starts_[i]; }
  std::size_t head_len() const { return count_at_ + 2; }

 private:
  explicit RecordBuilder(std::uint32_t n) { w().u32(n); }
  ByteWriter w() { return ByteWriter(out_); }
  void numbers(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) w().u8(static_cast<std::uint8_t>(i + 1));
    count_at_ = out_.size();
    w().u16(0);
  }

  Bytes out_;
  std::size_t count_at_ = 0;
  std::uint16_t n_sections_ = 0;
  std::vector<std::size_t> section_starts_;
  Bytes trailing_;
};

}  // namespace corvelin::test
