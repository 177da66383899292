// The schema blob decoder: any bytes decode to a lock or fail with an Error; a lock that
// decodes encodes again and decodes back to itself, merges with itself, and converts to the
// list form and back.
#include <cstddef>
#include <cstdint>

#include "corvelin/storage/schema.hpp"
#include "lock_checks.hpp"

using namespace corvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Result<storage::SchemaLock> lock = storage::decode_schema_lock(ByteSpan(data, size));
  if (!lock) return 0;
  fuzz::check_lock(*lock);
  return 0;
}
