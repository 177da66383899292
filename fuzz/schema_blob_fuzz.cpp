// The schema blob decoder: any bytes decode to a lock or fail with an Error; a lock that
// decodes encodes again and decodes back to itself, merges with itself, and converts to the
// list form and back.
#include <cstddef>
#include <cstdint>

#include "corvelin/storage/schema.hpp"
#include "fuzz_support.hpp"

using namespace corvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Result<storage::SchemaLock> lock = storage::decode_schema_lock(ByteSpan(data, size));
  if (!lock) return 0;
  const Result<Bytes> blob = storage::encode_schema_lock(*lock);
  fuzz::check(blob.has_value(), "a decoded lock encodes");
  fuzz::check(storage::decode_schema_lock(*blob) == lock, "encoding round-trips");
  storage::SchemaLock merged = *lock;
  fuzz::check(storage::merge_schema_lock(merged, *lock).has_value(), "a lock merges with itself");
  fuzz::check(merged == *lock, "merging a lock with itself changes nothing");
  fuzz::check(storage::schema_lock_from_database_schema(
                  storage::schema_lock_to_database_schema(*lock)) == *lock,
              "the list form round-trips");
  for (std::uint32_t format : {2u, 3u}) {
    (void)storage::validate_schema_lock_for_record_format(format, *lock);
  }
  return 0;
}
