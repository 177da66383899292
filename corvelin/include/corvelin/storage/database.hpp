// AtomDatabase: the open handle of one database file, with its create, open and commit
// (flush), the append entry points and the parallel record reads.
//
// The file is two header slots and an append-only data area. Appends write records at the
// end of the file and add index entries in memory; flush appends the schema blob and the
// index blob, forces them to disk, then writes the header slot the handle did not open with
// and forces that. A handle dropped without flush commits nothing.
//
// Thread-safety: no internal locks. One operation that changes the handle (append, flush,
// tail cut) at a time, and none while anything else runs; any number of read operations
// (the const members) may run together from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvelin/bytes.hpp"
#include "corvelin/compression.hpp"
#include "corvelin/error.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/append.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/index.hpp"
#include "corvelin/storage/schema.hpp"
#include "corvelin/storage/shared_mmap_bytes.hpp"
#include "corvelin/storage/soa.hpp"

namespace corvelin::platform {
class Env;
class File;
class MappedFile;
enum class OpenMode : std::uint8_t;
}  // namespace corvelin::platform

namespace corvelin::storage {

// A borrowed record with the type tag of its positions (4 or 7), when the caller knows it.
struct RecordWithPositionsType {
  ByteSpan bytes;
  std::uint32_t num_atoms = 0;
  std::optional<TypeTag> positions_type;
};

// Decompressed records and their atom counts from the index, both in request order.
struct DecompressedRecords {
  std::vector<Bytes> records;
  std::vector<std::uint32_t> num_atoms;
};

class AtomDatabase {
 public:
  // Creates the file at `path` (replacing any file there, whose permission bits it keeps; a
  // file that may not be written is refused) holding two generation-0 header slots, forced to
  // disk with its folder entry. `env` is the platform to use (the real file
  // system when null); it must outlive the handle.
  static Result<AtomDatabase> create_with_format(const std::string& path,
                                                 CompressionType compression,
                                                 platform::Env* env = nullptr);
  // As create_with_format, but never replaces anything: when `path` names an entry (a file,
  // a folder, a link to one) it fails with the Io error of EEXIST and leaves it untouched.
  static Result<AtomDatabase> create_new_with_format(const std::string& path,
                                                     CompressionType compression,
                                                     platform::Env* env = nullptr);
  // Opens an existing database. With `mmap` the file is mapped and, when the header names an
  // index, the handle is read-only. `populate` has no effect.
  static Result<AtomDatabase> open_with_options(const std::string& path, bool mmap, bool populate,
                                                platform::Env* env = nullptr);

  AtomDatabase(AtomDatabase&&) noexcept;
  AtomDatabase& operator=(AtomDatabase&&) noexcept;
  ~AtomDatabase();

  // ---- Commit ----
  // Makes every appended record durable and referenced by the next header slot.
  Status flush();
  // Cuts bytes past the committed end left by an earlier handle, if the open found any.
  Status truncate_uncommitted_tail_if_needed();

