// Header slots and the choice between them. The input is a file length (u64) and the start of
// a file: both slots decode or are refused, a decoded slot re-encodes to itself, and the slot
// chosen (directly or through reads of the file) is the one the rules name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "corvelin/storage/header.hpp"
#include "fuzz_support.hpp"

using namespace corvelin;
using storage::Header;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader in(data, size);
  const std::uint64_t file_len = in.u64();
  const ByteSpan file = in.rest();
  Bytes slots(2 * storage::kHeaderSlotSize, 0);
  std::copy_n(file.begin(), std::min(file.size(), slots.size()), slots.begin());
  const ByteSpan slot0 = ByteSpan(slots).first(storage::kHeaderSlotSize);
  const ByteSpan slot1 = ByteSpan(slots).last(storage::kHeaderSlotSize);

  const auto h0 = storage::decode_header_slot(slot0, file_len);
  const auto h1 = storage::decode_header_slot(slot1, file_len);
  for (const auto* h : {&h0, &h1}) {
    if (!*h) {
      fuzz::check(storage::slot_fault_text(h->error()) != nullptr, "every fault has a text");
      continue;
    }
    const auto again = storage::decode_header_slot(storage::encode_header_slot(**h), file_len);
    fuzz::check(again && *again == **h, "a valid slot re-encodes to itself");
  }

  const auto chosen = storage::choose_header_slot(slot0, slot1, file_len);
  fuzz::check(chosen.has_value() == (h0 || h1), "a slot is chosen exactly when one is valid");
  if (chosen) {
    const bool take1 = h1 && (!h0 || h1->generation > h0->generation);
    fuzz::check(chosen->slot == (take1 ? 1u : 0u), "the newer valid slot is chosen");
    fuzz::check(chosen->header == (take1 ? *h1 : *h0), "the chosen header is the slot's");
  }

  // The same choice through reads of the file, which may be too short.
  const auto read = storage::read_best_header(
      file_len, [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
        if (offset > file.size() || out.size() > file.size() - offset) {
          return std::unexpected(Error::unexpected_eof());
        }
        std::memcpy(out.data(), file.data() + offset, out.size());
        return {};
      });
  if (file.size() >= slots.size()) {
    fuzz::check(read.has_value() == chosen.has_value(), "reading chooses as the bytes do");
    if (read) fuzz::check(read->slot == chosen->slot, "reading chooses the same slot");
  } else {
    fuzz::check(!read.has_value(), "a file shorter than two slots fails to read");
  }
  return 0;
}
