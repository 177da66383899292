#include "corvelin/storage/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "corvelin/storage/header.hpp"
#include "corvelin/storage/record_read.hpp"
#include "corvelin/storage/soa.hpp"
#include "support/byte_fixtures.hpp"
#include "support/database_files.hpp"
#include "support/fault_env.hpp"
#include "support/molecules.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::storage {
namespace {

using testing::FaultEnv;
using testing::make_committed;
using testing::read_file_bytes;
using testing::read_slot;
using testing::sample_molecule;
using testing::sample_molecule_f64;
using testing::sample_molecules;
using testing::TempDir;
using testing::write_file_bytes;
using testing::write_slot;

const CompressionType kCodecs[] = {CompressionType::none(), CompressionType::lz4(),
                                   CompressionType::zstd(3)};

std::vector<std::uint64_t> iota(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  std::iota(out.begin(), out.end(), 0);
  return out;
}

std::vector<Bytes> records_of(const std::vector<Molecule>& molecules, std::uint32_t format) {
  std::vector<Bytes> out;
  for (const Molecule& m : molecules) out.push_back(serialize_molecule_soa(m, format).value());
  return out;
}

AtomDatabase create(const std::string& path, CompressionType c = CompressionType::none(),
                    platform::Env* env = nullptr) {
  auto db = AtomDatabase::create_with_format(path, c, env);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

AtomDatabase open(const std::string& path, bool mmap, platform::Env* env = nullptr) {
  auto db = AtomDatabase::open_with_options(path, mmap, false, env);
  EXPECT_TRUE(db) << db.error().to_string();
  return std::move(*db);
}

std::string open_error(const std::string& path, bool mmap = false) {
  auto db = AtomDatabase::open_with_options(path, mmap, false);
  return db ? "(opened)" : db.error().to_string();
}

// Every record of the database, read back on the given road, equals `want` byte for byte.
void expect_records(const std::string& path, bool mmap, const std::vector<Bytes>& want) {
  SCOPED_TRACE(mmap ? "mapped" : "unmapped");
  auto db = AtomDatabase::open_with_options(path, mmap, false);
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_EQ(db->len(), want.size());
  auto got = db->read_decompress_parallel(iota(want.size()));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->records, want);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got->num_atoms[i], load_le<std::uint32_t>(want[i].data()));
  }
}

// ---- Creation and opening ----

TEST(DatabaseTest, CreatedFileReopensEmptyOnBothRoads) {
  TempDir dir;
  const std::string path = dir.file("db");
  FaultEnv env;
  AtomDatabase made = create(path, CompressionType::zstd(7), &env);
  EXPECT_EQ(made.len(), 0u);
  EXPECT_EQ(made.compression(), CompressionType::zstd(7));
  EXPECT_GE(env.dir_syncs(), 1u);  // the new folder entry is forced to disk
  const Bytes file = read_file_bytes(path);
  ASSERT_EQ(file.size(), 8192u);
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 4096, file.begin() + 4096));
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"db"});

  AtomDatabase plain = open(path, false);
  EXPECT_EQ(plain.len(), 0u);
  EXPECT_EQ(plain.record_format(), 2u);
  EXPECT_EQ(plain.generation(), 0u);
  EXPECT_FALSE(plain.schema_lock());
  EXPECT_FALSE(plain.schema_info());
  EXPECT_FALSE(plain.has_uncommitted_tail());
  EXPECT_EQ(plain.compression(), CompressionType::zstd(7));

  for (bool populate : {false, true}) {
    auto mapped = AtomDatabase::open_with_options(path, true, populate);
    ASSERT_TRUE(mapped);
    EXPECT_FALSE(mapped->is_read_only());  // no committed index: writable
    EXPECT_TRUE(mapped->has_records_map());
    EXPECT_EQ(mapped->len(), 0u);
  }
}

TEST(DatabaseTest, OpenRefusesDamagedFiles) {
  TempDir dir;
  const std::string path = dir.file("db");
  create(path);
  const Bytes good = read_file_bytes(path);
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    write_file_bytes(path, b);
  };

  with([](Bytes& b) { b[0] = 'X'; });
  EXPECT_EQ(open_error(path), "Invalid data: Invalid file format");
  with([](Bytes& b) { store_le<std::uint32_t>(b.data() + 4, 3); });
  EXPECT_EQ(open_error(path), "Invalid data: Unsupported file format version 3 (expected 2)");
  with([](Bytes& b) { b.resize(7); });
  EXPECT_EQ(open_error(path), "IO error: failed to fill whole buffer");
  with([](Bytes& b) { b.resize(6000); });
  EXPECT_EQ(open_error(path, true), "IO error: failed to fill whole buffer");
  with([](Bytes& b) {
    b[100] ^= 1;
    b[4096 + 100] ^= 1;
  });
  EXPECT_EQ(open_error(path), "Invalid data: Invalid or corrupted header (no valid header slots)");
  with([](Bytes& b) {
    Header h;
    h.record_format = 4;
    const Bytes slot = encode_header_slot(h);
    std::copy(slot.begin(), slot.end(), b.begin());
    std::copy(slot.begin(), slot.end(), b.begin() + 4096);
  });
  EXPECT_EQ(open_error(path), "Invalid data: Unsupported record format 4.");
  EXPECT_EQ(open_error(path, true), "Invalid data: Unsupported record format 4.");
  // Slot 0 damaged past its first 8 bytes: the file opens from slot 1.
  with([](Bytes& b) { b[200] ^= 1; });
  EXPECT_EQ(open_error(path), "(opened)");
  EXPECT_EQ(open_error(dir.file("missing")).rfind("IO error: No such file or directory", 0), 0u);
}