  // ---- State ----
  std::optional<DatabaseSchema> schema_info() const;
  // Number of index entries, committed and appended.
  std::uint64_t len() const { return index_.count(); }
  const std::string& path() const { return path_; }
  CompressionType compression() const { return compression_; }
  std::uint32_t record_format() const { return record_format_; }
  const std::optional<SchemaLock>& schema_lock() const { return schema_lock_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t committed_end() const { return committed_end_; }
  bool has_uncommitted_tail() const { return has_uncommitted_tail_; }
  // The index is mapped: appends and commits are refused.
  bool is_read_only() const { return index_.is_mapped(); }
  bool has_records_map() const { return records_map_ != nullptr; }
  // The header slot (0 or 1) holding the committed state in force.
  unsigned slot_in_force() const { return slot_in_force_; }

  // ---- Appends (each takes the handle exclusively) ----
  Status add_molecule(const Molecule& molecule);
  Status add_molecules(std::span<const Molecule* const> molecules);
  Status add_molecules(std::span<const Molecule> molecules);
  // The records match `schema` and the record format: the caller guarantees it.
  Status add_raw_soa_records_with_schema(std::span<const BorrowedRecord> records,
                                         const DatabaseSchema& schema);
  // The records of `list`, given as parts, under `schema` (the caller guarantees they match
  // it), as a stacked batch stores them: built window by window as they are written (on the
  // pool when the list has `parallel_from` records or more). `sizes` are the records' sizes
  // (record_sizes). `guard`, when given, is held while parts are read, and only then.
  Status add_owned_soa_records_with_schema(const RecordPartsList& list,
                                           std::span<const std::size_t> sizes,
                                           const DatabaseSchema& schema, std::size_t parallel_from,
                                           PartsGuard* guard = nullptr);
  // Each record's schema is derived from its bytes.
  Status add_raw_soa_records_with_positions_type(std::span<const RecordWithPositionsType> records);
  // Stored records (record bytes kept as they are, as record views hold them) and then
  // molecules, appended as one call: the records first and then the molecules, each in input
  // order. The records take `schema` when given (the caller guarantees they match it), else
  // each record's schema is derived from its bytes; the molecules are encoded and checked as by
  // add_molecules against the handle as the records would leave it. Every check of both runs
  // before anything is written: when one fails, nothing is appended.
  Status add_records_and_molecules(std::span<const RecordWithPositionsType> records,
                                   const std::optional<DatabaseSchema>& schema,
                                   std::span<const Molecule* const> molecules);
  // The lock derived from every stored record in database order, under the record format.
  Result<SchemaLock> rebuild_schema_lock() const;

  // ---- Reads (any number at once) ----
  Result<std::vector<Bytes>> get_raw_bytes(std::span<const std::uint64_t> indices) const;
  Result<DecompressedRecords> read_decompress_parallel(
      std::span<const std::uint64_t> indices) const;
  Result<std::vector<Bytes>> decompress_entries_parallel(
      std::span<const MoleculeIndex> entries) const;
  // The stored bytes of a record inside the records map; valid while the handle lives.
  std::optional<ByteSpan> get_compressed_slice(std::uint64_t index) const;
  // The same for an entry already looked up (entry(index)): nothing without a records map or
  // when the stored range does not lie wholly inside it.
  std::optional<ByteSpan> map_range(const MoleculeIndex& entry) const;
  // The same range with a shared reference to the map, valid after the handle is gone.
  std::optional<SharedMmapBytes> get_shared_mmap_bytes(std::uint64_t index) const;
  // `range` with a new reference to the map, valid after the handle is gone.
  // REQUIRES: `range` lies in the records map (from get_compressed_slice or map_range).
  SharedMmapBytes share_map_range(ByteSpan range) const;
  std::optional<std::uint32_t> uncompressed_size(std::uint64_t index) const;
  std::optional<std::uint32_t> num_atoms(std::uint64_t index) const;
  std::optional<MoleculeIndex> entry(std::uint64_t index) const { return index_.get(index); }
  // Every entry that entry() answers, as a table read in place; valid while no append runs.
  IndexEntries index_entries() const { return index_.entries(); }

 private:
  // The lock and record format an append installs once its records are written; no lock
  // when the handle's own lock already covers the records.
  struct PreparedAppend {
    std::optional<SchemaLock> lock;
    std::uint32_t record_format;
  };
  AtomDatabase(std::string path, platform::Env& env, CompressionType compression);
  static Result<AtomDatabase> create(const std::string& path, CompressionType compression,
                                     platform::Env* env, bool replace);
  static Result<AtomDatabase> open_guarded(const std::string& path, bool mmap, bool populate,
                                           platform::Env* env);

  // Refuses with `refusal` on a mapped index, and with an IO error after a failed write.
  Status check_writable(std::string_view refusal) const;
  Status check_not_poisoned() const;
  // Opens the database path anew, refusing a file that is not the one this handle created or
  // opened (the path was given to another file meanwhile, for example by a re-creation).
  Result<std::unique_ptr<platform::File>> reopen(platform::OpenMode mode) const;
  // Records the first failed write or sync; the handle then refuses to write.
  Error poison(Error error);
  // An append from its first write to its install. Unless installed() was called, the handle
  // is poisoned when the scope ends after writing() (whatever ends it: an error returned, an
  // exception thrown), with the error given to failed(), else with one saying that the append
  // stopped. The handle must then be opened again: the file's end holds bytes of no record.
  class AppendScope {
   public:
    explicit AppendScope(AtomDatabase& db);  // may throw std::bad_alloc
    ~AppendScope();
    AppendScope(const AppendScope&) = delete;
    AppendScope& operator=(const AppendScope&) = delete;
    void writing() { writing_ = true; }  // bytes of the append may be in the file from here on
    void installed() { installed_ = true; }
    void failed(const Error& error) { failure_ = error; }  // may throw std::bad_alloc

   private:
    AtomDatabase& db_;
    bool writing_ = false;
    bool installed_ = false;
    Error failure_;  // made when the scope opens, so that poisoning allocates nothing
  };
  // Record format 2 with no records and no lock: the first append may still choose format 3.
  bool format_undecided() const;
  Result<SchemaLock> base_lock() const;
  // The molecules of an append as records: their record format, their record sizes and the
  // lock of their schemas, merged in input order.
  struct PlannedMolecules {
    std::uint32_t format = kRecordFormat2;
    std::vector<std::size_t> record_sizes;
    SchemaLock lock;
  };
  // Runs every check of the record writer and derives the molecules' schemas on the pool; on an
  // undecided database the format is the highest minimum record format of the molecules. Of
  // several failing molecules the first in input order is reported; a molecule's encoding
  // error comes before its schema error.
  Result<PlannedMolecules> plan_molecules(std::span<const Molecule* const> molecules) const;
  Result<std::uint32_t> resolved_record_format_for_schema(const SchemaLock& incoming) const;
  Result<PreparedAppend> prepare_append(const SchemaLock& incoming);
  Result<PreparedAppend> prepare_append(std::span<const RecordWithPositionsType> records);
  // The one writer: the records of `source` written at the end of the file window by window,
  // then installed with the lock and format of `prepared` (append.hpp). A failure after the
  // first byte is written poisons the handle (AppendScope).
  Status write_and_install(const RecordSource& source, PreparedAppend prepared);
  // The windows of the one writer, written to `file` from `offset` on: the records' index
  // entries, or the first failure. Marks `append` writing before the first byte is written.
  Result<std::vector<MoleculeIndex>> write_windows(const RecordSource& source, platform::File& file,
                                                   std::uint64_t offset, AppendScope& append) const;
  // Installs the entries, lock and format of an append whose records are all in the file.
  Status install_append(std::span<const MoleculeIndex> entries, PreparedAppend prepared);
  // A record file opened read-only with its length, for reads of records outside the map.
  struct RecordFile {
    std::unique_ptr<platform::File> file;
    std::uint64_t length = 0;
  };
  Result<RecordFile> open_record_file() const;
  // The stored bytes of `entry` read from `file`; a range past its end fails as a short read
  // before anything is allocated. Safe to call from several threads on one file.
  static Result<Bytes> read_stored(const RecordFile& file, const MoleculeIndex& entry);
  // The record of `entry`: decompressed from the records map when its stored range lies in
  // it, else read from `file` (REQUIRES: open then) and decompressed.
  Result<Bytes> read_entry(const MoleculeIndex& entry, const std::optional<RecordFile>& file) const;
  // The record of `entry` from its stored bytes (moved out when stored unchanged).
  Result<Bytes> record_from_stored(Bytes stored, const MoleculeIndex& entry) const;

  platform::Env* env_;
  IndexStorage index_;
  std::string path_;
  CompressionType compression_;
  std::optional<SchemaLock> schema_lock_;
  std::uint64_t generation_ = 0;
  std::uint64_t committed_end_ = 0;
  std::shared_ptr<const platform::MappedFile> records_map_;
  std::uint32_t record_format_ = 2;
  std::unique_ptr<platform::File> retained_file_;
  // The device and inode number of the file this handle created or opened.
  std::uint64_t file_device_ = 0;
  std::uint64_t file_inode_ = 0;
  bool has_uncommitted_tail_ = false;
  unsigned slot_in_force_ = 0;
  std::optional<Error> write_failure_;  // set by the first failed write or sync
};

}  // namespace corvelin::storage
