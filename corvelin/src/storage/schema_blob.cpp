// The schema blob: the stored form of a schema lock, encoded and decoded side by side.
#include <cstdint>
#include <limits>
#include <string>

#include "corvelin/storage/schema.hpp"

namespace corvelin::storage {

Result<Bytes> encode_schema_lock(const SchemaLock& lock) {
  constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  std::size_t size = kSchemaBlobHeadBytes;
  for (const auto& [id, e] : lock.sections) {
    if (id.key.size() > std::numeric_limits<std::uint16_t>::max()) {
      return invalid_data("Schema key " + quoted(id.key) + " is too long");
    }
    if (e.elem_bytes > kU32Max) {
      return invalid_data("Schema elem_bytes overflow for " + quoted(id.key));
    }
    if (e.slot_bytes > kU32Max) {
      return invalid_data("Schema slot_bytes overflow for " + quoted(id.key));
    }
    size += kSchemaBlobEntryHeadBytes + id.key.size();
  }
  Bytes out;
  out.reserve(size);
  ByteWriter w(out);
  w.u32(kSchemaBlobVersion);
  w.u8(lock.positions_type.value_or(kSchemaNoPositionsType));
  w.u32(static_cast<std::uint32_t>(lock.sections.size()));
  for (const auto& [id, e] : lock.sections) {
    w.u8(id.kind);
    w.u8(e.type_tag);
    w.u8(e.per_atom ? 1 : 0);
    w.u16(static_cast<std::uint16_t>(id.key.size()));
    w.u32(static_cast<std::uint32_t>(e.elem_bytes));
    w.u32(static_cast<std::uint32_t>(e.slot_bytes));
    w.text(id.key);
  }
  return out;
}

Result<SchemaLock> decode_schema_lock(ByteSpan blob) {
  if (blob.size() < kSchemaBlobHeadBytes) return invalid_data("Schema blob too small");
  ByteReader r(blob);
  const std::uint32_t version = *r.u32();
  if (version != kSchemaBlobVersion) {
    return invalid_data("Unsupported schema blob version " + std::to_string(version));
  }
  SchemaLock lock;
  const std::uint8_t positions = *r.u8();
  if (positions == kTagVec3F32 || positions == kTagVec3F64) {
    lock.positions_type = positions;
  } else if (positions != kSchemaNoPositionsType) {
    return invalid_data("Unsupported schema positions type tag " + std::to_string(positions));
  }
  const std::uint32_t count = *r.u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.remaining() < kSchemaBlobEntryHeadBytes) return invalid_data("Schema blob truncated");
    const SectionKind kind = *r.u8();
    const TypeTag tag = *r.u8();
    const std::uint8_t per_atom = *r.u8();
    if (per_atom > 1) return invalid_data("Invalid schema per_atom flag");
    const std::uint16_t k = *r.u16();
    const std::uint32_t elem = *r.u32();
    const std::uint32_t slot = *r.u32();
    const auto key = r.take(k);
    if (!key) return invalid_data("Schema blob truncated at key");
    if (!is_valid_utf8(*key)) return invalid_data("Invalid UTF-8 in schema key");
    lock.sections.insert_or_assign(SectionId{kind, std::string(key->begin(), key->end())},
                                   SchemaEntry{tag, per_atom == 1, elem, slot});
  }
  if (!r.at_end()) return invalid_data("Schema blob trailing bytes");
  return lock;
}

}  // namespace corvelin::storage
