// Python objects from the sections of a record view.
#include "molecule/view_readers.hpp"

#include <string>

#include "corvelin/bytes.hpp"
#include "molecule/numpy_output.hpp"
#include "molecule/properties.hpp"

namespace corvelin::py {
namespace {

namespace st = storage;

std::unexpected<PyErrValue> invalid_section(std::string_view label) {
  return value_error("Invalid " + std::string(label) + " section");
}

template <class T>
PyResult<Ref> array1(ByteSpan payload) {
  CORVELIN_ASSIGN_OR_RETURN(auto values, cast_or_decode<T>(payload));
  return pyarray1_from_cow(std::move(values));
}

template <class T>
PyResult<Ref> rows3(ByteSpan payload, std::size_t row_bytes, const char* label) {
  if (payload.size() % row_bytes != 0) {
    return value_error("Invalid " + std::string(label) + " payload length");
  }
  CORVELIN_ASSIGN_OR_RETURN(auto values, cast_or_decode<T>(payload));
  return pyarray2_from_cow(std::move(values), payload.size() / row_bytes, 3);
}

// A payload decoded by the engine's decoder (scalars, text, null, tensors, unknown tags),
// then converted as an owned value is.
PyResult<Ref> decoded_section(std::uint8_t tag, ByteSpan payload) {
  CORVELIN_ASSIGN_OR_RETURN(const PropertyValue value,
                            storage::decode_property_value(tag, payload));
  return property_value_to_pyobject(value);
}

}  // namespace

PyResult<Ref> view_builtin_vec3_slot_py(const storage::SoaMoleculeView& view,
                                        const storage::SectionSpan& slot, std::string_view label) {
  const std::size_t n = view.n_atoms();
  const bool f32 = slot.type_tag == st::kTagVec3F32 && slot.len == 12 * n;
  const bool f64 = slot.type_tag == st::kTagVec3F64 && slot.len == 24 * n;
  if (!f32 && !f64) return invalid_section(label);
  return view_vec3_payload_py(view.builtin_payload(slot), slot.type_tag, n, label);
}

PyResult<Ref> view_builtin_mat3_slot_py(const storage::SoaMoleculeView& view,
                                        const storage::SectionSpan& slot, std::string_view label) {
  const ByteSpan payload = view.builtin_payload(slot);
  if (slot.type_tag == st::kTagMat3F64 && slot.len == 72) {
    CORVELIN_ASSIGN_OR_RETURN(auto values, cast_or_decode_f64(payload));
    return pyarray2_from_cow(std::move(values), 3, 3);
  }
  if (slot.type_tag == st::kTagMat3F32 && slot.len == 36) {
    CORVELIN_ASSIGN_OR_RETURN(auto values, cast_or_decode_f32(payload));
    return pyarray2_from_cow(std::move(values), 3, 3);
  }
  return invalid_section(label);
}

PyResult<Ref> view_builtin_float_array_slot_py(const storage::SoaMoleculeView& view,
                                               const storage::SectionSpan& slot,
                                               std::string_view label) {
  const std::size_t n = view.n_atoms();
  const ByteSpan payload = view.builtin_payload(slot);
  if (slot.type_tag == st::kTagF64Array && slot.len == 8 * n) return array1<double>(payload);
  if (slot.type_tag == st::kTagF32Array && slot.len == 4 * n) return array1<float>(payload);
  return invalid_section(label);
}

PyResult<Ref> property_section_to_pyobject(const storage::SoaMoleculeView& view,
                                           const storage::LazySection& section) {
  const ByteSpan payload = view.section_payload(section);
  // Arrays go straight from the payload into a new array; everything else is decoded first.
  switch (section.type_tag) {
    case st::kTagF64Array:
      return array1<double>(payload);
    case st::kTagVec3F32:
      return rows3<float>(payload, 12, "vec3<f32>");
    case st::kTagI64Array:
      return array1<std::int64_t>(payload);
    case st::kTagF32Array:
      return array1<float>(payload);
    case st::kTagVec3F64:
      return rows3<double>(payload, 24, "vec3<f64>");
    case st::kTagI32Array:
      return array1<std::int32_t>(payload);
    default:
      return decoded_section(section.type_tag, payload);
  }
}

}  // namespace corvelin::py
