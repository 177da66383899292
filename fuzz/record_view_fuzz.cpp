// Record views over any bytes. The input is a selector byte (the context: record format 2 with
// single-precision positions, or format 3 with single- or double-precision positions) and the
// record. Parsing gives a view or an Error; every accessor and decoder of a view stays inside
// the record, and a view agrees with itself and with the engine's schema derivation.
#include <cstddef>
#include <cstdint>

#include "corvelin/storage/record_view.hpp"
#include "corvelin/storage/schema.hpp"
#include "fuzz_support.hpp"
#include "view_exercise.hpp"

using namespace corvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader in(data, size);
  const std::uint8_t selector = in.u8() % 3;
  const std::uint32_t format = selector == 0 ? 2 : 3;
  const storage::TypeTag positions = selector == 2 ? storage::kTagVec3F64 : storage::kTagVec3F32;
  const auto context = storage::SoaContext::for_record_format(format, positions);
  fuzz::check(context.has_value(), "the three contexts exist");
  const ByteSpan record = in.rest();
  const auto view =
      storage::SoaMoleculeView::from_bytes(Bytes(record.begin(), record.end()), *context);
  if (!view) return 0;
  fuzz::exercise_view(*view, format);

  // The view's schema is the one the engine derives from the same bytes. (In a record of no
  // atoms the lock gives per-atom scalar sections a slot size of 0, the view their element size.)
  const auto from_view = view->database_schema();
  const auto derived = storage::record_schema(record, format, positions);
  if (from_view && derived && view->n_atoms() > 0) {
    fuzz::check(storage::schema_lock_from_database_schema(*from_view) == *derived,
                "a view's schema is the engine's");
  }
  return 0;
}