TEST(DatabaseTest, CreateReplacesFileWithoutDisturbingOldMaps) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto molecules = sample_molecules(1, 3, 8);
  make_committed(path, molecules);
  auto old = AtomDatabase::open_with_options(path, true, false);
  ASSERT_TRUE(old);
  std::optional<SharedMmapBytes> view = old->get_shared_mmap_bytes(2);
  ASSERT_TRUE(view);

  // Through a symbolic link: the link stays, the file it names is replaced.
  ASSERT_EQ(::symlink("db", dir.file("link").c_str()), 0);
  AtomDatabase fresh = create(dir.file("link"), CompressionType::lz4());
  EXPECT_EQ(read_file_bytes(path).size(), 8192u);
  EXPECT_EQ(open(dir.file("link"), false).compression(), CompressionType::lz4());
  EXPECT_EQ(testing::list_dir(dir.path()), (std::vector<std::string>{"db", "link"}));

  // The old map still holds the old file: reading it does not fault.
  const Bytes want = records_of(molecules, 2)[2];
  EXPECT_TRUE(std::equal(want.begin(), want.end(), view->bytes().begin(), view->bytes().end()));
  EXPECT_EQ(old->get_raw_bytes(std::vector<std::uint64_t>{0, 1, 2})->at(2), want);
}

// An unmapped handle reopens its path for every read, append and commit; once the path names
// another file, each of them is refused instead of mixing the two databases.
TEST(DatabaseTest, HandleRefusesAFileThatReplacedItsOwn) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto molecules = sample_molecules(1, 3, 2);
  make_committed(path, molecules);
  AtomDatabase old = open(path, false);
  AtomDatabase fresh = create(path);
  ASSERT_TRUE(fresh.add_molecule(molecules[0]));
  ASSERT_TRUE(fresh.flush());
  const Bytes fresh_bytes = read_file_bytes(path);

  const std::string refusal = "IO error: the database file at '" + path +
                              "' was replaced after this handle opened it; "
                              "open it again";
  auto read = old.get_raw_bytes(std::vector<std::uint64_t>{0});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), refusal);
  auto appended = old.add_molecule(molecules[1]);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().to_string(), refusal);
  auto flushed = old.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(), refusal);
  EXPECT_EQ(read_file_bytes(path), fresh_bytes);
  // The new handle still works with its own file.
  EXPECT_TRUE(fresh.get_raw_bytes(std::vector<std::uint64_t>{0}));
}

TEST(DatabaseTest, FailedCreateLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("db");
  write_file_bytes(path, Bytes{1, 2, 3});
  FaultEnv env;
  env.fail_renames(true);
  EXPECT_FALSE(AtomDatabase::create_with_format(path, CompressionType::none(), &env));
  env.heal();
  env.fail_syncs_after(0);
  EXPECT_FALSE(AtomDatabase::create_with_format(path, CompressionType::none(), &env));
  EXPECT_EQ(read_file_bytes(path), (Bytes{1, 2, 3}));
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"db"});
}

TEST(DatabaseTest, CreateNewNeverReplacesAnything) {
  TempDir dir;
  const std::string path = dir.file("db");
  write_file_bytes(path, Bytes{1, 2, 3});
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("db", dir.file("link").c_str()), 0);
  for (const char* name : {"db", "folder", "link"}) {
    auto refused = AtomDatabase::create_new_with_format(dir.file(name), CompressionType::none());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
    EXPECT_EQ(refused.error().os_code(), EEXIST) << name;
  }
  EXPECT_EQ(read_file_bytes(path), (Bytes{1, 2, 3}));
  EXPECT_EQ(testing::list_dir(dir.path()), (std::vector<std::string>{"db", "folder", "link"}));

  // A free name, also behind a dangling link, gets a complete empty database and no temporary.
  ASSERT_EQ(::symlink("target", dir.file("dangling").c_str()), 0);
  for (const char* name : {"new", "dangling"}) {
    auto made = AtomDatabase::create_new_with_format(dir.file(name), CompressionType::zstd(3));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(open(dir.file(name), false).compression(), CompressionType::zstd(3));
  }
  EXPECT_EQ(read_file_bytes(dir.file("target")).size(), 8192u);
  EXPECT_EQ(testing::list_dir(dir.path()),
            (std::vector<std::string>{"dangling", "db", "folder", "link", "new", "target"}));

  // A failed rename leaves nothing behind.
  FaultEnv env;
  env.fail_renames(true);
  EXPECT_FALSE(
      AtomDatabase::create_new_with_format(dir.file("other"), CompressionType::none(), &env));
  EXPECT_EQ(testing::list_dir(dir.path()).size(), 6u);
}

