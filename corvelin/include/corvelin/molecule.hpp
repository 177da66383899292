// The value model: Molecule, Atom and the typed values a molecule carries.
//
// Plain data without interior locking: a molecule may be moved between threads, and any
// number of threads may read one molecule at the same time. Variant indices of the tagged
// unions below are the indices the pickle byte encoding writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "corvelin/error.hpp"

namespace corvelin {

using Vec3F32 = std::array<float, 3>;
using Vec3F64 = std::array<double, 3>;
using Mat3F32 = std::array<std::array<float, 3>, 3>;  // rows of columns, row-major
using Mat3F64 = std::array<std::array<double, 3>, 3>;

// Per-atom 3-vectors (positions, forces, velocities): index 0 F32, index 1 F64.
using Vec3Data = std::variant<std::vector<Vec3F32>, std::vector<Vec3F64>>;
// A 3x3 matrix (cell, stress): index 0 F32, index 1 F64.
using Mat3Data = std::variant<Mat3F32, Mat3F64>;
// Per-atom scalars (charges): index 0 F32, index 1 F64.
using FloatArrayData = std::variant<std::vector<float>, std::vector<double>>;
// One scalar (energy): index 0 F32, index 1 F64.
using FloatScalarData = std::variant<float, double>;

// An n-dimensional tensor in row-major order. The in-memory value does not enforce that the
// shape matches the values; the encoder checks it (validate_tensor_data_shape).
template <class T>
struct TensorValues {
  std::vector<std::size_t> shape;
  std::vector<T> values;
  friend bool operator==(const TensorValues&, const TensorValues&) = default;
};
// Index 0 F32, 1 F64, 2 I32, 3 I64.
using TensorData = std::variant<TensorValues<float>, TensorValues<double>,
                                TensorValues<std::int32_t>, TensorValues<std::int64_t>>;

// The value of a custom property; the variant index is the PropertyValue index:
// 0 Null, 1 Float, 2 Int, 3 String, 4 FloatArray, 5 Vec3Array, 6 IntArray, 7 Float32Array,
// 8 Vec3ArrayF64, 9 Int32Array, 10 Tensor.
using PropertyValue =
    std::variant<std::monostate, double, std::int64_t, std::string, std::vector<double>,
                 std::vector<Vec3F32>, std::vector<std::int64_t>, std::vector<float>,
                 std::vector<Vec3F64>, std::vector<std::int32_t>, TensorData>;

enum PropertyIndex : std::size_t {
  kPropNull = 0,
  kPropFloat = 1,
  kPropInt = 2,
  kPropString = 3,
  kPropFloatArray = 4,
  kPropVec3Array = 5,
  kPropIntArray = 6,
  kPropFloat32Array = 7,
  kPropVec3ArrayF64 = 8,
  kPropInt32Array = 9,
  kPropTensor = 10,
};

using PropertyMap = std::unordered_map<std::string, PropertyValue>;

struct Atom {
  float x = 0;
  float y = 0;
  float z = 0;
  std::uint8_t atomic_number = 0;
  friend bool operator==(const Atom&, const Atom&) = default;
};

// The number of vectors in a Vec3Data, of values in a FloatArrayData.
inline std::size_t vec3_len(const Vec3Data& v) {
  return std::visit([](const auto& list) { return list.size(); }, v);
}
inline std::size_t float_array_len(const FloatArrayData& v) {
  return std::visit([](const auto& list) { return list.size(); }, v);
}

// One owned molecule. Fields in declaration order (the pickle encoding follows it).
// Invariant kept by the constructors: atomic_numbers.size() == vec3_len(positions).
struct Molecule {
  std::optional<std::string> name;
  Vec3Data positions;
  std::vector<std::uint8_t> atomic_numbers;
  std::optional<Vec3Data> forces;
  std::optional<FloatScalarData> energy;
  std::optional<FloatArrayData> charges;
  std::optional<Vec3Data> velocities;
  std::optional<Mat3Data> cell;
  std::optional<std::array<bool, 3>> pbc;
  std::optional<Mat3Data> stress;
  PropertyMap atom_properties;  // section kind 1
  PropertyMap properties;       // section kind 2

  // A molecule of single- or double-precision positions: takes both lists over (no copy).
  // Fails with the Decode error "Atomic numbers length ({}) doesn't match atom count ({})",
  // which displays as its bare text.
  static Result<Molecule> create(std::vector<Vec3F32> positions,
                                 std::vector<std::uint8_t> atomic_numbers);
  static Result<Molecule> create_f64(std::vector<Vec3F64> positions,
                                     std::vector<std::uint8_t> atomic_numbers);
  // The common body of both constructors.
  static Result<Molecule> with_name_internal(std::optional<std::string> name, Vec3Data positions,
                                             std::vector<std::uint8_t> atomic_numbers);

  std::size_t n_atoms() const { return vec3_len(positions); }
  // The atom at index i (double-precision positions rounded to single), or nothing when i is
  // not below both the number of positions and the number of atomic numbers.
  std::optional<Atom> atom(std::size_t i) const;
  // One Atom per index of atomic_numbers that has a position, in order.
  std::vector<Atom> to_atoms() const;

  friend bool operator==(const Molecule&, const Molecule&) = default;
};

// "Atomic numbers length ({}) doesn't match atom count ({})".
std::string atomic_numbers_mismatch_message(std::size_t n_numbers, std::size_t n_positions);

}  // namespace corvelin
