// Flat retrieval: sizing, the request schema, and the parallel decode into the buffers.
#include "corvelin/storage/flat_batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/record_read.hpp"

namespace corvelin::storage {
namespace {

// Below this many bytes of output a request decodes on the calling thread: handing its
// molecules to the pool would cost more than it saves.
constexpr std::uint64_t kParallelDecodeBytes = 64 * 1024;

// Orders sections as the schema lock does: by kind, then by key bytes as unsigned values.
bool section_less(SectionKind a_kind, std::string_view a_key, SectionKind b_kind,
                  std::string_view b_key) {
  return a_kind != b_kind ? a_kind < b_kind : key_bytes_less(a_key, b_key);
}

// A request-schema section found by kind and key (keyed mode).
struct KeyedPlace {
  SectionKind kind = 0;
  std::string_view key;  // borrowed from the request schema
  std::size_t place = 0;
};

// Everything the decode tasks share; never changed while they run. Each task writes only the
// rows of its own request position: its atom rows of the per-atom buffers, its row of the
// per-molecule buffers and its entry of the string and tensor columns (distinct elements of
// vectors sized before the decode, so no lock is needed).
class FlatDecoder {
 public:
  // kWrite decodes into the batch's buffers. kCheck runs every check of the decode, in the same
  // order, and writes nothing: the batch's buffers and columns need not exist.
  enum class Mode { kWrite, kCheck };

  FlatDecoder(FlatBatch& batch, std::span<const std::uint64_t> offsets, std::size_t stride,
              bool keyed, Mode mode)
      : batch_(batch),
        offsets_(offsets),
        stride_(stride),
        keyed_(keyed),
        write_(mode == Mode::kWrite) {
    if (!keyed_) return;
    places_.reserve(batch.schema.size());
    for (std::size_t j = 0; j < batch.schema.size(); ++j) {
      places_.push_back({batch.schema[j].kind, batch.schema[j].key, j});
    }
    std::sort(places_.begin(), places_.end(), [](const KeyedPlace& a, const KeyedPlace& b) {
      return section_less(a.kind, a.key, b.kind, b.key);
    });
  }

  // Decodes the record of request position i into its rows; the first failing check ends it.
  Status decode_flat_molecule(std::size_t i, ByteSpan record) const {
    // One parse per thread, reused, so that decoding allocates no section list per molecule.
    thread_local SoaRecordRef parsed;
    CORVELIN_RETURN_IF_ERROR(parse_mol_fast_soa_into(record, stride_, parsed));
    const std::uint32_t count = batch_.n_atoms[i];
    if (parsed.n_atoms != count) {
      return invalid_data("Atom count mismatch for molecule " + std::to_string(i) + ": index has " +
                          std::to_string(count) + ", record has " + std::to_string(parsed.n_atoms));
    }
    // offsets_[i] + count <= total atoms, and total atoms x stride was sized without overflow.
    if (write_) {
      const std::size_t first = offsets_[i];
      copy_into(batch_.positions, first * stride_, parsed.positions);
      copy_into(batch_.atomic_numbers, first, parsed.atomic_numbers);
    }
    const std::vector<SectionSchema>& schema = batch_.schema;
    if (!keyed_ && parsed.sections.size() != schema.size()) {
      return invalid_data("SOA schema mismatch for molecule " + std::to_string(i) + ": expected " +
                          std::to_string(schema.size()) + " sections, got " +
                          std::to_string(parsed.sections.size()));
    }
    for (std::size_t j = 0; j < parsed.sections.size(); ++j) {
      const SoaSectionRef& section = parsed.sections[j];
      CORVELIN_ASSIGN_OR_RETURN(const std::size_t place, place_of(i, j, section));
      if (section.type_tag != schema[place].type_tag) {
        return invalid_data("SOA schema mismatch at molecule " + std::to_string(i) +
                            " for section " + quoted(section.key));
      }
      CORVELIN_RETURN_IF_ERROR(store(i, parsed.n_atoms, section, place));
    }
    return {};
  }

 private:
  static void copy_into(const FlatBuffer& buffer, std::size_t at, ByteSpan bytes) {
    if (!bytes.empty()) std::memcpy(buffer.data() + at, bytes.data(), bytes.size());
  }

  // The request-schema place of record section j of molecule i.
  Result<std::size_t> place_of(std::size_t i, std::size_t j, const SoaSectionRef& section) const {
    if (!keyed_) {
      const SectionSchema& expected = batch_.schema[j];
      if (section.kind != expected.kind || section.key != expected.key) {
        return invalid_data("SOA schema order mismatch at molecule " + std::to_string(i) +
                            " for section " + quoted(section.key));
      }
      return j;
    }
    const auto it = std::lower_bound(places_.begin(), places_.end(), section,
                                     [](const KeyedPlace& p, const SoaSectionRef& s) {
                                       return section_less(p.kind, p.key, s.kind, s.key);
                                     });
    if (it == places_.end() || it->kind != section.kind || it->key != section.key) {
      return invalid_data("Unexpected SOA section " + quoted(section.key) + " in molecule " +
                          std::to_string(i));
    }
    return it->place;
  }

