// AtomDatabase: creation, opening, the tail cut and the commit.
#include "corvelin/storage/database.hpp"

#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include "corvelin/storage/header.hpp"
#include "platform/env.hpp"

namespace corvelin::storage {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// How many temporary names a creation tries before it gives up.
constexpr int kTemporaryNameAttempts = 16;

// A name in the folder of `target` that no other creation of this process uses. A file of
// another process (of another pid namespace, or one that crashed) may still hold it. The name
// leaves out the target's own name, which may already be as long as a folder entry can be.
std::string temporary_name_beside(const std::string& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string dir = platform::parent_dir(target);
  return (dir == "/" ? "" : dir) + "/.corvelin-" + std::to_string(platform::current_process_id()) +
         "-" + std::to_string(counter++) + ".tmp";
}

Header empty_header(CompressionType compression) {
  Header h;
  h.compression = compression;
  h.generation = 0;
  h.data_start = kDataStart;
  h.record_format = 2;
  return h;
}

// Writes the two generation-0 slots into `file` and forces it to disk.
Status write_empty_database(platform::File& file, CompressionType compression) {
  const Bytes slot = encode_header_slot(empty_header(compression));
  CORVELIN_RETURN_IF_ERROR(file.write_all(slot));
  CORVELIN_RETURN_IF_ERROR(file.write_all(slot));
  return file.sync();
}

// The permission bits of the file at `target` that a new database replaces, or nothing when
// there is none. The file is opened for writing, as truncating it in place would open it, so
// that a file that may not be written (or a folder) is refused here, before anything is made.
Result<std::optional<std::uint32_t>> permissions_to_keep(platform::Env& env,
                                                         const std::string& target) {
  auto existing = env.open(target, platform::OpenMode::kWrite);
  if (!existing) {
    if (existing.error().os_code() == ENOENT) return std::nullopt;
    return std::unexpected(existing.error());
  }
  return (*existing)->permission_bits();
}

struct NewFile {
  std::string tmp_name;
  platform::FileIdentity identity;
};

// Makes a new, empty database under a temporary name beside `target` and returns that name;
// `permissions`, when given, replace the bits the file is created with. A name that another
// file already holds is passed over, never removed; the file made here is removed again when
// writing it fails.
Result<NewFile> write_new_file(platform::Env& env, const std::string& target,
                               CompressionType compression,
                               std::optional<std::uint32_t> permissions) {
  for (int attempt = 1;; ++attempt) {
    std::string tmp = temporary_name_beside(target);
    auto file = env.open(tmp, platform::OpenMode::kCreateExclusive);
    if (!file) {
      if (file.error().os_code() == EEXIST && attempt < kTemporaryNameAttempts) continue;
      return std::unexpected(file.error());
    }
    Status written = permissions ? (*file)->set_permission_bits(*permissions) : Status();
    if (written) written = write_empty_database(**file, compression);
    Result<platform::FileIdentity> identity =
        written ? (*file)->identity() : std::unexpected(written.error());
    if (!identity) {
      (void)env.remove(tmp);
      return std::unexpected(identity.error());
    }
    return NewFile{std::move(tmp), *identity};
  }
}

}  // namespace

AtomDatabase::AtomDatabase(std::string path, platform::Env& env, CompressionType compression)
    : env_(&env), path_(std::move(path)), compression_(compression) {}

AtomDatabase::AtomDatabase(AtomDatabase&&) noexcept = default;
AtomDatabase& AtomDatabase::operator=(AtomDatabase&&) noexcept = default;
AtomDatabase::~AtomDatabase() = default;

Result<AtomDatabase> AtomDatabase::create_with_format(const std::string& path,
                                                      CompressionType compression,
                                                      platform::Env* env) {
  return create(path, compression, env, /*replace=*/true);
}

Result<AtomDatabase> AtomDatabase::create_new_with_format(const std::string& path,
                                                          CompressionType compression,
                                                          platform::Env* env) {
  return create(path, compression, env, /*replace=*/false);
}