// A temporary name that another file already holds (left by a crashed creation, or taken by a
// process of another pid namespace sharing the folder) is passed over and never removed.
TEST(DatabaseTest, CreateSkipsTemporaryNamesHeldByOtherFiles) {
  TempDir dir;
  FaultEnv env;
  env.occupy_exclusive_creates(2);
  auto replaced = AtomDatabase::create_with_format(dir.file("db"), CompressionType::lz4(), &env);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  env.occupy_exclusive_creates(1);
  auto made = AtomDatabase::create_new_with_format(dir.file("new"), CompressionType::none(), &env);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(open(dir.file("db"), false).compression(), CompressionType::lz4());
  EXPECT_EQ(read_file_bytes(dir.file("new")).size(), 8192u);

  const std::vector<std::string> occupied = env.occupied_names();
  ASSERT_EQ(occupied.size(), 3u);
  for (const std::string& name : occupied) {
    EXPECT_EQ(read_file_bytes(name), test::text("other")) << name;
  }
  EXPECT_EQ(testing::list_dir(dir.path()).size(), 5u);  // db, new and the three other files

  // When every name tried is held, creation fails with EEXIST and leaves all of them alone.
  env.occupy_exclusive_creates(1000);
  auto refused = AtomDatabase::create_with_format(dir.file("db"), CompressionType::none(), &env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), EEXIST);
  env.occupy_exclusive_creates(0);
  EXPECT_EQ(open(dir.file("db"), false).compression(), CompressionType::lz4());
  for (const std::string& name : env.occupied_names()) {
    EXPECT_EQ(read_file_bytes(name), test::text("other")) << name;
  }
}

// Creating over a file keeps what an in-place truncation would keep: the file's permission
// bits, and the refusal of a file that may not be written.
TEST(DatabaseTest, CreateOverAFileKeepsItsPermissions) {
  TempDir dir;
  const std::string path = dir.file("db");
  ASSERT_EQ(::symlink("db", dir.file("link").c_str()), 0);
  for (const mode_t mode : {0600, 0640, 0666, 0604}) {
    write_file_bytes(path, Bytes{1, 2, 3});
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    create(dir.file("link"), CompressionType::zstd(2));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(open(path, false).compression(), CompressionType::zstd(2));
  }
  // A folder is refused, as an open for writing would refuse it.
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  auto folder = AtomDatabase::create_with_format(dir.file("folder"), CompressionType::none());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().os_code(), EISDIR);
  EXPECT_EQ(testing::list_dir(dir.path()), (std::vector<std::string>{"db", "folder", "link"}));

  if (::geteuid() != 0) {  // the superuser may write any file
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const Bytes before = read_file_bytes(path);
    auto refused = AtomDatabase::create_with_format(path, CompressionType::none());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), EACCES);
    EXPECT_EQ(read_file_bytes(path), before);
  }
}

// Any name the folder accepts can be created, also one of the longest length a folder entry
// may have (the temporary name beside it must not be longer).
TEST(DatabaseTest, CreateTakesNamesOfTheLongestLength) {
  TempDir dir;
  const std::string longest(255, 'd');
  for (bool replace : {true, false, true}) {
    auto made = replace
                    ? AtomDatabase::create_with_format(dir.file(longest), CompressionType::lz4())
                    : AtomDatabase::create_new_with_format(dir.file("n" + longest.substr(1)),
                                                           CompressionType::lz4());
    ASSERT_TRUE(made) << made.error().to_string();
  }
  EXPECT_EQ(open(dir.file(longest), false).compression(), CompressionType::lz4());
  EXPECT_EQ(testing::list_dir(dir.path()).size(), 2u);
}

// ---- Appending and committing ----

TEST(DatabaseTest, AppendFlushReopenRoundTripsEveryCodec) {
  for (const CompressionType codec : kCodecs) {
    SCOPED_TRACE(std::string(codec.name()));
    TempDir dir;
    const std::string path = dir.file("db");
    const auto molecules = sample_molecules(10, 40, 70);
    const auto want = records_of(molecules, 2);
    std::optional<DatabaseSchema> schema;
    {
      AtomDatabase db = create(path, codec);
      ASSERT_TRUE(db.add_molecule(molecules[0]));
      ASSERT_TRUE(db.add_molecules(std::span(molecules).subspan(1)));
      EXPECT_EQ(db.get_raw_bytes(iota(40)).value(), want);  // readable before the commit
      ASSERT_TRUE(db.flush());
      EXPECT_EQ(db.generation(), 1u);
      EXPECT_EQ(db.slot_in_force(), 1u);
      schema = db.schema_info();
      ASSERT_TRUE(schema);
      EXPECT_EQ(schema->positions_type, std::optional<TypeTag>(kTagVec3F32));
    }
    expect_records(path, false, want);
    expect_records(path, true, want);

    AtomDatabase db = open(path, true);
    EXPECT_TRUE(db.is_read_only());
    EXPECT_EQ(db.schema_info(), schema);
    EXPECT_EQ(db.generation(), 1u);
    std::uint64_t next = kDataStart;
    for (std::uint64_t i = 0; i < 40; ++i) {
      const MoleculeIndex e = db.entry(i).value();
      EXPECT_EQ(e.offset, next);
      next += e.compressed_size;
      EXPECT_EQ(e.uncompressed_size, want[i].size());
      EXPECT_EQ(e.num_atoms, molecules[i].n_atoms());
      if (!codec.is_compressed()) {
        EXPECT_EQ(e.compressed_size, e.uncompressed_size);
      }
      EXPECT_EQ(db.uncompressed_size(i), e.uncompressed_size);
      EXPECT_EQ(db.num_atoms(i), e.num_atoms);
      EXPECT_EQ(db.get_compressed_slice(i)->size(), e.compressed_size);
    }
    EXPECT_FALSE(db.entry(40) || db.uncompressed_size(40) || db.num_atoms(40));
  }
}

