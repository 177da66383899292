// The index blob decoder: any bytes decode to entries or fail with an Error, and entries that
// decode encode back to exactly the same bytes.
#include <cstddef>
#include <cstdint>

#include "corvelin/storage/index.hpp"
#include "fuzz_support.hpp"

using namespace corvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan blob(data, size);
  const auto entries = storage::decode_index(blob);
  if (!entries) return 0;
  const Bytes again = storage::encode_index(*entries);
  fuzz::check(
      ByteSpan(again).size() == blob.size() && std::equal(again.begin(), again.end(), blob.begin()),
      "a decoded index encodes to the same bytes");
  return 0;
}