Result<AtomDatabase> AtomDatabase::create(const std::string& path, CompressionType compression,
                                          platform::Env* env, bool replace) {
  platform::Env& fs = env != nullptr ? *env : platform::Env::system();
  // The new file is made beside the target and renamed over it, so that maps of an old file
  // at this path (other handles, views of this process) keep the old bytes. A symbolic link
  // stays in place: the file it names is replaced, and the new file keeps its permissions.
  CORVELIN_ASSIGN_OR_RETURN(const std::string target, fs.resolve_symlinks(path));
  std::optional<std::uint32_t> permissions;
  if (replace) {
    CORVELIN_ASSIGN_OR_RETURN(permissions, permissions_to_keep(fs, target));
  }
  CORVELIN_ASSIGN_OR_RETURN(const NewFile made,
                            write_new_file(fs, target, compression, permissions));
  const std::string& tmp = made.tmp_name;
  // Without `replace`, the new file takes the name only while nothing else holds it.
  if (Status renamed = replace ? fs.rename(tmp, target) : fs.rename_no_replace(tmp, target);
      !renamed) {
    (void)fs.remove(tmp);
    return std::unexpected(renamed.error());
  }
  CORVELIN_RETURN_IF_ERROR(fs.sync_dir(platform::parent_dir(target)));

  AtomDatabase db(path, fs, compression);
  db.committed_end_ = kDataStart;
  db.file_device_ = made.identity.device;
  db.file_inode_ = made.identity.inode;
  return db;
}

Result<AtomDatabase> AtomDatabase::open_with_options(const std::string& path, bool mmap,
                                                     bool populate, platform::Env* env) {
  // The index and schema blobs are read whole; their lengths come from the file.
  return guard_allocation([&] { return open_guarded(path, mmap, populate, env); });
}

Result<AtomDatabase> AtomDatabase::open_guarded(const std::string& path, bool mmap,
                                                bool /*populate*/, platform::Env* env) {
  platform::Env& fs = env != nullptr ? *env : platform::Env::system();
  CORVELIN_ASSIGN_OR_RETURN(auto file, fs.open(path, platform::OpenMode::kReadOnly));

  std::uint8_t head[8];
  CORVELIN_RETURN_IF_ERROR(file->read_exact_at(0, head));
  if (load_le<std::uint32_t>(head) != kHeaderMagic) return invalid_data("Invalid file format");
  const auto version = load_le<std::uint32_t>(head + 4);
  if (version != kFileFormatVersion) {
    return invalid_data("Unsupported file format version " + std::to_string(version) +
                        " (expected " + std::to_string(kFileFormatVersion) + ")");
  }

  CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t file_len, file->length());
  CORVELIN_ASSIGN_OR_RETURN(
      const HeaderChoice choice,
      read_best_header(file_len, [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        return file->read_exact_at(offset, out);
      }));
  const Header& header = choice.header;
  if (header.record_format != 2 && header.record_format != 3) {
    return invalid_data("Unsupported record format " + std::to_string(header.record_format) + ".");
  }
  std::uint64_t committed_end = header.data_start;
  if (header.has_index()) {
    if (header.index_len > kU64Max - header.index_offset) {
      return invalid_data("Index end overflow");
    }
    committed_end = header.index_offset + header.index_len;
  }

  AtomDatabase db(path, fs, header.compression);
  db.generation_ = header.generation;
  db.committed_end_ = committed_end;
  db.record_format_ = header.record_format;
  db.slot_in_force_ = choice.slot;
  if (!mmap) {
    db.has_uncommitted_tail_ = file_len > committed_end;
    if (header.has_index()) {
      Bytes blob(static_cast<std::size_t>(header.index_len));
      CORVELIN_RETURN_IF_ERROR(file->read_exact_at(header.index_offset, blob));
      CORVELIN_ASSIGN_OR_RETURN(auto entries, decode_index(blob));
      db.index_ = IndexStorage::owned(std::move(entries));
    }
  } else {
    CORVELIN_ASSIGN_OR_RETURN(db.records_map_, fs.map_file(path));
    if (header.has_index()) {
      // The index is read in place from the same read-only map as the records.
      db.index_ = IndexStorage::mapped(SharedMmapBytes(db.records_map_, db.records_map_->bytes()),
                                       header.index_offset, header.num_molecules);
    }
  }
  if (header.has_schema()) {
    Bytes blob(static_cast<std::size_t>(header.schema_len));
    CORVELIN_RETURN_IF_ERROR(file->read_exact_at(header.schema_offset, blob));
    CORVELIN_ASSIGN_OR_RETURN(db.schema_lock_, decode_schema_lock(blob));
  }
  CORVELIN_ASSIGN_OR_RETURN(const platform::FileIdentity identity, file->identity());
  db.file_device_ = identity.device;
  db.file_inode_ = identity.inode;
  db.retained_file_ = std::move(file);
  return db;
}

