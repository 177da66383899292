// The SOA record: the raw-parts writer, the positions type and the section walk.
#include "corvelin/storage/soa.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace corvelin::storage {
namespace {

template <class Writer>
void write_section_head(Writer& w, SectionKind kind, std::string_view key, TypeTag tag,
                        std::size_t payload_len) {
  w.u8(kind);
  w.u8(static_cast<std::uint8_t>(key.size()));
  w.text(key);
  w.u8(tag);
  w.u32(static_cast<std::uint32_t>(payload_len));
}

std::size_t section_size(std::string_view key, std::size_t payload_len) {
  return kSectionHeadBytes + key.size() + payload_len;
}

std::size_t custom_payload_len(const SoaRecordParts& parts, std::size_t i) {
  const std::size_t head = parts.custom_heads.empty() ? 0 : parts.custom_heads[i].size();
  return head + parts.custom[i].payload.size();
}

// Writes the record of `parts`. REQUIRES: out.size() == *soa_record_size(parts).
void write_soa_record_to(const SoaRecordParts& parts, std::span<std::uint8_t> out) {
  SpanWriter w(out);
  w.u32(static_cast<std::uint32_t>(parts.atomic_numbers.size()));
  w.bytes(parts.positions);
  w.bytes(parts.atomic_numbers);
  w.u16(static_cast<std::uint16_t>(parts.builtins.count + parts.custom.size()));
  for (const BuiltinSection& s : parts.builtins) {
    write_section_head(w, kKindBuiltin, s.key, s.type_tag, s.payload.size());
    w.bytes(s.payload);
  }
  for (std::size_t i = 0; i < parts.custom.size(); ++i) {
    const SoaSectionRef& s = parts.custom[i];
    write_section_head(w, s.kind, s.key, s.type_tag, custom_payload_len(parts, i));
    if (!parts.custom_heads.empty()) w.bytes(parts.custom_heads[i]);
    w.bytes(s.payload);
  }
}

}  // namespace

std::size_t positions_stride(TypeTag positions_type) {
  if (positions_type == kTagVec3F32) return 12;
  if (positions_type == kTagVec3F64) return 24;
  return 0;
}

Error unsupported_positions_type(TypeTag tag) {
  return Error::invalid_data("Unsupported positions type tag " + std::to_string(tag));
}

Result<TypeTag> resolve_positions_type(std::uint32_t record_format,
                                       std::optional<TypeTag> positions_type) {
  if (record_format == kRecordFormat2) {
    if (positions_type == kTagVec3F64) {
      return invalid_data("record format 2 does not support float64 positions");
    }
    return kTagVec3F32;
  }
  if (record_format == kRecordFormat3) {
    if (!positions_type) return invalid_data("Missing positions dtype for record format 3");
    return *positions_type;
  }
  return std::unexpected(unsupported_record_format(record_format));
}

Result<TypeTag> resolve_supported_positions_type(std::uint32_t record_format,
                                                 std::optional<TypeTag> positions_type) {
  CORVELIN_ASSIGN_OR_RETURN(const TypeTag tag,
                            resolve_positions_type(record_format, positions_type));
  if (positions_stride(tag) == 0) return std::unexpected(unsupported_positions_type(tag));
  return tag;
}

BuiltinSections builtin_sections(const BuiltinPayloads& p) {
  BuiltinSections out;
  for (const Builtin b : kBuiltinRecordOrder) {
    if (const std::optional<TaggedPayload>& field = p[b]) {
      // name and pbc have one type tag each, whatever the payload says.
      const BuiltinFieldInfo& info = builtin_info(b);
      const TypeTag tag = info.f32_tag == info.f64_tag ? info.f32_tag : field->type_tag;
      out.items[out.count++] = {info.key, tag, field->bytes, b};
    }
  }
  return out;
}

Status validate_atom_count(std::size_t n_atoms) {
  if (static_cast<std::uint64_t>(n_atoms) > kMaxRecordAtoms) {
    return invalid_data("Atom count " + std::to_string(n_atoms) +
                        " exceeds the record limit of 4294967295");
  }
  return {};
}

Status validate_section_limits(std::string_view key, std::size_t payload_len) {
  if (key.size() > kMaxSectionKeyBytes) {
    return invalid_data("Section key '" + std::string(key) + "' is too long");
  }
  if (static_cast<std::uint64_t>(payload_len) > kMaxSectionPayloadBytes) {
    return invalid_data("Section '" + std::string(key) + "' payload is too large");
  }
  return {};
}

