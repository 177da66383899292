// Durability of the database file: interrupted commits, damaged header slots, and the handle's
// behaviour after a failed write or sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/header.hpp"
#include "corvelin/storage/soa.hpp"
#include "support/database_files.hpp"
#include "support/fault_env.hpp"
#include "support/molecules.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::storage {
namespace {

using testing::FaultEnv;
using testing::read_file_bytes;
using testing::sample_molecule;
using testing::sample_molecule_f64;
using testing::sample_molecules;
using testing::TempDir;
using testing::write_file_bytes;
using testing::write_slot;
using testing::WritebackRecord;
using testing::WriteRecord;

std::vector<std::uint64_t> iota(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  std::iota(out.begin(), out.end(), 0);
  return out;
}

std::vector<Bytes> records_of(const std::vector<Molecule>& molecules) {
  std::vector<Bytes> out;
  for (const Molecule& m : molecules) out.push_back(serialize_molecule_soa(m, 2).value());
  return out;
}

// The state a reopened file must show: generation and records, byte for byte, on both roads.
void expect_state(const std::string& path, std::uint64_t generation,
                  const std::vector<Bytes>& want) {
  for (bool mmap : {false, true}) {
    SCOPED_TRACE(mmap ? "mapped" : "unmapped");
    auto db = AtomDatabase::open_with_options(path, mmap, false);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_EQ(db->generation(), generation);
    ASSERT_EQ(db->len(), want.size());
    auto got = db->get_raw_bytes(iota(want.size()));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(*got, want);
  }
}

// The file as it would be after the first `budget` bytes of `writes` reached it.
Bytes apply_writes(Bytes file, const std::vector<WriteRecord>& writes, std::uint64_t budget) {
  for (const WriteRecord& w : writes) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(budget, w.bytes.size()));
    if (n == 0) break;
    if (file.size() < w.offset + n) file.resize(w.offset + n);
    std::copy_n(w.bytes.begin(), n, file.begin() + static_cast<std::ptrdiff_t>(w.offset));
    budget -= n;
  }
  return file;
}

class CrashTest : public ::testing::Test {
 protected:
  // Commit 1 holds `first_`; `second_` is appended and committed by commit 2, whose writes
  // are recorded. before_ is the file just before commit 2, after_ just after it.
  void SetUp() override {
    path_ = dir_.file("db");
    AtomDatabase db =
        AtomDatabase::create_with_format(path_, CompressionType::lz4(), &env_).value();
    ASSERT_TRUE(db.add_molecules(first_));
    ASSERT_TRUE(db.flush());
    committed_end_1_ = db.committed_end();
    ASSERT_TRUE(db.add_molecules(second_));
    before_ = read_file_bytes(path_);
    env_.record_writes(true);
    ASSERT_TRUE(db.flush());
    env_.record_writes(false);
    writes_ = env_.take_writes();
    after_ = read_file_bytes(path_);
    all_ = records_of(first_);
    for (Bytes& r : records_of(second_)) all_.push_back(std::move(r));
  }

  TempDir dir_;
  FaultEnv env_;
  std::string path_;
  const std::vector<Molecule> first_ = sample_molecules(1, 4, 12);
  const std::vector<Molecule> second_ = sample_molecules(50, 3, 12);
  std::uint64_t committed_end_1_ = 0;
  Bytes before_, after_;
  std::vector<WriteRecord> writes_;
  std::vector<Bytes> all_;
};

