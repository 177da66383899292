// Flat retrieval: sizing, the request schema, and the parallel decode into the buffers.
#include "corvelin/storage/flat_batch.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/record_read.hpp"
#include "storage/flat_decoder.hpp"

namespace corvelin::storage {
namespace {

// Flat reads running in this process right now.
std::atomic<int> g_reads_in_flight{0};

// Counts one flat read in flight for its lifetime.
class InFlight {
 public:
  InFlight() : others_(g_reads_in_flight.fetch_add(1, std::memory_order_relaxed)) {}
  ~InFlight() { g_reads_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // Whether other flat reads were running when this one started.
  bool shared() const { return others_ > 0; }

 private:
  int others_;
};

// One request as the index describes it, and its records.
struct FlatRequest {
  std::span<const std::uint64_t> indices;
  std::vector<std::uint64_t> offsets;  // n + 1 running atom counts
  std::size_t stride = 12;
  // No other flat read was running when this one started: it may spread work over the pool.
  bool alone = true;
  // Unmapped: every record, read before the decode; mapped: each fetched by its decode (and,
  // compressed, decompressed before it).
  std::optional<RecordBatch> records;
  // The first record's layout, which later records of an ordered request may repeat.
  std::optional<RecordLayout> first_layout;
};

// Decodes request positions 0 .. n-1 with `decoder`, each record fetched as the read path
// gives it (a record decompressed for its decode lives until its molecule is decoded; one
// decompressed ahead, until the last molecule that holds it is decoded or the request ends, as
// RecordBatch::decompress_all says); the error is that of the lowest failing position. With
// `parallel`, the positions are spread over the pool; otherwise they run on the calling thread
// in request order, up to the first error. Runs once per request.
Status decode_all(FlatRequest& request, const FlatDecoder& decoder, std::size_t n, bool parallel) {
  RecordBatch& records = *request.records;
  return records.for_each(n, parallel, [&](std::size_t i, FetchedRecord& record) {
    Status status = decoder.decode_flat_molecule(i, record.bytes());
    records.release(i);
    return status;
  });
}

// The atom counts and atom offsets of `indices` (request order), read from the index table in
// place once every index is known to have an entry.
Status describe_request(const AtomDatabase& db, FlatRequest& request, FlatBatch& batch) {
  const IndexEntries entries = db.index_entries();
  const std::span<const std::uint64_t> indices = request.indices;
  const auto missing = std::find_if(indices.begin(), indices.end(),
                                    [&](std::uint64_t index) { return index >= entries.size(); });
  if (missing != indices.end()) {
    return invalid_data("Index " + std::to_string(*missing) + " out of bounds");
  }
  const std::size_t n = indices.size();
  batch.n_atoms.resize(n);
  request.offsets.resize(n + 1);
  request.offsets[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t count = entries.num_atoms(indices[i]);
    batch.n_atoms[i] = count;
    if (__builtin_add_overflow(request.offsets[i], count, &request.offsets[i + 1])) {
      return invalid_data("atom offset overflow");
    }
  }
  batch.total_atoms = request.offsets[n];
  return {};
}

// The records of the request (unmapped, every record is read now; mapped and compressed, every
// distinct record is decompressed now, and kept up to a bound), the schema derived from the
// first one and its layout.
Status derive_first_schema(const AtomDatabase& db, FlatRequest& request, FlatBatch& batch) {
  CORVELIN_ASSIGN_OR_RETURN(request.records, RecordBatch::read(db, request.indices));
  request.records->decompress_all(request.alone);
  return request.records->for_each(
      1, /*parallel=*/false, [&](std::size_t, FetchedRecord& first) -> Status {
        CORVELIN_ASSIGN_OR_RETURN(const SoaRecordRef parsed,
                                  parse_mol_fast_soa(first.bytes(), request.stride));
        batch.schema.reserve(parsed.sections.size());
        for (const SoaSectionRef& section : parsed.sections) {
          CORVELIN_ASSIGN_OR_RETURN(SectionSchema s,
                                    section_schema_from_ref(section, parsed.n_atoms));
          batch.schema.push_back(std::move(s));
        }
        request.first_layout = RecordLayout::of(first.bytes(), parsed);
        return {};
      });
}

// The first request position whose record cannot be had or cannot hold its index atom count.
struct CountRefusal {
  std::size_t position = 0;
  Error error;
};

// Refuses an index atom count that its record cannot hold, before the count sizes anything:
// every per-atom buffer is then at most a fixed multiple of the record bytes of the request.
// Returns the longest record length (bound) of the request.
// A record's length is known before it is fetched only as a bound (RecordBatch::length_bound);
// a mapped record that the map does not hold fails here with its fetch's message.
std::expected<std::uint64_t, CountRefusal> check_counts_fit(const FlatRequest& request,
                                                            std::span<const std::uint32_t> counts) {
  std::uint64_t longest = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const Result<std::uint64_t> len = request.records->length_bound(i);
    if (!len) return std::unexpected(CountRefusal{i, len.error()});
    longest = std::max(longest, *len);
    const std::uint64_t fit =
        *len < kRecordHeadBytes ? 0 : (*len - kRecordHeadBytes) / (request.stride + 1);
    if (counts[i] > fit) {
      return std::unexpected(CountRefusal{
          i, Error::invalid_data("Atom count " + std::to_string(counts[i]) + " of molecule " +
                                 std::to_string(i) + " does not fit its record of at most " +
                                 std::to_string(*len) + " bytes")});
    }
  }
  return longest;
}

// The error of a request refused by check_counts_fit, as its decode reports it: the positions
// up to the refused one are decoded in request order with writes off, and the first error
// wins. The refused position fails its decode (its fetch fails, or its record is too short for
// its count, so the parse fails or the counts differ); the refusal is only a fallback.
Error refusal_error(FlatRequest& request, FlatBatch& batch, bool keyed, CountRefusal refusal) {
  const FlatDecoder checker(batch, request.offsets, request.stride, keyed,
                            FlatDecoder::Mode::kCheck);
  Status checked = decode_all(request, checker, refusal.position + 1, /*parallel=*/false);
  return checked ? std::move(refusal.error) : std::move(checked).error();
}

// What read_flat_batch settles before any buffer exists, in its order: the index's counts and
// offsets, the context, the road with the first record (unmapped: every record) and the request
// schema (the lock's sections checked when it is the lock's). Returns whether the decode is
// keyed.
Result<bool> plan_request(const AtomDatabase& db, FlatRequest& request, FlatBatch& batch) {
  CORVELIN_RETURN_IF_ERROR(describe_request(db, request, batch));
  CORVELIN_ASSIGN_OR_RETURN(const SoaContext context, SoaContext::from_database(db));
  request.stride = context.positions_stride;
  batch.positions_type = context.positions_type;
  const std::optional<SchemaLock>& lock = db.schema_lock();

  CORVELIN_RETURN_IF_ERROR(derive_first_schema(db, request, batch));
  const bool keyed = lock && !schema_matches_lock(batch.schema, lock->sections);
  if (keyed) {
    batch.schema = schema_lock_to_database_schema(*lock).sections;
    for (const SectionSchema& s : batch.schema) CORVELIN_RETURN_IF_ERROR(check_locked_section(s));
  }
  return keyed;
}

// read_flat_batch, with a failed allocation outside the decode tasks thrown as std::bad_alloc.
Result<std::optional<FlatBatch>> read_flat_batch_unguarded(const AtomDatabase& db,
                                                           std::span<const std::uint64_t> indices,
                                                           const FlatReadOptions& options) {
  const InFlight in_flight;
  FlatBatch batch;
  FlatRequest request;
  request.indices = indices;
  request.alone = !in_flight.shared();
  CORVELIN_ASSIGN_OR_RETURN(const bool keyed, plan_request(db, request, batch));
  auto longest = check_counts_fit(request, batch.n_atoms);
  if (!longest) {
    return std::unexpected(refusal_error(request, batch, keyed, std::move(longest).error()));
  }
  CORVELIN_RETURN_IF_ERROR(allocate_flat_buffers(batch, request.stride, *longest, keyed));

  if (keyed || !options.repeat_first_layout) request.first_layout.reset();
  const FlatDecoder decoder(batch, request.offsets, request.stride, keyed,
                            FlatDecoder::Mode::kWrite, request.first_layout);
  std::uint64_t output_bytes = batch.positions.size() + batch.atomic_numbers.size();
  for (const FlatColumn& column : batch.columns) output_bytes += column.fixed.size();
  // A read that runs alone spreads its molecules over the pool; reads that overlap (several
  // threads loading batches at once) each decode on their own thread, which already keeps the
  // cores busy without the pool's hand-offs between them. Small requests always decode on the
  // calling thread.
  const bool parallel = request.alone && output_bytes >= options.parallel_from_bytes;
  CORVELIN_RETURN_IF_ERROR(decode_all(request, decoder, indices.size(), parallel));
  return batch;
}

}  // namespace

Result<std::optional<FlatBatch>> read_flat_batch(const AtomDatabase& db,
                                                 std::span<const std::uint64_t> indices,
                                                 const FlatReadOptions& options) {
  if (indices.empty()) return std::nullopt;
  return guard_allocation([&] { return read_flat_batch_unguarded(db, indices, options); });
}

}  // namespace corvelin::storage
