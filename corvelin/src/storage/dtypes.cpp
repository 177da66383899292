#include "corvelin/storage/dtypes.hpp"

#include <limits>
#include <string>
#include <type_traits>

#include "corvelin/storage/soa.hpp"

namespace corvelin::storage {

bool is_per_atom_builtin(std::string_view key) {
  const std::optional<Builtin> b = builtin_of_key(key);
  return b && builtin_info(*b).per_atom;
}

bool is_per_atom_section(SectionKind kind, std::string_view key) {
  return kind == kKindBuiltin ? is_per_atom_builtin(key) : kind == kKindAtomProperty;
}

TypeTag property_value_type_tag(const PropertyValue& value) {
  static constexpr std::array<TypeTag, 10> kTags = {
      kTagNull,    kTagF64,      kTagI64,      kTagString,  kTagF64Array,
      kTagVec3F32, kTagI64Array, kTagF32Array, kTagVec3F64, kTagI32Array};
  if (const auto* tensor = std::get_if<TensorData>(&value)) {
    return static_cast<TypeTag>(kTagTensorF32 + tensor->index());
  }
  return kTags[value.index()];
}

std::size_t property_value_payload_len(const PropertyValue& value) {
  const std::size_t values = property_value_values(value).size();
  if (const auto* tensor = std::get_if<TensorData>(&value)) {
    return tensor_head_len(tensor_shape(*tensor).size()) + values;
  }
  return values;
}

ByteSpan property_value_values(const PropertyValue& value) {
  auto bytes_of = [](const auto* data, std::size_t size) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(data), size);
  };
  return std::visit(
      [&](const auto& v) -> ByteSpan {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
          return bytes_of(&v, sizeof v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return bytes_of(v.data(), v.size());
        } else if constexpr (std::is_same_v<T, TensorData>) {
          return std::visit(
              [&](const auto& t) {
                return bytes_of(t.values.data(), t.values.size() * sizeof(t.values[0]));
              },
              v);
        } else {
          return bytes_of(v.data(), v.size() * sizeof(typename T::value_type));
        }
      },
      value);
}

std::span<const std::size_t> tensor_shape(const TensorData& tensor) {
  return std::visit([](const auto& t) { return std::span<const std::size_t>(t.shape); }, tensor);
}

Result<Bytes> property_value_to_bytes(const PropertyValue& value) {
  const ByteSpan values = property_value_values(value);
  Bytes out;
  out.reserve(property_value_payload_len(value));
  ByteWriter w(out);
  if (const auto* tensor = std::get_if<TensorData>(&value)) {
    const std::span<const std::size_t> shape = tensor_shape(*tensor);
    const std::size_t elem = std::visit([](const auto& t) { return sizeof(t.values[0]); }, *tensor);
    CORVELIN_RETURN_IF_ERROR(validate_tensor_data_shape(shape, values.size() / elem));
    write_tensor_head(w, shape);
  }
  w.bytes(values);
  return out;
}

TensorHeadFault check_tensor_head(std::span<const std::size_t> shape) {
  if (shape.size() > kMaxTensorRank) return TensorHeadFault::kRank;
  for (const std::size_t d : shape) {
    if (d > std::numeric_limits<std::uint32_t>::max()) return TensorHeadFault::kDimension;
  }
  return TensorHeadFault::kNone;
}

Result<std::size_t> tensor_value_count(std::span<const std::size_t> shape) {
  std::size_t count = 1;
  for (std::size_t d : shape) {
    if (__builtin_mul_overflow(count, d, &count)) {
      return invalid_data("Tensor shape overflows usize");
    }
  }
  return count;
}

std::string format_shape(std::span<const std::size_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

namespace {
Error count_mismatch(std::span<const std::size_t> shape, std::size_t expected, std::size_t got) {
  return Error::invalid_data("Tensor shape " + format_shape(shape) + " expects " +
                             std::to_string(expected) + " values, got " + std::to_string(got));
}
}  // namespace

Status validate_tensor_data_shape(std::span<const std::size_t> shape, std::size_t n_values) {
  switch (check_tensor_head(shape)) {
    case TensorHeadFault::kRank:
      return invalid_data("Tensor rank " + std::to_string(shape.size()) + " exceeds maximum " +
                          std::to_string(kMaxTensorRank));
    case TensorHeadFault::kDimension:
      return invalid_data("Tensor dimensions must fit in u32 for storage");
    case TensorHeadFault::kNone:
      break;
  }
  CORVELIN_ASSIGN_OR_RETURN(const std::size_t expected, tensor_value_count(shape));
  if (expected != n_values) return std::unexpected(count_mismatch(shape, expected, n_values));
  return {};
}

Result<TensorPayloadShape> tensor_shape_from_payload(TypeTag tag, ByteSpan payload) {
  if (!is_tensor_tag(tag)) {
    return invalid_data("Type tag " + std::to_string(tag) + " is not a tensor");
  }
  ByteReader r(payload);
  const auto rank = r.u8();
  if (!rank) return invalid_data("Tensor payload missing rank");
  TensorPayloadShape out;
  if (r.remaining() < 4 * static_cast<std::size_t>(*rank)) {
    return invalid_data("Tensor payload truncated at shape");
  }
  out.shape.reserve(*rank);
  for (std::size_t i = 0; i < *rank; ++i) out.shape.push_back(*r.u32());
  out.header_len = tensor_head_len(*rank);
  const std::size_t value_bytes = r.remaining();
  const std::size_t elem = kElemBytes[tag];
  if (value_bytes % elem != 0) {
    return invalid_data("Tensor payload length " + std::to_string(value_bytes) +
                        " is not divisible by element size " + std::to_string(elem));
  }
  CORVELIN_ASSIGN_OR_RETURN(const std::size_t expected, tensor_value_count(out.shape));
  if (expected != value_bytes / elem) {
    return std::unexpected(count_mismatch(out.shape, expected, value_bytes / elem));
  }
  return out;
}

Error unsupported_record_format(std::uint32_t record_format) {
  return Error::invalid_data("Unsupported record format " + std::to_string(record_format));
}

Status validate_builtin_type_tag_for_record_format(std::uint32_t record_format,
                                                   std::string_view key, TypeTag tag) {
  if (record_format == 3) return {};
  if (record_format != 2) return std::unexpected(unsupported_record_format(record_format));
  const std::optional<Builtin> b = builtin_of_key(key);
  if (!b) return {};
  return validate_builtin_type_tag_for_record_format(record_format, *b, tag);
}

Status validate_builtin_type_tag_for_record_format(std::uint32_t record_format, Builtin field,
                                                   TypeTag type_tag) {
  if (record_format == 3) return {};
  if (record_format != 2) return std::unexpected(unsupported_record_format(record_format));
  const BuiltinFieldInfo& info = builtin_info(field);
  const char* wrong = info.format2 == Format2Precision::kF32   ? "float64 "
                      : info.format2 == Format2Precision::kF64 ? "float32 "
                                                               : nullptr;
  const TypeTag required = info.format2 == Format2Precision::kF32 ? info.f32_tag : info.f64_tag;
  if (wrong == nullptr || type_tag == required) return {};
  return invalid_data("record format 2 does not support " + std::string(wrong) +
                      std::string(info.key));
}

}  // namespace corvelin::storage
