// Schema derivation from a raw record. The input is a selector byte (record format 2 or 3 and
// a positions type of none, 4 or 7) and the record. Derivation gives a lock or an Error; a
// derived lock encodes as a schema blob, decodes back to itself and merges with itself.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "corvelin/storage/schema.hpp"
#include "fuzz_support.hpp"
#include "lock_checks.hpp"

using namespace corvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader in(data, size);
  const std::uint8_t selector = in.u8();
  const std::uint32_t format = selector % 2 == 0 ? 2 : 3;
  const std::optional<storage::TypeTag> positions_types[] = {std::nullopt, storage::TypeTag{4},
                                                             storage::TypeTag{7}};
  const std::optional<storage::TypeTag> positions = positions_types[(selector / 2) % 3];

  const Result<storage::SchemaLock> lock = storage::record_schema(in.rest(), format, positions);
  if (!lock) return 0;
  fuzz::check_lock(*lock);
  return 0;
}