Status write_soa_section_raw(Bytes& buffer, SectionKind kind, std::string_view key,
                             TypeTag type_tag, ByteSpan payload) {
  CORVELIN_RETURN_IF_ERROR(validate_section_limits(key, payload.size()));
  ByteWriter w(buffer);
  write_section_head(w, kind, key, type_tag, payload.size());
  w.bytes(payload);
  return {};
}

bool key_bytes_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return c != 0 ? c < 0 : a.size() < b.size();
}

Result<std::size_t> soa_record_size(const SoaRecordParts& parts) {
  const std::size_t stride = positions_stride(parts.positions_type);
  if (stride == 0) return std::unexpected(unsupported_positions_type(parts.positions_type));
  if (parts.positions.size() % stride != 0) {
    return invalid_data("positions payload length (" + std::to_string(parts.positions.size()) +
                        ") is not a multiple of " + std::to_string(stride));
  }
  const std::size_t n = parts.positions.size() / stride;
  if (parts.atomic_numbers.size() != n) {
    return invalid_data(atomic_numbers_mismatch_message(parts.atomic_numbers.size(), n));
  }
  // n_atoms is a u32: refuse rather than write a truncated count.
  CORVELIN_RETURN_IF_ERROR(validate_atom_count(n));
  if (parts.builtins.count + parts.custom.size() > kMaxSections) {
    return invalid_data("Too many SOA sections");
  }
  if (!parts.custom_heads.empty() && parts.custom_heads.size() != parts.custom.size()) {
    return invalid_data("Record parts have " + std::to_string(parts.custom_heads.size()) +
                        " section heads for " + std::to_string(parts.custom.size()) +
                        " custom sections");
  }
  std::size_t size = kRecordHeadBytes + parts.positions.size() + n;
  for (const BuiltinSection& s : parts.builtins) {
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(s.key, s.payload.size()));
    size += section_size(s.key, s.payload.size());
  }
  for (std::size_t i = 0; i < parts.custom.size(); ++i) {
    const std::size_t len = custom_payload_len(parts, i);
    CORVELIN_RETURN_IF_ERROR(validate_section_limits(parts.custom[i].key, len));
    size += section_size(parts.custom[i].key, len);
  }
  return size;
}

Result<Bytes> build_soa_record_unchecked(const SoaRecordParts& parts) {
  CORVELIN_ASSIGN_OR_RETURN(const std::size_t size, soa_record_size(parts));
  Bytes out(size);
  write_soa_record_to(parts, out);
  return out;
}

Status build_soa_record_unchecked(const SoaRecordParts& parts, std::span<std::uint8_t> out) {
  CORVELIN_ASSIGN_OR_RETURN(const std::size_t size, soa_record_size(parts));
  // A place sized from other parts (a molecule changed since it was sized) is refused.
  if (size != out.size()) {
    return invalid_data("Record of " + std::to_string(size) + " bytes does not fit its place of " +
                        std::to_string(out.size()) + " bytes");
  }
  write_soa_record_to(parts, out);
  return {};
}

void PartsScratch::trim() {
  trim_scratch(custom);
  trim_scratch(heads);
  trim_scratch(head_bytes);
}

// ---- The section walk ----

// The faults in SoaFault order: n_atoms, positions overflow, positions offset overflow,
// positions, atomic numbers overflow, atomic numbers, section count, section kind, key length,
// key, key UTF-8, type tag, payload length, payload overflow, payload.
const SoaFaultTexts kViewParseFaults = {{
    "SOA record too small",  // the view refuses records under 6 bytes first
    "SOA positions overflow",
    "SOA positions overflow",
    "SOA record truncated at positions",
    "SOA atomic_numbers overflow",
    "SOA record truncated at atomic_numbers",
    "SOA record truncated at atomic_numbers",  // one check covers the numbers and the count
    "SOA section header truncated",
    "SOA section header truncated",
    "SOA section key truncated",
    "SOA section header truncated",  // keys are not checked by the view
    "SOA section header truncated",
    "SOA section header truncated",
    "SOA section payload overflow",
    "SOA section payload truncated",
}};