TEST(DatabaseTest, SecondCommitWritesSlotZeroAndKeepsOldBlobsDead) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto molecules = sample_molecules(1, 6, 5);
  AtomDatabase db = create(path);
  ASSERT_TRUE(db.add_molecules(std::span(molecules).first(3)));
  ASSERT_TRUE(db.flush());
  const std::uint64_t first_end = db.committed_end();
  ASSERT_TRUE(db.add_molecules(std::span(molecules).subspan(3)));
  ASSERT_TRUE(db.flush());
  EXPECT_EQ(db.generation(), 2u);
  EXPECT_EQ(db.slot_in_force(), 0u);
  EXPECT_GT(db.entry(3)->offset, first_end - 1);  // after the first commit's blobs

  const Bytes file = read_file_bytes(path);
  const auto slot0 = read_slot(path, 0);
  const auto slot1 = read_slot(path, 1);
  ASSERT_TRUE(slot0 && slot1);
  EXPECT_EQ(slot0->generation, 2u);
  EXPECT_EQ(slot0->num_molecules, 6u);
  EXPECT_EQ(slot1->generation, 1u);
  EXPECT_EQ(slot0->index_offset + slot0->index_len, file.size());
  EXPECT_EQ(slot0->index_len, 8u + 20 * 6);
  expect_records(path, false, records_of(molecules, 2));

  // A commit with nothing new still appends blobs and advances the generation.
  ASSERT_TRUE(db.flush());
  EXPECT_EQ(db.generation(), 3u);
  EXPECT_GT(read_file_bytes(path).size(), file.size());
}

TEST(DatabaseTest, UnflushedAppendsAreCutAndNextAppendStartsAtCommittedEnd) {
  for (bool committed_first : {false, true}) {
    SCOPED_TRACE(committed_first ? "after a commit" : "never committed");
    TempDir dir;
    const std::string path = dir.file("db");
    const auto first = sample_molecules(1, 4, 9);
    const auto lost = sample_molecules(100, 5, 9);
    const auto later = sample_molecules(200, 2, 9);
    std::uint64_t committed_end = kDataStart;
    {
      AtomDatabase db = create(path);
      if (committed_first) {
        ASSERT_TRUE(db.add_molecules(first));
        ASSERT_TRUE(db.flush());
        committed_end = db.committed_end();
      }
      ASSERT_TRUE(db.add_molecules(lost));
    }  // dropped without flush
    EXPECT_GT(read_file_bytes(path).size(), committed_end);

    // A mapped open leaves the tail in place.
    EXPECT_FALSE(open(path, true).has_uncommitted_tail());
    AtomDatabase db = open(path, false);
    const std::size_t kept = committed_first ? first.size() : 0;
    EXPECT_EQ(db.len(), kept);
    EXPECT_TRUE(db.has_uncommitted_tail());
    EXPECT_EQ(db.committed_end(), committed_end);
    ASSERT_TRUE(db.add_molecules(later));
    EXPECT_FALSE(db.has_uncommitted_tail());
    EXPECT_EQ(db.entry(kept)->offset, committed_end);
    ASSERT_TRUE(db.flush());

    std::vector<Molecule> all = committed_first ? first : std::vector<Molecule>{};
    all.insert(all.end(), later.begin(), later.end());
    expect_records(path, false, records_of(all, 2));
  }
}

TEST(DatabaseTest, MappedOpenOfCommittedFileIsReadOnly) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    AtomDatabase db = create(path);
    ASSERT_TRUE(db.flush());  // even an empty commit writes an index blob
  }
  const Bytes before = read_file_bytes(path);
  AtomDatabase db = open(path, true);
  EXPECT_TRUE(db.is_read_only());
  EXPECT_TRUE(db.add_molecules(std::span<const Molecule>()));
  const Molecule m = sample_molecule(1, 3);
  EXPECT_EQ(db.add_molecule(m).error().to_string(),
            "Invalid data: Cannot add molecules to a database opened with a memory-mapped index "
            "(read-only); reopen without mmap to write.");
  EXPECT_EQ(db.flush().error().to_string(),
            "Invalid data: Cannot flush a database opened with a memory-mapped index "
            "(read-only); reopen without mmap to write.");
  EXPECT_EQ(read_file_bytes(path), before);
}

TEST(DatabaseTest, MappedNeverCommittedHandleAppendsAndReadsFromFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  create(path, CompressionType::lz4());
  AtomDatabase db = open(path, true);
  const auto molecules = sample_molecules(5, 2, 6);
  ASSERT_TRUE(db.add_molecules(molecules));
  EXPECT_EQ(db.get_raw_bytes(std::vector<std::uint64_t>{0, 1}).value(), records_of(molecules, 2));
  EXPECT_FALSE(db.get_compressed_slice(0));
  EXPECT_FALSE(db.get_shared_mmap_bytes(1));
  ASSERT_TRUE(db.flush());
  expect_records(path, true, records_of(molecules, 2));
}

TEST(DatabaseTest, RecordFormatSwitchAndSchemaRefusals) {
  TempDir dir;
  {
    // A first batch that needs double precision switches a new database to format 3.
    AtomDatabase db = create(dir.file("a"));
    const std::vector<Molecule> mixed = {sample_molecule_f64(1, 3), sample_molecule_f64(2, 4)};
    ASSERT_TRUE(db.add_molecules(mixed));
    EXPECT_EQ(db.record_format(), 3u);
    EXPECT_EQ(db.schema_lock()->positions_type, std::optional<TypeTag>(kTagVec3F64));
    ASSERT_TRUE(db.flush());
    AtomDatabase back = open(dir.file("a"), false);
    EXPECT_EQ(back.record_format(), 3u);
    EXPECT_EQ(back.get_raw_bytes(iota(2)).value(), records_of(mixed, 3));
  }
  {
    AtomDatabase db = create(dir.file("b"));
    ASSERT_TRUE(db.add_molecule(sample_molecule(1, 3)));
    EXPECT_EQ(db.add_molecule(sample_molecule_f64(2, 3)).error().to_string(),
              "Invalid data: record format 2 does not support float64 positions");
    // Two molecules disagreeing on a property type: nothing is written.
    Molecule a = sample_molecule(3, 2), b = sample_molecule(4, 2);
    a.properties["x"] = PropertyValue(1.0);
    b.properties["x"] = PropertyValue(std::int64_t{1});
    const auto size_before = read_file_bytes(dir.file("b")).size();
    const std::vector<Molecule> pair = {a, b};
    auto r = db.add_molecules(pair);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Schema mismatch for section 'x'", 0), 0u);
    EXPECT_EQ(db.len(), 1u);
    EXPECT_EQ(read_file_bytes(dir.file("b")).size(), size_before);
    EXPECT_EQ(db.schema_lock()->sections.count({kKindMoleculeProperty, "x"}), 0u);
  }
}