TEST_F(CrashTest, CommitInterruptedAtEveryByteOpensAtLastCompleteCommit) {
  std::uint64_t total = 0;
  for (const WriteRecord& w : writes_) total += w.bytes.size();
  ASSERT_EQ(writes_.back().offset, 0u);  // commit 2 ends with the slot not in force: slot 0
  ASSERT_EQ(writes_.back().bytes.size(), 4096u);
  const std::vector<Bytes> first_records(all_.begin(), all_.begin() + 4);
  for (std::uint64_t k = 0; k <= total; ++k) {
    SCOPED_TRACE("after " + std::to_string(k) + " of " + std::to_string(total) + " bytes");
    write_file_bytes(path_, apply_writes(before_, writes_, k));
    if (k < total) {
      expect_state(path_, 1, first_records);
    } else {
      expect_state(path_, 2, all_);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(apply_writes(before_, writes_, total), after_);
}

TEST_F(CrashTest, FileCutAtEveryOffsetPastTheOldCommitOpensAtTheOldCommit) {
  const std::vector<Bytes> first_records(all_.begin(), all_.begin() + 4);
  for (std::uint64_t len = committed_end_1_; len < after_.size(); ++len) {
    SCOPED_TRACE("cut at " + std::to_string(len));
    write_file_bytes(path_,
                     Bytes(after_.begin(), after_.begin() + static_cast<std::ptrdiff_t>(len)));
    expect_state(path_, 1, first_records);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST_F(CrashTest, RecoveredHandleAppendsAtCommittedEnd) {
  // Interrupted halfway through the index blob: the tail is cut and the next records follow
  // commit 1 directly.
  write_file_bytes(path_, apply_writes(before_, writes_, writes_[0].bytes.size() / 2 + 40));
  AtomDatabase db = AtomDatabase::open_with_options(path_, false, false).value();
  EXPECT_TRUE(db.has_uncommitted_tail());
  const auto more = sample_molecules(90, 2, 5);
  ASSERT_TRUE(db.add_molecules(more));
  EXPECT_EQ(db.entry(4)->offset, committed_end_1_);
  ASSERT_TRUE(db.flush());
  std::vector<Bytes> want(all_.begin(), all_.begin() + 4);
  for (Bytes& r : records_of(more)) want.push_back(std::move(r));
  expect_state(path_, 2, want);
}

TEST_F(CrashTest, GarbageInNewestSlotFallsBackToOtherSlot) {
  // Slot 0 (newest, generation 2) overwritten past its first 8 bytes, which are the file's
  // magic and version in every slot and identify the file.
  Bytes damaged = after_;
  for (std::size_t i = 8; i < 4096; ++i) damaged[i] = static_cast<std::uint8_t>(i * 31 + 7);
  write_file_bytes(path_, damaged);
  const std::vector<Bytes> first_records(all_.begin(), all_.begin() + 4);
  expect_state(path_, 1, first_records);

  // The next commit from the fallback state writes the damaged slot, not the good one.
  {
    AtomDatabase db = AtomDatabase::open_with_options(path_, false, false).value();
    EXPECT_EQ(db.slot_in_force(), 1u);
    ASSERT_TRUE(db.flush());
    const Bytes file = read_file_bytes(path_);
    EXPECT_TRUE(std::equal(file.begin() + 4096, file.begin() + 8192, damaged.begin() + 4096));
    expect_state(path_, 2, first_records);
    ASSERT_TRUE(db.flush());  // generation 3, in slot 1
  }

  // Slot 1 (newest, generation 3) wholly garbage.
  damaged = read_file_bytes(path_);
  for (std::size_t i = 4096; i < 8192; ++i) damaged[i] = static_cast<std::uint8_t>(i * 13);
  write_file_bytes(path_, damaged);
  expect_state(path_, 2, first_records);

  // Garbage in both slots: no state at all.
  std::fill(damaged.begin() + 8, damaged.begin() + 4096, 0x5A);
  write_file_bytes(path_, damaged);
  EXPECT_EQ(AtomDatabase::open_with_options(path_, false, false).error().message(),
            "Invalid or corrupted header (no valid header slots)");
}

// A file whose slot in force is slot 0 at an odd generation (not written by this system): a
// commit must still leave that slot alone.
TEST(DatabaseSlotTest, CommitNeverOverwritesSlotInForce) {
  TempDir dir;
  const std::string path = dir.file("db");
  AtomDatabase::create_with_format(path, CompressionType::none()).value();
  Header h;
  h.generation = 5;
  write_slot(path, 0, h);
  Bytes file = read_file_bytes(path);
  std::fill(file.begin() + 4096, file.begin() + 8192, 0);  // slot 1 invalid
  write_file_bytes(path, file);
  const Bytes slot0 = encode_header_slot(h);

  AtomDatabase db = AtomDatabase::open_with_options(path, false, false).value();
  EXPECT_EQ(db.slot_in_force(), 0u);
  ASSERT_TRUE(db.add_molecules(sample_molecules(1, 2, 3)));
  ASSERT_TRUE(db.flush());
  const Bytes after = read_file_bytes(path);
  EXPECT_TRUE(std::equal(slot0.begin(), slot0.end(), after.begin()));
  EXPECT_EQ(db.generation(), 6u);
  EXPECT_EQ(db.slot_in_force(), 1u);
  EXPECT_EQ(AtomDatabase::open_with_options(path, false, false)->len(), 2u);
}

TEST(DatabaseSlotTest, CommitAtMaximumGenerationIsRefused) {
  TempDir dir;
  const std::string path = dir.file("db");
  AtomDatabase::create_with_format(path, CompressionType::none()).value();
  Header h;
  h.generation = std::numeric_limits<std::uint64_t>::max();
  write_slot(path, 0, h);

  AtomDatabase db = AtomDatabase::open_with_options(path, false, false).value();
  const Bytes before = read_file_bytes(path);
  auto r = db.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Invalid data: Cannot commit: the header generation 18446744073709551615 is at its "
            "maximum");
  EXPECT_EQ(read_file_bytes(path), before);
}

// ---- Failed writes and syncs ----

TEST(DatabaseFaultTest, FailedAppendWritePoisonsHandleAndKeepsLockAndFormat) {
  TempDir dir;
  const std::string path = dir.file("db");
  FaultEnv env;
  AtomDatabase db = AtomDatabase::create_with_format(path, CompressionType::none(), &env).value();
  env.fail_writes_after(100);  // part of the first record reaches the file
  const std::vector<Molecule> doubles = {sample_molecule_f64(1, 20), sample_molecule_f64(2, 20)};
  auto r = db.add_molecules(doubles);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().os_code(), EIO);
  // Nothing of the failed call is installed.
  EXPECT_EQ(db.len(), 0u);
  EXPECT_EQ(db.record_format(), 2u);
  EXPECT_FALSE(db.schema_lock());

  env.heal();
  const auto later = sample_molecules(3, 2, 4);
  for (Status refused : {db.add_molecules(later), db.flush()}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
    EXPECT_NE(refused.error().message().find("reopen"), std::string::npos);
  }
  EXPECT_TRUE(db.get_raw_bytes({}));  // reads still work

  AtomDatabase again = AtomDatabase::open_with_options(path, false, false, &env).value();
  EXPECT_EQ(again.len(), 0u);
  ASSERT_TRUE(again.add_molecules(later));
  EXPECT_EQ(again.entry(0)->offset, kDataStart);
  ASSERT_TRUE(again.flush());
  expect_state(path, 1, records_of(later));
}

TEST(DatabaseFaultTest, FailedSyncOrSlotWriteInFlushPoisonsHandle) {
  // Each case fails one step of the commit: the blob sync, the slot write, the slot sync.
  struct Case {
    const char* name;
    std::int64_t syncs_before_failure;  // -1: syncs pass
    std::int64_t bytes_before_failure;  // -1: writes pass
  };
  const auto first = sample_molecules(1, 3, 5);
  const auto second = sample_molecules(20, 2, 5);
  for (const Case c :
       {Case{"blob sync", 0, -1}, Case{"slot write", -1, 300}, Case{"slot sync", 1, -1}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    FaultEnv env;
    AtomDatabase db =
        AtomDatabase::create_with_format(path, CompressionType::zstd(1), &env).value();
    ASSERT_TRUE(db.add_molecules(first));
    ASSERT_TRUE(db.flush());
    ASSERT_TRUE(db.add_molecules(second));
    if (c.syncs_before_failure >= 0) env.fail_syncs_after(c.syncs_before_failure);
    if (c.bytes_before_failure >= 0) {
      // Let the schema and index blobs through and fail inside the slot.
      const std::uint64_t blobs = encode_schema_lock(*db.schema_lock())->size() + 8 + 20 * db.len();
      env.fail_writes_after(blobs + static_cast<std::uint64_t>(c.bytes_before_failure));
    }
    ASSERT_FALSE(db.flush());
    EXPECT_EQ(db.generation(), 1u);
    env.heal();
    auto retry = db.flush();  // a retried commit must not report success over lost pages
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(db.add_molecules(second));

    auto reopened = AtomDatabase::open_with_options(path, false, false);
    ASSERT_TRUE(reopened);
    // The slot sync case wrote a whole slot: whether it counts is up to the disk.
    if (std::string(c.name) != "slot sync") {
      EXPECT_EQ(reopened->generation(), 1u);
      EXPECT_EQ(reopened->len(), first.size());
    }
  }
}

// ---- Records built as they are written ----

// The schema that add_molecules gives `molecules`.
DatabaseSchema schema_of(const std::vector<Molecule>& molecules) {
  TempDir dir;
  AtomDatabase probe =
      AtomDatabase::create_with_format(dir.file("probe"), CompressionType::none()).value();
  EXPECT_TRUE(probe.add_molecules(molecules));
  return *probe.schema_info();
}

// Counts how often an append takes its guard, and checks that taking and giving back alternate.
class CountingGuard final : public PartsGuard {
 public:
  void acquire() override {
    EXPECT_FALSE(held_);
    held_ = true;
    ++acquired_;
  }
  void release() override {
    EXPECT_TRUE(held_);
    held_ = false;
  }
  int acquired() const { return acquired_; }
  bool held() const { return held_; }

 private:
  bool held_ = false;
  int acquired_ = 0;
};

// The molecules appended as parts, as a stacked batch appends them.
Status add_as_parts(AtomDatabase& db, const std::vector<Molecule>& molecules,
                    const DatabaseSchema& schema, PartsGuard* guard = nullptr) {
  std::vector<const Molecule*> refs;
  for (const Molecule& m : molecules) refs.push_back(&m);
  const MoleculeRecords list(refs, 2);
  CORVELIN_ASSIGN_OR_RETURN(const std::vector<std::size_t> sizes, record_sizes(list, 0));
  return db.add_owned_soa_records_with_schema(list, sizes, schema, 0, guard);
}

// Molecules whose records fill several 4 MiB windows.
std::vector<Molecule> large_molecules() {
  std::vector<Molecule> out;
  for (std::uint64_t seed = 1; seed <= 13; ++seed) out.push_back(sample_molecule(seed, 40000));
  return out;
}

TEST(DatabaseWritebackTest, EveryWindowButTheLastIsHandedToWriteback) {
  struct Case {
    const char* name;
    std::vector<Molecule> molecules;
    bool several_windows;
  };
  for (const Case& c : {Case{"one window", sample_molecules(1, 5, 8), false},
                        Case{"several windows", large_molecules(), true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    FaultEnv env;
    AtomDatabase db = AtomDatabase::create_with_format(path, CompressionType::none(), &env).value();
    CountingGuard guard;
    ASSERT_TRUE(add_as_parts(db, c.molecules, schema_of(c.molecules), &guard));
    EXPECT_FALSE(guard.held());

    // Requests follow one another from the first record on, in file order, each ending where a
    // record ends, and leave out the last window.
    const std::vector<WritebackRecord> requests = env.take_writebacks();
    std::vector<std::uint64_t> record_ends;
    for (std::uint64_t i = 0; i < db.len(); ++i) {
      record_ends.push_back(db.entry(i)->offset + db.entry(i)->compressed_size);
    }
    std::uint64_t next = kDataStart;
    for (const WritebackRecord& r : requests) {
      EXPECT_EQ(r.path, path);
      EXPECT_EQ(r.offset, next);
      next = r.offset + r.len;
      EXPECT_NE(std::find(record_ends.begin(), record_ends.end(), next), record_ends.end());
    }
    EXPECT_LT(next, record_ends.back());
    EXPECT_EQ(requests.size() >= 2, c.several_windows);
    // The guard is taken for each window's parts alone, never across a write.
    EXPECT_EQ(guard.acquired(), static_cast<int>(requests.size()) + 1);

    ASSERT_TRUE(db.flush());
    expect_state(path, 1, records_of(c.molecules));
  }
}

TEST(DatabaseWritebackTest, FailedWindowFailsTheCallAndLeavesTheCommittedFile) {
  // Each case fails one step of an append of several windows.
  struct Case {
    const char* name;
    std::int64_t bytes_before_failure;  // -1: writes pass
    bool fail_writebacks;
  };
  const auto first = sample_molecules(1, 3, 5);
  const auto large = large_molecules();
  const DatabaseSchema schema = schema_of(large);
  for (const Case c :
       {Case{"write in the first window", 100, false},
        Case{"write in a later window", 6 << 20, false}, Case{"write-back request", -1, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    FaultEnv env;
    AtomDatabase db = AtomDatabase::create_with_format(path, CompressionType::none(), &env).value();
    ASSERT_TRUE(db.add_molecules(first));
    ASSERT_TRUE(db.flush());
    const std::optional<SchemaLock> lock = db.schema_lock();
    if (c.bytes_before_failure >= 0) env.fail_writes_after(c.bytes_before_failure);
    env.fail_writebacks(c.fail_writebacks);

    CountingGuard guard;
    auto r = add_as_parts(db, large, schema, &guard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_FALSE(guard.held());
    EXPECT_EQ(db.len(), first.size());
    EXPECT_EQ(db.schema_lock(), lock);
    env.heal();
    auto refused = add_as_parts(db, large, schema);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("reopen"), std::string::npos);

    expect_state(path, 1, records_of(first));
    AtomDatabase again = AtomDatabase::open_with_options(path, false, false, &env).value();
    ASSERT_TRUE(add_as_parts(again, large, schema));
    EXPECT_EQ(again.entry(first.size())->offset, again.committed_end());
    ASSERT_TRUE(again.flush());
    std::vector<Bytes> all = records_of(first);
    for (Bytes& b : records_of(large)) all.push_back(std::move(b));
    expect_state(path, 2, all);
  }
}

// Records larger than a window are each a window of their own, written and handed to the
// write-back alone; the whole call is never one buffer.
TEST(DatabaseWritebackTest, RecordsAboveTheWindowAreEachAWindow) {
  std::vector<Molecule> molecules;
  for (std::uint64_t seed = 1; seed <= 3; ++seed)
    molecules.push_back(sample_molecule(seed, 200000));
  for (const CompressionType c : {CompressionType::none(), CompressionType::lz4()}) {
    SCOPED_TRACE(std::string(c.name()));
    TempDir dir;
    const std::string path = dir.file("db");
    FaultEnv env;
    AtomDatabase db = AtomDatabase::create_with_format(path, c, &env).value();
    CountingGuard guard;
    ASSERT_TRUE(add_as_parts(db, molecules, schema_of(molecules), &guard));
    ASSERT_GT(db.entry(0)->uncompressed_size, kAppendWindow);
    const std::vector<WritebackRecord> requests = env.take_writebacks();
    ASSERT_EQ(requests.size(), molecules.size() - 1);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].offset, db.entry(i)->offset);
      EXPECT_EQ(requests[i].len, db.entry(i)->compressed_size);
    }
    EXPECT_EQ(guard.acquired(), 3);
    ASSERT_TRUE(db.flush());
    expect_state(path, 1, records_of(molecules));
  }
}

// The parts of a list that fail at record `bad` once armed: a window that cannot be made after
// the records are sized, by an error (as when memory runs out) or, when `throws`, by an
// exception that nothing on the way catches.
class FailingParts final : public RecordPartsList {
 public:
  FailingParts(const RecordPartsList& list, std::size_t bad, bool throws)
      : list_(list), bad_(bad), throws_(throws) {}
  std::size_t size() const override { return list_.size(); }
  Status parts(std::size_t i, PartsScratch& scratch) const override {
    if (armed_ && i == bad_) {
      if (throws_) throw std::runtime_error("parts gone");
      return std::unexpected(Error::no_memory());
    }
    return list_.parts(i, scratch);
  }
  std::uint64_t n_atoms(std::size_t i) const override { return list_.n_atoms(i); }
  void arm() { armed_ = true; }

 private:
  const RecordPartsList& list_;
  std::size_t bad_;
  bool throws_;
  bool armed_ = false;
};

// A window that cannot be made once an earlier one is in the file poisons the handle as a failed
// write does, whether the failure is returned or thrown: nothing is installed and reopening
// gives the last commit.
TEST(DatabaseWritebackTest, LaterWindowThatCannotBeMadePoisonsTheHandle) {
  const auto first = sample_molecules(1, 3, 5);
  const auto large = large_molecules();
  std::vector<const Molecule*> refs;
  for (const Molecule& m : large) refs.push_back(&m);
  const MoleculeRecords list(refs, 2);
  for (const CompressionType c : {CompressionType::none(), CompressionType::zstd(1)}) {
    for (const bool guarded : {false, true}) {
      for (const bool throws : {false, true}) {
        SCOPED_TRACE(std::string(c.name()) + (guarded ? ", guarded" : "") +
                     (throws ? ", thrown" : ""));
        TempDir dir;
        const std::string path = dir.file("db");
        FaultEnv env;
        AtomDatabase db = AtomDatabase::create_with_format(path, c, &env).value();
        ASSERT_TRUE(db.add_molecules(first));
        ASSERT_TRUE(db.flush());
        const std::optional<SchemaLock> lock = db.schema_lock();
        const std::uint64_t committed = std::filesystem::file_size(path);

        FailingParts failing(list, large.size() - 1, throws);  // the last record: a later window
        const std::vector<std::size_t> sizes = record_sizes(failing, 0).value();
        failing.arm();
        CountingGuard guard;
        auto append = [&] {
          return db.add_owned_soa_records_with_schema(failing, sizes, schema_of(large), 0,
                                                      guarded ? &guard : nullptr);
        };
        if (throws) {
          EXPECT_THROW((void)append(), std::runtime_error);
        } else {
          auto r = append();
          ASSERT_FALSE(r);
          EXPECT_TRUE(r.error().is_out_of_memory());
        }
        EXPECT_FALSE(guard.held());
        EXPECT_GT(std::filesystem::file_size(path), committed);  // earlier windows went out
        EXPECT_EQ(db.len(), first.size());
        EXPECT_EQ(db.schema_lock(), lock);
        auto refused = db.add_molecules(first);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("reopen"), std::string::npos);
        expect_state(path, 1, records_of(first));
      }
    }
  }
}

}  // namespace
}  // namespace corvelin::storage
