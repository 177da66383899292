// Type tags, section kinds, payload encoding of custom property values, the tensor rules and
// the builtin precisions each record format accepts. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/error.hpp"
#include "corvelin/molecule.hpp"

namespace corvelin::storage {

using TypeTag = std::uint8_t;

inline constexpr TypeTag kTagF64 = 0;
inline constexpr TypeTag kTagI64 = 1;
inline constexpr TypeTag kTagString = 2;
inline constexpr TypeTag kTagF64Array = 3;
inline constexpr TypeTag kTagVec3F32 = 4;
inline constexpr TypeTag kTagI64Array = 5;
inline constexpr TypeTag kTagF32Array = 6;
inline constexpr TypeTag kTagVec3F64 = 7;
inline constexpr TypeTag kTagI32Array = 8;
inline constexpr TypeTag kTagPbc = 9;
inline constexpr TypeTag kTagMat3F64 = 10;
inline constexpr TypeTag kTagF32 = 11;
inline constexpr TypeTag kTagMat3F32 = 12;
inline constexpr TypeTag kTagNull = 13;
inline constexpr TypeTag kTagTensorF32 = 14;
inline constexpr TypeTag kTagTensorF64 = 15;
inline constexpr TypeTag kTagTensorI32 = 16;
inline constexpr TypeTag kTagTensorI64 = 17;
inline constexpr TypeTag kMaxTypeTag = 17;

// Bytes of one element (one value for tensors) per type tag.
inline constexpr std::array<std::uint32_t, 18> kElemBytes = {8, 8,  0, 8,  12, 8, 4, 24, 4,
                                                             3, 72, 4, 36, 0,  4, 8, 4,  8};

using SectionKind = std::uint8_t;
inline constexpr SectionKind kKindBuiltin = 0;
inline constexpr SectionKind kKindAtomProperty = 1;
inline constexpr SectionKind kKindMoleculeProperty = 2;

inline constexpr std::size_t kMaxTensorRank = 255;

constexpr bool is_tensor_tag(TypeTag tag) { return tag >= kTagTensorF32 && tag <= kTagTensorI64; }

// A builtin key is per-atom exactly when it is forces, charges or velocities.
bool is_per_atom_builtin(std::string_view key);

// A section is per-atom when its kind is 1, or its kind is 0 and its key is per-atom.
bool is_per_atom_section(SectionKind kind, std::string_view key);

// The type tag of a property value's record section (14 + tensor variant for tensors).
TypeTag property_value_type_tag(const PropertyValue& value);

// The payload length of a property value as property_value_to_bytes would write it, assuming
// the tensor rules hold (for an invalid tensor, the length of its values with the rank).
std::size_t property_value_payload_len(const PropertyValue& value);

// The bytes of a property value's payload that follow its tensor head (all of it for other
// values), borrowed from the value: its values in their in-memory layout, which is the stored
// one on a little-endian target.
ByteSpan property_value_values(const PropertyValue& value);

// The shape of a tensor value.
std::span<const std::size_t> tensor_shape(const TensorData& tensor);

// The payload of `value` in a buffer allocated once at its exact size: the tensor head, when
// a tensor (after the tensor rules), then property_value_values.
Result<Bytes> property_value_to_bytes(const PropertyValue& value);

// ---- The tensor head: u8 rank, then every dimension as a u32, before the values ----

inline constexpr std::size_t tensor_head_len(std::size_t rank) { return 1 + 4 * rank; }

// The limit of the head that `shape` breaks, first the rank (at most kMaxTensorRank), then a
// dimension (each fits a u32); kNone when it fits.
enum class TensorHeadFault : std::uint8_t { kNone, kRank, kDimension };
TensorHeadFault check_tensor_head(std::span<const std::size_t> shape);

// Writes the head of `shape` with `w` (a ByteWriter or SpanWriter).
// REQUIRES: check_tensor_head(shape) == TensorHeadFault::kNone.
template <class Writer>
void write_tensor_head(Writer& w, std::span<const std::size_t> shape) {
  w.u8(static_cast<std::uint8_t>(shape.size()));
  for (const std::size_t d : shape) w.u32(static_cast<std::uint32_t>(d));
}

// Product of the dimensions (1 for none); "Tensor shape overflows usize" on overflow.
Result<std::size_t> tensor_value_count(std::span<const std::size_t> shape);

// The storage rules of a tensor, first failure first: rank, u32 dimensions, overflow, count.
Status validate_tensor_data_shape(std::span<const std::size_t> shape, std::size_t n_values);

// "[2, 3]": the text form of a shape in messages.
std::string format_shape(std::span<const std::size_t> shape);

struct TensorPayloadShape {
  std::vector<std::size_t> shape;
  std::size_t header_len = 0;  // 1 + 4 x rank
};

// The shape and header length of a stored tensor payload of tag 14 to 17.
Result<TensorPayloadShape> tensor_shape_from_payload(TypeTag tag, ByteSpan payload);

// Whether `record_format` accepts the builtin `key` stored with `tag`.
Status validate_builtin_type_tag_for_record_format(std::uint32_t record_format,
                                                   std::string_view key, TypeTag tag);

// "Unsupported record format {}".
Error unsupported_record_format(std::uint32_t record_format);

}  // namespace corvelin::storage