const SoaFaultTexts kFastParseFaults = {{
    "SOA n_atoms truncated",
    "SOA positions byte length overflow",
    "SOA positions offset overflow",
    "SOA positions truncated",
    "SOA atomic_numbers truncated",
    "SOA atomic_numbers truncated",
    "SOA n_sections truncated",
    "SOA section kind truncated",
    "SOA section key length truncated",
    "SOA section key truncated",
    "Invalid UTF-8 in SOA section key",
    "SOA section type tag truncated",
    "SOA section payload length truncated",
    "SOA section payload truncated",
    "SOA section payload truncated",
}};

const SoaFaultTexts kRecordSchemaFaults = {{
                                               "SOA record truncated at positions",
                                               "SOA record truncated at positions",
                                               "SOA record truncated at positions",
                                               "SOA record truncated at positions",
                                               "SOA record truncated at atomic_numbers",
                                               "SOA record truncated at atomic_numbers",
                                               "SOA record truncated at n_sections",
                                               "SOA section header truncated",
                                               "SOA section header truncated",
                                               "SOA section key truncated",
                                               "Invalid UTF-8 in section key",
                                               "SOA section header truncated",
                                               "SOA section header truncated",
                                               "SOA section payload truncated",
                                               "SOA section payload truncated",
                                           },
                                           /*whole_section_head=*/true};

std::string_view soa_fault_text(const SoaFaultTexts& texts, SoaFault fault, std::size_t remaining) {
  if (texts.whole_section_head && fault >= SoaFault::kSectionKind &&
      remaining < kSectionHeadBytes) {
    fault = SoaFault::kSectionKind;
  }
  return texts.text[static_cast<std::size_t>(fault)];
}

std::expected<SoaSectionWalker, SoaFault> SoaSectionWalker::start(ByteSpan record,
                                                                  std::size_t positions_stride) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  SoaSectionWalker w(record);
  const std::size_t len = record.size();
  if (len < 4) return std::unexpected(SoaFault::kNAtoms);
  w.n_atoms_ = load_le<std::uint32_t>(record.data());
  if (__builtin_mul_overflow(w.n_atoms_, positions_stride, &w.positions_len_)) {
    return std::unexpected(SoaFault::kPositionsOverflow);
  }
  if (w.positions_len_ > kMax - 4) return std::unexpected(SoaFault::kPositionsOffsetOverflow);
  if (4 + w.positions_len_ > len) return std::unexpected(SoaFault::kPositions);
  std::size_t numbers_end = 0;
  if (__builtin_add_overflow(4 + w.positions_len_, w.n_atoms_, &numbers_end)) {
    return std::unexpected(SoaFault::kAtomicNumbersOverflow);
  }
  if (numbers_end > len) return std::unexpected(SoaFault::kAtomicNumbers);
  if (len - numbers_end < 2) return std::unexpected(SoaFault::kSectionCount);
  w.n_sections_ = load_le<std::uint16_t>(record.data() + numbers_end);
  w.at_ = numbers_end + 2;
  return w;
}

std::expected<LazySection, SoaFault> SoaSectionWalker::next(bool check_key) {
  const std::size_t len = record_.size();
  std::size_t pos = at_;
  LazySection s;
  if (len - pos < 1) return std::unexpected(SoaFault::kSectionKind);
  s.kind = record_[pos++];
  if (len - pos < 1) return std::unexpected(SoaFault::kSectionKeyLength);
  s.key_len = record_[pos++];
  s.key_offset = pos;
  if (len - pos < s.key_len) return std::unexpected(SoaFault::kSectionKey);
  if (check_key && !is_valid_utf8(record_.subspan(pos, s.key_len))) {
    return std::unexpected(SoaFault::kSectionKeyUtf8);
  }
  pos += s.key_len;
  if (len - pos < 1) return std::unexpected(SoaFault::kSectionTypeTag);
  s.type_tag = record_[pos++];
  if (len - pos < 4) return std::unexpected(SoaFault::kSectionPayloadLength);
  s.payload_len = load_le<std::uint32_t>(record_.data() + pos);
  pos += 4;
  s.payload_offset = pos;
  std::size_t payload_end = 0;
  if (__builtin_add_overflow(pos, s.payload_len, &payload_end)) {
    return std::unexpected(SoaFault::kSectionPayloadOverflow);
  }
  if (payload_end > len) return std::unexpected(SoaFault::kSectionPayload);
  at_ = payload_end;
  ++read_;
  return s;
}

}  // namespace corvelin::storage