TEST(DatabaseTest, RawEntryPoints) {
  TempDir dir;
  const auto molecules = sample_molecules(1, 6, 7);
  const auto records = records_of(molecules, 2);
  DatabaseSchema schema;
  {
    AtomDatabase probe = create(dir.file("probe"));
    ASSERT_TRUE(probe.add_molecules(molecules));
    schema = *probe.schema_info();
  }
  AtomDatabase db = create(dir.file("db"), CompressionType::zstd(1));
  std::vector<BorrowedRecord> borrowed;
  for (std::size_t i = 0; i < 3; ++i)
    borrowed.push_back({records[i], std::uint32_t(molecules[i].n_atoms())});
  ASSERT_TRUE(db.add_raw_soa_records_with_schema(borrowed, schema));
  // Records given as parts: sized, then built and stored under the schema.
  const std::vector<const Molecule*> parts = {&molecules[3], &molecules[4]};
  const MoleculeRecords list(parts, 2);
  const auto sizes = record_sizes(list, 0);
  ASSERT_TRUE(sizes);
  ASSERT_TRUE(db.add_owned_soa_records_with_schema(list, *sizes, schema, 0));
  const std::vector<RecordWithPositionsType> typed = {{records[5], 0, std::nullopt}};
  ASSERT_TRUE(db.add_raw_soa_records_with_positions_type(typed));
  EXPECT_EQ(db.num_atoms(5), 0u);  // the count handed in, not parsed
  EXPECT_EQ(db.schema_info(), schema);
  EXPECT_EQ(db.get_raw_bytes(iota(6)).value(), records);

  // A schema that disagrees with the lock is refused before anything is written.
  DatabaseSchema other = schema;
  other.sections[0].slot_bytes += 1;
  EXPECT_FALSE(db.add_raw_soa_records_with_schema(borrowed, other));
  EXPECT_EQ(db.len(), 6u);
  EXPECT_TRUE(db.add_raw_soa_records_with_schema({}, other));  // empty: touches nothing
}

// Stored records and molecules in one call: the records first, then the molecules; a failure
// of either part appends nothing of the call.
TEST(DatabaseTest, RecordsAndMoleculesAppendAsOne) {
  TempDir dir;
  const auto molecules = sample_molecules(1, 4, 5);
  const auto records = records_of(molecules, 2);
  std::vector<RecordWithPositionsType> typed;
  for (std::size_t i = 0; i < 2; ++i) {
    typed.push_back({records[i], std::uint32_t(molecules[i].n_atoms()), kTagVec3F32});
  }
  const std::vector<const Molecule*> owned = {&molecules[2], &molecules[3]};
  for (const CompressionType c : kCodecs) {
    SCOPED_TRACE(std::string(c.name()));
    const std::string path = dir.file(std::string(c.name()));
    {
      AtomDatabase db = create(path, c);
      ASSERT_TRUE(db.add_records_and_molecules(typed, std::nullopt, owned));
      ASSERT_TRUE(db.flush());
    }
    expect_records(path, false, records);

    AtomDatabase db = open(path, false);
    const std::optional<SchemaLock> lock = db.schema_lock();
    const Bytes file = read_file_bytes(path);
    Molecule conflicting = molecules[0];  // "tag" is an f64 in the lock
    conflicting.properties["tag"] = PropertyValue(std::int64_t{1});
    Molecule f64 = sample_molecule_f64(9, 2);  // format 2 cannot hold it
    for (const Molecule* bad : {&conflicting, &f64}) {
      const std::vector<const Molecule*> with_bad = {&molecules[2], bad};
      EXPECT_FALSE(db.add_records_and_molecules(typed, std::nullopt, with_bad));
      DatabaseSchema schema = *db.schema_info();
      EXPECT_FALSE(db.add_records_and_molecules(typed, schema, with_bad));
      EXPECT_EQ(db.len(), 4u);
      EXPECT_EQ(db.schema_lock(), lock);
      EXPECT_EQ(db.record_format(), 2u);
      EXPECT_EQ(read_file_bytes(path), file);
    }
    ASSERT_TRUE(db.flush());  // commits the four records again, and nothing else
    expect_records(path, false, records);
  }
}

// A thread keeps at most kScratchKeepBytes of the buffer it compresses records from.
TEST(DatabaseTest, RecordScratchIsTrimmedAfterAHugeRecord) {
  TempDir dir;
  AtomDatabase db = create(dir.file("db"), CompressionType::zstd(1));
  // One molecule: the call runs on this thread.
  ASSERT_TRUE(db.add_molecule(sample_molecule(1, 200000)));  // a record of about 5 MB
  EXPECT_LE(thread_record_scratch_capacity(), kScratchKeepBytes);
  ASSERT_TRUE(db.add_molecule(sample_molecule(2, 100)));
  EXPECT_GT(thread_record_scratch_capacity(), 0u);  // a small record's buffer is kept
  EXPECT_LE(thread_record_scratch_capacity(), kScratchKeepBytes);
}