  // Stores one matched section of molecule i (`n_atoms` atoms) by its schema's type tag; with
  // writes off, only checks it.
  Status store(std::size_t i, std::size_t n_atoms, const SoaSectionRef& section,
               std::size_t place) const {
    const SectionSchema& s = batch_.schema[place];
    FlatColumn* const column = write_ ? &batch_.columns[place] : nullptr;
    const ByteSpan payload = section.payload;
    if (is_tensor_tag(s.type_tag)) {
      CORVELIN_RETURN_IF_ERROR(tensor_shape_from_payload(s.type_tag, payload));
      if (column) column->tensors[i].emplace(payload.begin(), payload.end());
      return {};
    }
    if (s.per_atom) {
      std::size_t expected = 0;
      if (__builtin_mul_overflow(n_atoms, s.elem_bytes, &expected)) {
        return invalid_data("Section " + quoted(s.key) + " payload length overflow");
      }
      CORVELIN_RETURN_IF_ERROR(check_length(s.key, payload.size(), expected));
      // The column holds elem_bytes x total atoms bytes, sized without overflow.
      if (column && s.slot_bytes != 0) {
        copy_into(column->fixed, s.elem_bytes * offsets_[i], payload);
      }
    } else if (s.slot_bytes != 0) {
      // A column left unallocated has a slot longer than this record: the check refuses it.
      CORVELIN_RETURN_IF_ERROR(check_length(s.key, payload.size(), s.slot_bytes));
      if (column) copy_into(column->fixed, s.slot_bytes * i, payload);  // i < n; slot x n sized
    }
    if (s.type_tag == kTagString) {
      if (!is_valid_utf8(payload)) {
        return invalid_data("Invalid UTF-8 in section " + quoted(s.key));
      }
      if (column) {
        column->strings[i].emplace(reinterpret_cast<const char*>(payload.data()), payload.size());
      }
    }
    return {};
  }

  static Status check_length(std::string_view key, std::size_t got, std::size_t expected) {
    if (got == expected) return {};
    return invalid_data("Section " + quoted(key) + " has invalid payload length " +
                        std::to_string(got) + " (expected " + std::to_string(expected) + ")");
  }

  FlatBatch& batch_;
  std::span<const std::uint64_t> offsets_;
  std::size_t stride_;
  bool keyed_;
  bool write_;
  std::vector<KeyedPlace> places_;  // keyed mode: sorted by kind, then key
};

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
  std::vector<MoleculeIndex> entries;  // one per request position
  std::vector<std::uint64_t> offsets;  // n + 1 running atom counts
  std::size_t stride = 12;
  // Unmapped: every record, read before the decode; mapped: each fetched by its decode.
  std::optional<RecordBatch> records;
};

// Decodes request positions 0 .. n-1 with `decoder`, each record fetched as the read path
// gives it (a decompressed record lives until its molecule is decoded); the error is that of
// the lowest failing position. With `parallel`, the positions are spread over the pool;
// otherwise they run on the calling thread in request order, up to the first error.
Status decode_all(FlatRequest& request, const FlatDecoder& decoder, std::size_t n, bool parallel) {
  return request.records->for_each(n, parallel, [&](std::size_t i, FetchedRecord& record) {
    return decoder.decode_flat_molecule(i, record.bytes());
  });
}

// The index entries, atom counts and atom offsets of `indices` (request order).
Status describe_request(const AtomDatabase& db, FlatRequest& request, FlatBatch& batch) {
  const std::size_t n = request.indices.size();
  request.entries.reserve(n);
  batch.n_atoms.reserve(n);
  for (const std::uint64_t index : request.indices) {
    const std::optional<MoleculeIndex> entry = db.entry(index);
    if (!entry) return invalid_data("Index " + std::to_string(index) + " out of bounds");
    request.entries.push_back(*entry);
    batch.n_atoms.push_back(entry->num_atoms);
  }
  request.offsets.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (__builtin_add_overflow(request.offsets[i], batch.n_atoms[i], &request.offsets[i + 1])) {
      return invalid_data("atom offset overflow");
    }
  }
  batch.total_atoms = request.offsets[n];
  return {};
}

// The records of the request (unmapped, every record is read now) and the schema derived from
// the first one.
Status derive_first_schema(const AtomDatabase& db, FlatRequest& request, FlatBatch& batch) {
  CORVELIN_ASSIGN_OR_RETURN(request.records,
                            RecordBatch::read(db, request.indices, request.entries));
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
                                                           std::span<const std::uint64_t> indices) {
  const InFlight in_flight;
  FlatBatch batch;
  FlatRequest request;
  request.indices = indices;
  CORVELIN_ASSIGN_OR_RETURN(const bool keyed, plan_request(db, request, batch));
  auto longest = check_counts_fit(request, batch.n_atoms);
  if (!longest) {
    return std::unexpected(refusal_error(request, batch, keyed, std::move(longest).error()));
  }
  CORVELIN_RETURN_IF_ERROR(allocate_flat_buffers(batch, request.stride, *longest, keyed));

  const FlatDecoder decoder(batch, request.offsets, request.stride, keyed,
                            FlatDecoder::Mode::kWrite);
  std::uint64_t output_bytes = batch.positions.size() + batch.atomic_numbers.size();
  for (const FlatColumn& column : batch.columns) output_bytes += column.fixed.size();
  // A read that runs alone spreads its molecules over the pool; reads that overlap (several
  // threads loading batches at once) each decode on their own thread, which already keeps the
  // cores busy without the pool's hand-offs between them. Small requests always decode on the
  // calling thread.
  const bool parallel = !in_flight.shared() && output_bytes >= kParallelDecodeBytes;
  CORVELIN_RETURN_IF_ERROR(decode_all(request, decoder, indices.size(), parallel));
  return batch;
}

}  // namespace

Result<std::optional<FlatBatch>> read_flat_batch(const AtomDatabase& db,
                                                 std::span<const std::uint64_t> indices) {
  if (indices.empty()) return std::nullopt;
  return guard_allocation([&] { return read_flat_batch_unguarded(db, indices); });
}

}  // namespace corvelin::storage
