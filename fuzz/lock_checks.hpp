// The properties every schema lock has, however it was made: it encodes as a schema blob and
// decodes back to itself, merges with itself without change, and converts to the list form and
// back. Shared by the fuzz targets that make locks from untrusted bytes.
#pragma once

#include "corvelin/storage/schema.hpp"
#include "fuzz_support.hpp"

namespace corvelin::fuzz {

inline void check_lock(const storage::SchemaLock& lock) {
  const Result<Bytes> blob = storage::encode_schema_lock(lock);
  check(blob.has_value(), "a lock encodes");
  check(storage::decode_schema_lock(*blob) == lock, "a lock round-trips through its blob");
  storage::SchemaLock merged = lock;
  check(storage::merge_schema_lock(merged, lock).has_value(), "a lock merges with itself");
  check(merged == lock, "merging a lock with itself changes nothing");
  check(storage::schema_lock_from_database_schema(storage::schema_lock_to_database_schema(lock)) ==
            lock,
        "the list form round-trips");
  for (const std::uint32_t format : {2u, 3u}) {
    (void)storage::validate_schema_lock_for_record_format(format, lock);
  }
}

}  // namespace corvelin::fuzz