// A thread keeps at most kScratchKeepBytes of each buffer of its parts scratch between records.
TEST(DatabaseTest, PartsScratchIsTrimmedAfterARecordOfManySections) {
  TempDir dir;
  AtomDatabase db = create(dir.file("db"), CompressionType::zstd(1));
  auto custom_bytes = [] {
    const PartsScratch& scratch = thread_parts_scratch();
    return scratch.custom.capacity() * sizeof(SoaSectionRef);
  };
  Molecule many = sample_molecule(1, 4);
  for (int i = 0; i < 40000; ++i) many.properties["p" + std::to_string(i)] = PropertyValue(1.0 * i);
  // The first molecule of a call is planned on the calling thread.
  ASSERT_TRUE(db.add_molecule(many));
  EXPECT_LE(custom_bytes(), kScratchKeepBytes);
  ASSERT_TRUE(db.add_molecule(many));  // the same sections again: the trimmed scratch serves
  EXPECT_LE(custom_bytes(), kScratchKeepBytes);
  EXPECT_EQ(db.len(), 2u);
}

TEST(DatabaseTest, RecordsSideBySideInMemoryAreWrittenWithoutACopy) {
  TempDir dir;
  std::vector<Molecule> molecules;
  for (std::size_t i = 0; i < 40; ++i) molecules.push_back(sample_molecule(i, 1500 + i));
  const auto records = records_of(molecules, 2);
  DatabaseSchema schema;
  {
    AtomDatabase probe = create(dir.file("probe"));
    ASSERT_TRUE(probe.add_molecules(molecules));
    schema = *probe.schema_info();
  }
  // Records 0 to 29 back to back in one buffer (more than 1 MiB), the others each on its own.
  Bytes side_by_side;
  for (std::size_t i = 0; i < 30; ++i) side_by_side = test::cat({side_by_side, records[i]});
  ASSERT_GT(side_by_side.size(), std::size_t{1} << 20);
  std::vector<BorrowedRecord> borrowed;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    const auto n = std::uint32_t(molecules[i].n_atoms());
    if (i < 30) {
      borrowed.push_back({ByteSpan(side_by_side).subspan(at, records[i].size()), n});
      at += records[i].size();
    } else {
      borrowed.push_back({records[i], n});
    }
  }
  FaultEnv env;
  AtomDatabase db = create(dir.file("db"), CompressionType::none(), &env);
  env.record_writes(true);
  ASSERT_TRUE(db.add_raw_soa_records_with_schema(borrowed, schema));
  env.record_writes(false);
  const auto writes = env.take_writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].bytes, side_by_side);  // the run, in one write
  EXPECT_EQ(writes[0].offset, kDataStart);
  ASSERT_TRUE(db.flush());
  expect_records(dir.file("db"), false, records);
}

TEST(DatabaseTest, PerRecordListSwitchesUndecidedDatabaseToFormatThree) {
  TempDir dir;
  AtomDatabase db = create(dir.file("db"));
  const Molecule f32 = sample_molecule(1, 2);
  const Molecule f64 = sample_molecule_f64(2, 2);
  const Bytes r32 = serialize_molecule_soa(f32, 3).value();
  const Bytes r64 = serialize_molecule_soa(f64, 3).value();
  // The second record has double positions: format 2 refuses it, format 3 takes both.
  const std::vector<RecordWithPositionsType> list = {{r32, 2, kTagVec3F32}, {r64, 2, kTagVec3F64}};
  auto r = db.add_raw_soa_records_with_positions_type(list);
  // Both positions types cannot share one lock.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Position dtype mismatch: expected type tag 4, got 7");
  EXPECT_EQ(db.record_format(), 2u);
  EXPECT_FALSE(db.schema_lock());

  const std::vector<RecordWithPositionsType> doubles = {{r64, 2, kTagVec3F64},
                                                        {r64, 2, std::nullopt}};
  auto missing = db.add_raw_soa_records_with_positions_type(doubles);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing positions dtype for record format 3");

  const std::vector<RecordWithPositionsType> good = {{r64, 2, kTagVec3F64}, {r64, 2, kTagVec3F64}};
  ASSERT_TRUE(db.add_raw_soa_records_with_positions_type(good));
  EXPECT_EQ(db.record_format(), 3u);
  EXPECT_EQ(db.len(), 2u);
}

// A committed file whose slot names no schema blob: the lock is rebuilt from the records.
TEST(DatabaseTest, LockIsRebuiltFromRecordsWithoutSchemaBlob) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto molecules = sample_molecules(1, 5, 6);
  make_committed(path, molecules, CompressionType::lz4());
  SchemaLock lock = *open(path, false).schema_lock();
  Header h = read_slot(path, 1).value();
  h.schema_offset = h.schema_len = 0;
  write_slot(path, 1, h);

  for (bool mmap : {false, true}) {
    auto db = AtomDatabase::open_with_options(path, mmap, false);
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->schema_lock());
    lock.positions_type = kTagVec3F32;
    EXPECT_EQ(db->rebuild_schema_lock().value(), lock);
  }
  AtomDatabase db = open(path, false);
  Molecule odd = sample_molecule(9, 2);
  odd.properties["tag"] = PropertyValue(std::int64_t{3});
  EXPECT_EQ(db.add_molecule(odd).error().message().rfind("Schema mismatch for section 'tag'", 0),
            0u);
  ASSERT_TRUE(db.add_molecule(sample_molecule(9, 2)));
  EXPECT_EQ(*db.schema_lock(), lock);
}

