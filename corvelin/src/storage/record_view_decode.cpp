// Record views: decoding stored payloads into values of the molecule model.
//
// Every value is read element by element as little-endian from unaligned payload bytes, and
// every length is checked against its type before the first element is read.
#include <string>
#include <type_traits>

#include "corvelin/storage/record_view.hpp"

namespace corvelin::storage {
namespace {

std::unexpected<Error> unsupported_tag(std::string_view field, TypeTag tag) {
  return decode_error("Unsupported " + std::string(field) + " type tag " + std::to_string(tag));
}

// `payload` as consecutive T values. REQUIRES: its length is a multiple of sizeof(T).
template <class T>
std::vector<T> read_values(ByteSpan payload) {
  std::vector<T> out(payload.size() / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_le<T>(payload.data() + i * sizeof(T));
  return out;
}

// `payload` as consecutive 3-vectors of T. REQUIRES: its length is a multiple of 3 x sizeof(T).
template <class T>
std::vector<std::array<T, 3>> read_vec3(ByteSpan payload) {
  std::vector<std::array<T, 3>> out(payload.size() / (3 * sizeof(T)));
  const std::uint8_t* p = payload.data();
  for (auto& v : out) {
    for (T& c : v) {
      c = load_le<T>(p);
      p += sizeof(T);
    }
  }
  return out;
}

// An array of T whose payload must be a whole number of elements of `elem` bytes.
template <class Out, class Read>
Result<Out> checked_array(ByteSpan payload, std::size_t elem, const char* message, Read read) {
  if (payload.size() % elem != 0) return decode_error(message);
  return Out(read(payload));
}

template <class T>
Result<PropertyValue> decode_tensor(ByteSpan payload, const TensorPayloadShape& head) {
  TensorValues<T> tensor;
  tensor.shape = head.shape;
  tensor.values = read_values<T>(payload.subspan(head.header_len));
  return PropertyValue(TensorData(std::move(tensor)));
}

Result<PropertyValue> decode_tensor_value(TypeTag type_tag, ByteSpan payload) {
  CORVELIN_ASSIGN_OR_RETURN(const TensorPayloadShape head,
                            tensor_shape_from_payload(type_tag, payload));
  switch (type_tag) {
    case kTagTensorF32:
      return decode_tensor<float>(payload, head);
    case kTagTensorF64:
      return decode_tensor<double>(payload, head);
    case kTagTensorI32:
      return decode_tensor<std::int32_t>(payload, head);
    default:
      return decode_tensor<std::int64_t>(payload, head);
  }
}

template <class T>
Result<PropertyValue> array_value(ByteSpan payload, std::size_t elem, const char* message) {
  if (payload.size() % elem != 0) return decode_error(message);
  if constexpr (std::is_arithmetic_v<T>) {
    return PropertyValue(read_values<T>(payload));
  } else {
    return PropertyValue(read_vec3<typename T::value_type>(payload));
  }
}

Result<FloatArrayData> decode_charges(const SectionSpan& span, ByteSpan payload) {
  if (span.type_tag == kTagF64Array) {
    return checked_array<FloatArrayData>(payload, 8, "Invalid f64 array payload length",
                                         read_values<double>);
  }
  if (span.type_tag == kTagF32Array) {
    return checked_array<FloatArrayData>(payload, 4, "Invalid f32 array payload length",
                                         read_values<float>);
  }
  return unsupported_tag("charges", span.type_tag);
}

}  // namespace

Result<FloatScalarData> decode_energy_payload(ByteSpan payload, TypeTag type_tag) {
  if (type_tag == kTagF64) {
    if (payload.size() != 8) return decode_error("Invalid f64 payload length");
    return FloatScalarData(load_le<double>(payload.data()));
  }
  if (type_tag == kTagF32) {
    if (payload.size() != 4) return decode_error("Invalid f32 payload length");
    return FloatScalarData(load_le<float>(payload.data()));
  }
  return unsupported_tag("energy", type_tag);
}

Result<Vec3Data> py_decode_vec3_data(ByteSpan payload, TypeTag type_tag, std::string_view field) {
  if (type_tag == kTagVec3F32) {
    return checked_array<Vec3Data>(payload, 12, "Invalid vec3<f32> payload length",
                                   read_vec3<float>);
  }
  if (type_tag == kTagVec3F64) {
    return checked_array<Vec3Data>(payload, 24, "Invalid vec3<f64> payload length",
                                   read_vec3<double>);
  }
  return unsupported_tag(field, type_tag);
}

Result<Mat3Data> py_decode_mat3_data(ByteSpan payload, TypeTag type_tag, std::string_view field) {
  if (type_tag == kTagMat3F64) {
    if (payload.size() != 72) return decode_error("Invalid mat3x3<f64> payload length");
    const auto rows = read_vec3<double>(payload);
    return Mat3Data(Mat3F64{rows[0], rows[1], rows[2]});
  }
  if (type_tag == kTagMat3F32) {
    if (payload.size() != 36) return decode_error("Invalid mat3x3<f32> payload length");
    const auto rows = read_vec3<float>(payload);
    return Mat3Data(Mat3F32{rows[0], rows[1], rows[2]});
  }
  return unsupported_tag(field, type_tag);
}

Result<PropertyValue> decode_property_value(TypeTag type_tag, ByteSpan payload) {
  switch (type_tag) {
    case kTagF64:
      if (payload.size() != 8) return decode_error("Invalid f64 payload length");
      return PropertyValue(load_le<double>(payload.data()));
    case kTagI64:
      if (payload.size() != 8) return decode_error("Invalid i64 payload length");
      return PropertyValue(load_le<std::int64_t>(payload.data()));
    case kTagString:
      if (!is_valid_utf8(payload)) return decode_error("Invalid UTF-8 in string property");
      return PropertyValue(std::string(payload.begin(), payload.end()));
    case kTagF64Array:
      return array_value<double>(payload, 8, "Invalid f64 array payload length");
    case kTagVec3F32:
      return array_value<Vec3F32>(payload, 12, "Invalid vec3<f32> payload length");
    case kTagI64Array:
      return array_value<std::int64_t>(payload, 8, "Invalid i64 array payload length");
    case kTagF32Array:
      return array_value<float>(payload, 4, "Invalid f32 array payload length");
    case kTagVec3F64:
      return array_value<Vec3F64>(payload, 24, "Invalid vec3<f64> payload length");
    case kTagI32Array:
      return array_value<std::int32_t>(payload, 4, "Invalid i32 array payload length");
    case kTagNull:
      if (!payload.empty()) return decode_error("Null property payload must be empty");
      return PropertyValue(std::monostate{});
    case kTagTensorF32:
    case kTagTensorF64:
    case kTagTensorI32:
    case kTagTensorI64:
      return decode_tensor_value(type_tag, payload);
    default:
      return decode_error("Unsupported property type tag " + std::to_string(type_tag));
  }
}

namespace {

// The molecule with positions and atomic numbers only.
Result<Molecule> materialize_atoms(const SoaMoleculeView& view) {
  const ByteSpan numbers = view.atomic_numbers();
  std::vector<std::uint8_t> atomic_numbers(numbers.begin(), numbers.end());
  const ByteSpan positions = view.positions();
  Result<Molecule> molecule;
  if (view.positions_type() == kTagVec3F32 && positions.size() == view.n_atoms() * 12) {
    molecule = Molecule::create(read_vec3<float>(positions), std::move(atomic_numbers));
  } else if (view.positions_type() == kTagVec3F64 && positions.size() == view.n_atoms() * 24) {
    molecule = Molecule::create_f64(read_vec3<double>(positions), std::move(atomic_numbers));
  } else {
    return decode_error("Unsupported positions type tag " + std::to_string(view.positions_type()));
  }
  return molecule;
}

// The payload of a builtin slot decoded into the type of the molecule's member of that field.
template <class Member>
Status decode_builtin(const SoaMoleculeView& view, Builtin b, const SectionSpan& span,
                      std::optional<Member>& member) {
  const ByteSpan p = view.builtin_payload(span);
  const std::string_view key = builtin_key(b);
  if constexpr (std::is_same_v<Member, FloatScalarData>) {
    CORVELIN_ASSIGN_OR_RETURN(member, decode_energy_payload(p, span.type_tag));
  } else if constexpr (std::is_same_v<Member, FloatArrayData>) {
    CORVELIN_ASSIGN_OR_RETURN(member, decode_charges(span, p));
  } else if constexpr (std::is_same_v<Member, Vec3Data>) {
    CORVELIN_ASSIGN_OR_RETURN(member, py_decode_vec3_data(p, span.type_tag, key));
  } else if constexpr (std::is_same_v<Member, Mat3Data>) {
    CORVELIN_ASSIGN_OR_RETURN(member, py_decode_mat3_data(p, span.type_tag, key));
  } else if constexpr (std::is_same_v<Member, std::string>) {
    if (!is_valid_utf8(p)) return decode_error("Invalid UTF-8 in name");
    member.emplace(p.begin(), p.end());
  } else {
    CORVELIN_ASSIGN_OR_RETURN(member, view.pbc());
  }
  return {};
}

// Every builtin slot into its member, in record order up to the first that cannot be decoded.
Status materialize_builtins(const SoaMoleculeView& view, Molecule& m) {
  Status decoded;
  for_each_builtin_member(m, [&](Builtin b, auto& member) {
    const auto& span = view.slot(b);
    if (decoded && span) decoded = decode_builtin(view, b, *span, member);
  });
  return decoded;
}

Status materialize_custom(const SoaMoleculeView& view, Molecule& m) {
  for (const LazySection& section : view.custom_sections()) {
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view key, view.lazy_section_key(section));
    PropertyMap* target = section.kind == kKindAtomProperty       ? &m.atom_properties
                          : section.kind == kKindMoleculeProperty ? &m.properties
                                                                  : nullptr;
    if (target == nullptr) continue;
    CORVELIN_ASSIGN_OR_RETURN(
        PropertyValue value,
        decode_property_value(section.type_tag, view.section_payload(section)));
    (*target)[std::string(key)] = std::move(value);
  }
  return {};
}

}  // namespace

Result<Molecule> SoaMoleculeView::materialize() const {
  CORVELIN_ASSIGN_OR_RETURN(Molecule molecule, materialize_atoms(*this));
  CORVELIN_RETURN_IF_ERROR(materialize_builtins(*this, molecule));
  CORVELIN_RETURN_IF_ERROR(materialize_custom(*this, molecule));
  return molecule;
}

}  // namespace corvelin::storage
