#include "corvelin/storage/dtypes.hpp"

#include <limits>
#include <type_traits>

namespace corvelin::storage {
namespace {

template <class T>
constexpr bool kIsVector = false;
template <class T>
constexpr bool kIsVector<std::vector<T>> = true;

std::size_t tensor_payload_len(const TensorData& tensor) {
  return std::visit(
      [](const auto& t) {
        using V = typename std::decay_t<decltype(t.values)>::value_type;
        return 1 + 4 * t.shape.size() + sizeof(V) * t.values.size();
      },
      tensor);
}

template <class T>
void append_array(const std::vector<T>& values, ByteWriter& w) {
  // The element layout in memory (T of plain numbers, or arrays of 3) is the stored layout.
  w.bytes(values.data(), values.size() * sizeof(T));
}

}  // namespace

bool is_per_atom_builtin(std::string_view key) {
  return key == "forces" || key == "charges" || key == "velocities";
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
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
          return 8;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v.size();
        } else if constexpr (kIsVector<T>) {
          return v.size() * sizeof(typename T::value_type);
        } else {
          return tensor_payload_len(v);
        }
      },
      value);
}

Status append_property_value(const PropertyValue& value, Bytes& out) {
  if (const auto* tensor = std::get_if<TensorData>(&value)) {
    return std::visit(
        [&](const auto& t) -> Status {
          CORVELIN_RETURN_IF_ERROR(validate_tensor_data_shape(t.shape, t.values.size()));
          ByteWriter w(out);
          w.u8(static_cast<std::uint8_t>(t.shape.size()));
          for (std::size_t d : t.shape) w.u32(static_cast<std::uint32_t>(d));
          append_array(t.values, w);
          return {};
        },
        *tensor);
  }
  ByteWriter w(out);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
          w.put(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.text(v);
        } else if constexpr (kIsVector<T>) {
          append_array(v, w);
        }
      },
      value);
  return {};
}

Result<Bytes> property_value_to_bytes(const PropertyValue& value) {
  Bytes out;
  out.reserve(property_value_payload_len(value));
  CORVELIN_RETURN_IF_ERROR(append_property_value(value, out));
  return out;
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
  if (shape.size() > kMaxTensorRank) {
    return invalid_data("Tensor rank " + std::to_string(shape.size()) + " exceeds maximum " +
                        std::to_string(kMaxTensorRank));
  }
  for (std::size_t d : shape) {
    if (d > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_data("Tensor dimensions must fit in u32 for storage");
    }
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
  out.header_len = 1 + 4 * static_cast<std::size_t>(*rank);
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
  struct Rule {
    std::string_view key;
    TypeTag accepted;
    const char* message;
  };
  static constexpr Rule kRules[] = {
      {"cell", kTagMat3F64, "record format 2 does not support float32 cell"},
      {"energy", kTagF64, "record format 2 does not support float32 energy"},
      {"forces", kTagVec3F32, "record format 2 does not support float64 forces"},
      {"stress", kTagMat3F64, "record format 2 does not support float32 stress"},
      {"charges", kTagF64Array, "record format 2 does not support float32 charges"},
      {"velocities", kTagVec3F32, "record format 2 does not support float64 velocities"},
  };
  for (const Rule& rule : kRules) {
    if (rule.key == key) {
      if (tag == rule.accepted) return {};
      return invalid_data(rule.message);
    }
  }
  return {};
}

}  // namespace corvelin::storage