// ---- Reading ----

TEST(DatabaseTest, ReadRequestsAndBounds) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto molecules = sample_molecules(1, 5, 4);
  make_committed(path, molecules);
  const auto want = records_of(molecules, 2);
  for (bool mmap : {false, true}) {
    AtomDatabase db = open(path, mmap);
    EXPECT_TRUE(db.get_raw_bytes({}).value().empty());
    EXPECT_EQ(db.get_raw_bytes(std::vector<std::uint64_t>{5}).error().to_string(),
              "Invalid data: Index 5 out of bounds");
    EXPECT_EQ(db.read_decompress_parallel(std::vector<std::uint64_t>{1, 7, 9}).error().message(),
              "Index 7 out of bounds");
    auto twice = db.get_raw_bytes(std::vector<std::uint64_t>{3, 0, 3});
    EXPECT_EQ(twice.value(), (std::vector<Bytes>{want[3], want[0], want[3]}));
    EXPECT_EQ(db.get_compressed_slice(0).has_value(), mmap);
    EXPECT_FALSE(db.get_compressed_slice(5));
    EXPECT_FALSE(db.get_shared_mmap_bytes(5));
  }

  std::optional<SharedMmapBytes> kept;
  {
    AtomDatabase db = open(path, true);
    kept = db.get_shared_mmap_bytes(4);
  }  // the handle is gone; the range stays readable
  ASSERT_TRUE(kept);
  EXPECT_TRUE(
      std::equal(want[4].begin(), want[4].end(), kept->bytes().begin(), kept->bytes().end()));
}

TEST(DatabaseTest, IndexEntryPastEndOfFileFailsOnBothRoads) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_committed(path, sample_molecules(1, 3, 4));
  const Bytes file = read_file_bytes(path);
  const Header h = read_slot(path, 1).value();
  struct Damage {
    std::uint64_t offset;
    std::uint32_t size;
  };
  for (const Damage d :
       {Damage{file.size() - 2, 4}, Damage{file.size() + 100, 1},
        Damage{std::numeric_limits<std::uint64_t>::max() - 1, 8}, Damage{8192, 0xFFFFFFFF}}) {
    Bytes damaged = file;
    std::uint8_t* entry = damaged.data() + h.index_offset + 8 + 20 * 1;
    store_le<std::uint64_t>(entry, d.offset);
    store_le<std::uint32_t>(entry + 8, d.size);
    write_file_bytes(path, damaged);
    for (bool mmap : {false, true}) {
      AtomDatabase db = open(path, mmap);
      auto r = db.get_raw_bytes(std::vector<std::uint64_t>{0, 1});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_FALSE(db.get_compressed_slice(1));
      EXPECT_FALSE(db.get_shared_mmap_bytes(1));
      EXPECT_TRUE(db.get_raw_bytes(std::vector<std::uint64_t>{2}));
    }
  }
}

// The same appends and reads give the same bytes whatever the pool size (the test binary also
// runs with RAYON_NUM_THREADS=1) and whether records are read one by one or all at once.
TEST(DatabaseTest, ParallelAndSingleReadsAgree) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto molecules = sample_molecules(7, 300, 64);
  const auto want = records_of(molecules, 2);
  {
    AtomDatabase db = create(path, CompressionType::zstd(3));
    for (std::size_t at = 0; at < molecules.size(); at += 100) {
      ASSERT_TRUE(db.add_molecules(std::span(molecules).subspan(at, 100)));
    }
    ASSERT_TRUE(db.flush());
  }
  for (bool mmap : {false, true}) {
    AtomDatabase db = open(path, mmap);
    std::vector<std::uint64_t> reversed = iota(300);
    std::reverse(reversed.begin(), reversed.end());
    auto all = db.get_raw_bytes(reversed);
    ASSERT_TRUE(all);
    for (std::size_t i = 0; i < 300; ++i) {
      ASSERT_EQ((*all)[299 - i], want[i]);
      ASSERT_EQ(db.get_raw_bytes(std::vector<std::uint64_t>{i}).value()[0], want[i]);
    }
  }
}