Result<std::unique_ptr<platform::File>> AtomDatabase::reopen(platform::OpenMode mode) const {
  CORVELIN_ASSIGN_OR_RETURN(auto file, env_->open(path_, mode));
  CORVELIN_ASSIGN_OR_RETURN(const platform::FileIdentity identity, file->identity());
  if (identity != platform::FileIdentity{file_device_, file_inode_}) {
    // Reading or writing the other file would mix two databases; the old file is unreachable.
    return std::unexpected(Error::io("the database file at '" + path_ +
                                     "' was replaced after this handle opened it; open it again"));
  }
  return file;
}

Error AtomDatabase::poison(Error error) {
  if (!write_failure_) write_failure_ = error;
  return error;
}

Status AtomDatabase::check_not_poisoned() const {
  if (!write_failure_) return {};
  // After a failed write or sync the system may have dropped dirty pages and cleared the
  // error; only a fresh open shows what reached the disk.
  return std::unexpected(Error::io("an earlier write or sync of this database failed (" +
                                   write_failure_->to_string() +
                                   "); reopen the database to write again"));
}

Status AtomDatabase::check_writable(std::string_view refusal) const {
  if (index_.is_mapped()) return invalid_data(std::string(refusal));
  return check_not_poisoned();
}

Status AtomDatabase::truncate_uncommitted_tail_if_needed() {
  if (!has_uncommitted_tail_) return {};
  CORVELIN_RETURN_IF_ERROR(check_not_poisoned());
  CORVELIN_ASSIGN_OR_RETURN(auto file, reopen(platform::OpenMode::kWrite));
  CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t file_len, file->length());
  if (committed_end_ < file_len) {
    if (Status cut = file->set_len(committed_end_); !cut) {
      return std::unexpected(poison(cut.error()));
    }
    if (Status synced = file->sync(); !synced) return std::unexpected(poison(synced.error()));
  }
  has_uncommitted_tail_ = false;
  retained_file_.reset();
  return {};
}

Status AtomDatabase::flush() {
  CORVELIN_RETURN_IF_ERROR(check_writable(
      "Cannot flush a database opened with a memory-mapped index (read-only); reopen without "
      "mmap to write."));
  // Saturating would write a slot that does not outrank the one in force.
  if (generation_ == kU64Max) {
    return invalid_data("Cannot commit: the header generation " + std::to_string(generation_) +
                        " is at its maximum");
  }
  CORVELIN_RETURN_IF_ERROR(truncate_uncommitted_tail_if_needed());

  const Bytes index_blob = encode_index(*index_.owned_entries());
  Bytes schema_blob;
  if (schema_lock_) {
    CORVELIN_ASSIGN_OR_RETURN(schema_blob, encode_schema_lock(*schema_lock_));
  }

  CORVELIN_ASSIGN_OR_RETURN(auto file, reopen(platform::OpenMode::kWrite));
  CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t schema_offset, file->seek_end());
  if (Status w = file->write_all(schema_blob); !w) return std::unexpected(poison(w.error()));
  CORVELIN_ASSIGN_OR_RETURN(const std::uint64_t index_offset, file->seek_end());
  if (Status w = file->write_all(index_blob); !w) return std::unexpected(poison(w.error()));
  if (index_blob.size() > kU64Max - index_offset) return invalid_data("Index end overflow");
  if (Status s = file->sync(); !s) return std::unexpected(poison(s.error()));

  Header header;
  header.compression = compression_;
  header.generation = generation_ + 1;
  header.data_start = kDataStart;
  header.num_molecules = index_.count();
  header.record_format = record_format_;
  header.schema_offset = schema_lock_ ? schema_offset : 0;
  header.schema_len = schema_blob.size();
  header.index_offset = index_offset;
  header.index_len = index_blob.size();
  // The slot the handle did not open with: the one in force stays intact until this one is
  // complete. For files this system writes that is the new generation mod 2.
  const unsigned slot = 1 - slot_in_force_;
  CORVELIN_RETURN_IF_ERROR(file->seek(header_slot_offset(slot)));
  if (Status w = file->write_all(encode_header_slot(header)); !w) {
    return std::unexpected(poison(w.error()));
  }
  if (Status s = file->sync(); !s) return std::unexpected(poison(s.error()));

  generation_ = header.generation;
  committed_end_ = index_offset + index_blob.size();
  has_uncommitted_tail_ = false;
  slot_in_force_ = slot;
  return {};
}

std::optional<DatabaseSchema> AtomDatabase::schema_info() const {
  if (!schema_lock_) return std::nullopt;
  return schema_lock_to_database_schema(*schema_lock_);
}

}  // namespace corvelin::storage