// A child forked after the parent's appends and reads ran on the pool can still append,
// commit and read (the pool runs on the child's calling thread there).
TEST(DatabaseTest, ForkedChildAppendsCommitsAndReads) {
  TempDir dir;
  const std::string path = dir.file("db");
  const auto first = sample_molecules(1, 300, 20);
  const auto second = sample_molecules(500, 200, 20);
  make_committed(path, first, CompressionType::zstd(3));
  AtomDatabase mapped = open(path, true);
  const std::vector<Bytes> first_records = mapped.get_raw_bytes(iota(first.size())).value();
  ASSERT_EQ(first_records, records_of(first, 2));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool good =
        mapped.get_raw_bytes(iota(first.size())).value_or(std::vector<Bytes>{}) == first_records;
    auto db = AtomDatabase::open_with_options(path, false, false);
    good = good && db && db->add_molecules(second) && db->flush();
    auto back = AtomDatabase::open_with_options(path, false, false);
    good = good && back && back->len() == first.size() + second.size();
    if (good) {
      auto all = back->read_decompress_parallel(iota(back->len()));
      good = all && std::equal(first_records.begin(), first_records.end(), all->records.begin());
    }
    ::_exit(good ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<Bytes> want = first_records;
  for (Bytes& r : records_of(second, 2)) want.push_back(std::move(r));
  expect_records(path, false, want);
}

// ---- The one read path (record_read.hpp) ----

// Every record comes through the read path as stored, on both roads and with every codec: to a
// work on the calling thread or on the pool, kept beyond its handle (shared in place when
// mapped and uncompressed), alone, and within its length bound.
TEST(DatabaseTest, ReadPathGivesRecordsOnBothRoads) {
  TempDir dir;
  const auto molecules = sample_molecules(1, 5, 4);
  const auto want = records_of(molecules, 2);
  const std::vector<std::uint64_t> indices = {3, 0, 3, 4};
  for (std::size_t codec = 0; codec < std::size(kCodecs); ++codec) {
    const bool compressed = kCodecs[codec].is_compressed();
    const std::string path = dir.file("db" + std::to_string(codec));
    make_committed(path, molecules, kCodecs[codec]);
    for (const bool mmap : {false, true}) {
      SCOPED_TRACE(path + (mmap ? " mapped" : " unmapped"));
      std::vector<std::optional<SoaBytes>> kept(indices.size() + 1);
      {
        AtomDatabase db = open(path, mmap);
        EXPECT_EQ(read_road(db), mmap ? ReadRoad::kMapped : ReadRoad::kFile);
        auto batch = RecordBatch::read(db, indices);
        ASSERT_TRUE(batch) << batch.error().to_string();
        for (const bool parallel : {false, true}) {
          std::vector<Bytes> got(indices.size());
          ASSERT_TRUE(batch->for_each(indices.size(), parallel,
                                      [&](std::size_t i, FetchedRecord& r) -> Status {
                                        got[i].assign(r.bytes().begin(), r.bytes().end());
                                        return {};
                                      }));
          for (std::size_t i = 0; i < indices.size(); ++i) {
            EXPECT_EQ(got[i], want[indices[i]]);
            const std::uint64_t bound = batch->length_bound(i).value();
            EXPECT_TRUE(compressed && mmap ? bound >= got[i].size() : bound == got[i].size());
          }
        }
        ASSERT_TRUE(batch->for_each(indices.size(), true, [&](std::size_t i, FetchedRecord& r) {
          kept[i].emplace(r.keep());
          return Status{};
        }));
        kept.back().emplace(read_record(db, 4).value());
        Bytes scratch;
        if (mmap) {
          const ByteSpan alone = mapped_record(db, 4, scratch).value();
          EXPECT_EQ(Bytes(alone.begin(), alone.end()), want[4]);
        }
        EXPECT_EQ(scratch.empty(), !(mmap && compressed));
      }  // the handle is gone; kept records stay readable
      for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::uint64_t index = i < indices.size() ? indices[i] : 4;
        EXPECT_EQ(Bytes(kept[i]->as_slice().begin(), kept[i]->as_slice().end()), want[index]);
        EXPECT_EQ(kept[i]->is_shared(), mmap && !compressed);
      }
    }
  }

  // A mapped handle on a never-committed file reads its appended records from the file.
  const std::string fresh = dir.file("fresh");
  create(fresh);
  AtomDatabase db = open(fresh, true);
  ASSERT_TRUE(db.add_molecules(molecules));
  EXPECT_EQ(read_road(db), ReadRoad::kFile);
}

// Failures name the database index, and of several failing positions the lowest one's error
// is reported, whether the work runs on the pool (every position runs) or on the calling thread
// (which stops at the first failure).
TEST(DatabaseTest, ReadPathReportsTheLowestFailingPosition) {
  TempDir dir;
  const std::vector<std::uint64_t> indices = {1, 7, 0, 9};
  for (const CompressionType codec : {CompressionType::none(), CompressionType::zstd(3)}) {
    const std::string path = dir.file(codec.is_compressed() ? "zstd" : "none");
    make_committed(path, sample_molecules(1, 5, 4), codec);
    const std::string missing = codec.is_compressed() ? "Missing compressed bytes for molecule "
                                                      : "Missing mmap bytes for molecule ";
    AtomDatabase unmapped = open(path, false);
    EXPECT_EQ(RecordBatch::read(unmapped, indices).error().message(), "Index 7 out of bounds");
    EXPECT_EQ(read_record(unmapped, 5).error().message(), "Index 5 out of bounds");

    AtomDatabase db = open(path, true);
    Bytes scratch;
    EXPECT_EQ(mapped_record(db, 5, scratch).error().message(), missing + "5");
    EXPECT_EQ(read_record(db, 5).error().message(), missing + "5");
    auto batch = RecordBatch::read(db, indices);  // the mapped road checks nothing up front
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->length_bound(3).error().message(), missing + "9");
    struct Case {
      std::vector<std::size_t> failing_work;
      std::string want;
    };
    for (const Case& c :
         {Case{{}, missing + "7"}, Case{{2, 0}, "work 0"}, Case{{2}, missing + "7"}}) {
      for (const bool parallel : {false, true}) {
        std::vector<int> ran(indices.size());
        const Status s =
            batch->for_each(indices.size(), parallel, [&](std::size_t i, FetchedRecord&) -> Status {
              ran[i] = 1;
              if (std::count(c.failing_work.begin(), c.failing_work.end(), i) == 0) return {};
              return invalid_data("work " + std::to_string(i));
            });
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.want);
        EXPECT_EQ(ran, (std::vector<int>{1, 0, parallel, 0}));
      }
    }
  }
}

}  // namespace
}  // namespace corvelin::storage
