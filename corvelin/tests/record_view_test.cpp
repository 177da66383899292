// Record views: the decoding context, the structural parse, the accessors, damaged records
// and views of database records.
#include "corvelin/storage/record_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/dtypes.hpp"
#include "corvelin/storage/soa.hpp"
#include "support/byte_fixtures.hpp"
#include "support/molecules.hpp"
#include "support/record_fixtures.hpp"
#include "support/record_views.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::storage {
namespace {

namespace st = corvelin::storage;
using namespace corvelin::test;

std::string parse_error(const Bytes& record, SoaContext context = f32_context()) {
  auto view = SoaMoleculeView::from_storage(SoaBytes(record), context.positions_stride,
                                            context.positions_type);
  EXPECT_FALSE(view.has_value());
  if (view) return "";
  EXPECT_EQ(view.error().kind(), ErrorKind::InvalidData);
  return view.error().message();
}

// ---------------------------------------------------------------- context and structure

TEST(SoaContextTest, RecordFormatsAndPositionsTypes) {
  auto f2 = SoaContext::for_record_format(2, std::nullopt);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->positions_stride, 12u);
  EXPECT_EQ(f2->positions_type, 4);
  // Format 2 ignores the lock, even a double-precision one.
  EXPECT_EQ(SoaContext::for_record_format(2, 7)->positions_type, 4);
  EXPECT_EQ(SoaContext::for_record_format(3, 4)->positions_stride, 12u);
  auto f3 = SoaContext::for_record_format(3, 7);
  ASSERT_TRUE(f3);
  EXPECT_EQ(f3->positions_stride, 24u);
  EXPECT_EQ(f3->positions_type, 7);
  EXPECT_EQ(SoaContext::for_record_format(3, std::nullopt).error().message(),
            "Missing positions dtype for record format 3");
  EXPECT_EQ(SoaContext::for_record_format(3, 9).error().message(),
            "Unsupported positions type tag 9");
  EXPECT_EQ(SoaContext::for_record_format(4, 4).error().message(), "Unsupported record format 4");
}

TEST(SoaViewParseTest, FullRecordLocatesEverySection) {
  auto b = RecordBuilder::f32_atoms(2);
  b.section(0, "energy", st::kTagF64, le<double>({1.5}))
      .section(0, "forces", st::kTagVec3F32, Bytes(24, 0))
      .section(1, "a", st::kTagF64Array, le<double>({1, 2}))
      .section(0, "custom", st::kTagI64, le<std::int64_t>({7}))
      .section(5, "odd", st::kTagNull, {})
      .section(2, "forces", st::kTagF64, le<double>({3}))
      .section(0, "pbc", st::kTagPbc, {1, 0, 1});
  const Bytes record = b.build();
  const auto view = view_of(record);

  EXPECT_EQ(view.n_atoms(), 2u);
  EXPECT_EQ(view.positions().data(), view.bytes().data() + 4);
  EXPECT_EQ(view.positions().size(), 24u);
  EXPECT_EQ(view.atomic_numbers().data(), view.bytes().data() + 28);
  EXPECT_EQ(view.positions_type(), st::kTagVec3F32);
  EXPECT_EQ(view.bytes().size(), record.size());
  EXPECT_EQ(view.atomic_numbers()[1], 2);

  const std::size_t energy_payload = b.section_start(0) + 2 + 6 + 5;
  EXPECT_EQ(view.slot(Builtin::Energy), (SectionSpan{energy_payload, 8, st::kTagF64}));
  EXPECT_EQ(view.slot(Builtin::Forces)->len, 24u);
  EXPECT_EQ(view.slot(Builtin::Pbc)->type_tag, st::kTagPbc);
  for (Builtin s :
       {Builtin::Cell, Builtin::Stress, Builtin::Charges, Builtin::Velocities, Builtin::Name}) {
    EXPECT_FALSE(view.slot(s).has_value()) << builtin_key(s);
  }
  EXPECT_EQ(load_le<double>(view.builtin_payload(*view.slot(Builtin::Energy)).data()), 1.5);

  // Custom sections keep record order and stored kinds; builtin names under kind 2 are custom.
  const auto& custom = view.custom_sections();
  ASSERT_EQ(custom.size(), 4u);
  const std::size_t a = b.section_start(2);
  EXPECT_EQ(custom[0], (LazySection{a + 2, a + 2 + 1 + 5, 16, 1, 1, st::kTagF64Array}));
  EXPECT_EQ(custom[1].kind, 0);
  EXPECT_EQ(custom[2].kind, 5);
  EXPECT_EQ(custom[3].kind, 2);
  std::vector<std::string> keys;
  for (const auto& s : custom) keys.emplace_back(*view.lazy_section_key(s));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "custom", "odd", "forces"}));
  const ByteSpan payload = view.section_payload(custom[3]);
  EXPECT_EQ(Bytes(payload.begin(), payload.end()), le<double>({3}));
}

TEST(SoaViewParseTest, SmallestRecordsDuplicatesAndTrailingBytes) {
  const auto empty = view_of({0, 0, 0, 0, 0, 0});
  EXPECT_EQ(empty.n_atoms(), 0u);
  EXPECT_TRUE(empty.positions().empty());
  EXPECT_TRUE(empty.custom_sections().empty());
  EXPECT_EQ(parse_error({0, 0, 0, 0, 0}), "SOA record too small");

  auto b = RecordBuilder::f32_atoms(1);
  b.section(0, "energy", st::kTagF64, le<double>({1}))
      .section(0, "energy", st::kTagF32, le<float>({2}))
      .trailing({9, 9, 9});
  const auto view = view_of(b.build());
  EXPECT_EQ(view.slot(Builtin::Energy)->type_tag, st::kTagF32);
  EXPECT_EQ(*view.energy(), 2.0);
  EXPECT_TRUE(view.custom_sections().empty());
}

// The message each parser gives for a record cut to `len` bytes.
struct CutExpectation {
  std::string view;
  std::string fast;
};

CutExpectation expected_cut(const RecordBuilder& b, const std::vector<std::size_t>& key_lens,
                            std::size_t len, std::size_t n_atoms) {
  if (len < 4) return {"SOA record too small", "SOA n_atoms truncated"};
  const std::size_t positions_end = 4 + 12 * n_atoms;
  const std::size_t numbers_end = positions_end + n_atoms;
  if (len < 6) {
    // Too small for the view parse; the fast parse reads on until something does not fit.
    if (len < positions_end) return {"SOA record too small", "SOA positions truncated"};
    if (len < numbers_end) return {"SOA record too small", "SOA atomic_numbers truncated"};
    return {"SOA record too small", "SOA n_sections truncated"};
  }
  if (len < positions_end) return {"SOA record truncated at positions", "SOA positions truncated"};
  if (len < numbers_end) {
    return {"SOA record truncated at atomic_numbers", "SOA atomic_numbers truncated"};
  }
  if (len < numbers_end + 2) {
    return {"SOA record truncated at atomic_numbers", "SOA n_sections truncated"};
  }
  for (std::size_t i = 0; i < key_lens.size(); ++i) {
    const std::size_t o = b.section_start(i);
    const std::size_t k = key_lens[i];
    if (len == o) return {"SOA section header truncated", "SOA section kind truncated"};
    if (len == o + 1) return {"SOA section header truncated", "SOA section key length truncated"};
    if (len < o + 2 + k) return {"SOA section key truncated", "SOA section key truncated"};
    if (len == o + 2 + k) return {"SOA section header truncated", "SOA section type tag truncated"};
    if (len < o + 7 + k) {
      return {"SOA section header truncated", "SOA section payload length truncated"};
    }
    const std::size_t end = i + 1 < key_lens.size() ? b.section_start(i + 1) : SIZE_MAX;
    if (len < end) return {"SOA section payload truncated", "SOA section payload truncated"};
  }
  return {"", ""};
}

TEST(SoaViewParseTest, RecordCutAtEveryLengthFailsWithItsBoundary) {
  auto b = RecordBuilder::f32_atoms(1);
  b.section(0, "energy", st::kTagF64, le<double>({1}))
      .section(2, "key", st::kTagF64Array, le<double>({1, 2}));
  const Bytes record = b.build();
  for (std::size_t len = 0; len < record.size(); ++len) {
    const Bytes cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(len));
    const auto want = expected_cut(b, {6, 3}, len, 1);
    EXPECT_EQ(parse_error(cut), want.view) << "cut at " << len;
    const auto fast = parse_mol_fast_soa(cut, 12);
    ASSERT_FALSE(fast.has_value()) << "cut at " << len;
    EXPECT_EQ(fast.error().message(), want.fast) << "cut at " << len;
  }
}

TEST(SoaViewParseTest, OverflowingCountsAndEmptyAtomsWithSections) {
  // 0xFFFFFFFF atoms: with a huge stride the product overflows; with 12 it does not fit.
  const Bytes many = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  auto overflow = SoaMoleculeView::from_storage(SoaBytes(many), huge, st::kTagVec3F32);
  EXPECT_EQ(overflow.error().message(), "SOA positions overflow");
  EXPECT_EQ(parse_error(many), "SOA record truncated at positions");
  EXPECT_EQ(parse_mol_fast_soa(many, huge).error().message(), "SOA positions byte length overflow");

  // A huge payload length is reported as truncated, never read.
  Bytes bad = RecordBuilder::f32_atoms(0).section(2, "k", st::kTagNull, {}).build();
  store_le<std::uint32_t>(bad.data() + bad.size() - 4, 0xFFFFFFFFu);
  EXPECT_EQ(parse_error(bad), "SOA section payload truncated");
  EXPECT_EQ(parse_mol_fast_soa(bad, 12).error().message(), "SOA section payload truncated");
}

TEST(SoaViewParseTest, FromBytesReportsTheParseError) {
  auto view = SoaMoleculeView::from_bytes({1, 0, 0, 0, 0, 0}, f32_context());
  EXPECT_EQ(shown(view), "Invalid data: SOA record truncated at positions");
}

TEST(SoaViewParseTest, SharedBytesKeepTheirOwnerAliveAndReleaseItOnFailure) {
  auto map = std::make_shared<Bytes>(
      RecordBuilder::f32_atoms(2).section(0, "energy", st::kTagF64, le<double>({4})).build());
  // The record sits inside a larger map, behind 3 unrelated bytes.
  map->insert(map->begin(), {7, 7, 7});
  const ByteSpan range = ByteSpan(*map).subspan(3);
  std::weak_ptr<Bytes> watch = map;
  {
    auto view = SoaMoleculeView::from_storage(
        SoaBytes(st::SharedMmapBytes(std::shared_ptr<const void>(map), range)), 12,
        st::kTagVec3F32);
    ASSERT_TRUE(view);
    map.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(view->is_shared());
    EXPECT_EQ(view->bytes().data(), range.data());  // read in place, not copied
    EXPECT_EQ(**view->energy(), 4.0);
  }
  EXPECT_TRUE(watch.expired());

  auto short_map = std::make_shared<Bytes>(Bytes{1, 2, 3});
  watch = short_map;
  auto failed = SoaMoleculeView::from_storage(
      SoaBytes(st::SharedMmapBytes(std::shared_ptr<const void>(short_map), *short_map)), 12,
      st::kTagVec3F32);
  EXPECT_FALSE(failed);
  short_map.reset();
  EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- accessors

TEST(SoaViewAccessorTest, KeysAreCheckedOnlyWhenRead) {
  const Bytes bad_key = {'k', 0xFF};
  const auto view = view_of(RecordBuilder::f32_atoms(1)
                                .section(2, "m", st::kTagF64, le<double>({1}))
                                .raw_section(1, bad_key, st::kTagF64, le<double>({2}))
                                .section(1, "good", st::kTagF64, le<double>({3}))
                                .build());
  const auto& custom = view.custom_sections();
  EXPECT_EQ(shown(view.lazy_section_key(custom[1])), "Invalid UTF-8 in section key");
  // Kind 2 never touches the kind-1 key; kind 1 stops at it even though "good" comes later.
  auto found = view.find_custom_section(2, "m");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->payload_offset, custom[0].payload_offset);
  EXPECT_FALSE(*view.find_custom_section(2, "good"));
  EXPECT_EQ(shown(view.find_custom_section(1, "good")), "Invalid UTF-8 in section key");
  // The failure leaves the view usable.
  EXPECT_EQ(*view.lazy_section_key(custom[2]), "good");
}

TEST(SoaViewAccessorTest, PbcAndEnergy) {
  auto with = [](std::string_view key, std::uint8_t tag, const Bytes& payload) {
    return view_of(RecordBuilder::f32_atoms(0).section(0, key, tag, payload).build());
  };
  EXPECT_EQ(**with("pbc", st::kTagString, {0, 2, 1}).pbc(),
            (std::array<bool, 3>{false, true, true}));
  EXPECT_EQ(shown(with("pbc", st::kTagPbc, {1, 1, 1, 1}).pbc()), "Invalid pbc payload length");
  EXPECT_EQ(**with("energy", st::kTagF32, le<float>({0.1f})).energy(), static_cast<double>(0.1f));
  EXPECT_EQ(**with("energy", st::kTagF64, le<double>({0.1})).energy(), 0.1);
  EXPECT_EQ(shown(with("energy", st::kTagF64, le<float>({1})).energy()),
            "Invalid f64 payload length");
  EXPECT_EQ(shown(with("energy", st::kTagF32, le<double>({1})).energy()),
            "Invalid f32 payload length");
  EXPECT_EQ(shown(with("energy", st::kTagF64Array, le<double>({1})).energy()),
            "Unsupported energy type tag 3");
  const auto none = view_of(RecordBuilder::f32_atoms(0).build());
  EXPECT_FALSE(*none.pbc());
  EXPECT_FALSE(*none.energy());
}

TEST(SoaViewAccessorTest, AtomAtInBothPrecisions) {
  const auto f32 = view_of(RecordBuilder::f32_atoms(3).build());
  EXPECT_EQ(**f32.atom_at(2), (Atom{2.0f, 2.5f, -2.0f, 3}));
  EXPECT_FALSE(*f32.atom_at(3));

  const Bytes f64_record = RecordBuilder::f64_atoms({{0.1, 0.2, 0.3}}).build();
  const auto f64 = view_of(f64_record, f64_context());
  EXPECT_EQ(**f64.atom_at(0), (Atom{0.1f, 0.2f, 0.3f, 1}));
  EXPECT_FALSE(*f64.atom_at(1));

  // A positions type that does not fit the stride is refused, never read past the positions.
  const auto mismatched = view_of(f64_record, SoaContext{24, st::kTagVec3F32});
  EXPECT_EQ(shown(mismatched.atom_at(0)), "Unsupported positions type tag 4");
  const auto unknown = view_of(f64_record, SoaContext{24, 9});
  EXPECT_EQ(shown(unknown.atom_at(0)), "Unsupported positions type tag 9");
}

TEST(SoaViewAccessorTest, SameSchemaAs) {
  auto forces = [](std::uint32_t n) {
    return view_of(
        RecordBuilder::f32_atoms(n).section(0, "forces", st::kTagVec3F32, Bytes(12 * n)).build());
  };
  auto scalar = [](std::uint32_t n, std::string_view key, double value) {
    return view_of(
        RecordBuilder::f32_atoms(n).section(2, key, st::kTagF64, le<double>({value})).build());
  };
  EXPECT_TRUE(*forces(3).same_schema_as(forces(3)));
  EXPECT_FALSE(*forces(3).same_schema_as(forces(4)));
  EXPECT_TRUE(*scalar(3, "e", 1).same_schema_as(scalar(4, "e", 2)));
  EXPECT_FALSE(*scalar(3, "e", 1).same_schema_as(scalar(3, "f", 1)));
  EXPECT_FALSE(*scalar(3, "e", 1).same_schema_as(forces(3)));

  const auto base = RecordBuilder::f32_atoms(1);
  const auto a = view_of(RecordBuilder(base).section(1, "k", st::kTagF64, Bytes(8)).build());
  EXPECT_FALSE(*a.same_schema_as(
      view_of(RecordBuilder(base).section(2, "k", st::kTagF64, Bytes(8)).build())));
  EXPECT_FALSE(*a.same_schema_as(
      view_of(RecordBuilder(base).section(1, "k", st::kTagI64, Bytes(8)).build())));
  EXPECT_FALSE(*a.same_schema_as(
      view_of(RecordBuilder(base).section(1, "k", st::kTagF64Array, Bytes(16)).build())));
  // Different precision of positions is a different schema even with equal sections.
  EXPECT_FALSE(*view_of(RecordBuilder::f32_atoms(0).build())
                    .same_schema_as(view_of(RecordBuilder::f32_atoms(0).build(), f64_context())));

  const Bytes bad_key = {0xC0, 0x80};
  const auto bad =
      view_of(RecordBuilder(base).raw_section(1, bad_key, st::kTagF64, Bytes(8)).build());
  EXPECT_EQ(shown(bad.same_schema_as(bad)), "Invalid UTF-8 in section key");
  // A difference found before the keys are compared wins over the bad key.
  EXPECT_FALSE(*bad.same_schema_as(forces(1)));
}

// ---------------------------------------------------------------- damaged records

// Random damage to a full record: every parse, accessor, decoder and schema either fails with
// an error or stays inside the record (the sanitizer build checks every read).
TEST(SoaDamageTest, DamagedRecordsFailOrDecodeWithinBounds) {
  const Bytes clean = encode_molecule(full_molecule());
  std::mt19937_64 rng(1212);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes record = clean;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      record[rng() % record.size()] = static_cast<std::uint8_t>(rng());
    }
    if (round % 4 == 0) record.resize(rng() % record.size());
    if (auto fast = parse_mol_fast_soa(record, 12)) {
      for (const SoaSectionRef& section : fast->sections) {
        (void)section_schema_from_ref(section, fast->n_atoms);
      }
    }
    auto view = SoaMoleculeView::from_bytes(record, f32_context());
    if (!view) continue;
    ++parsed;
    (void)view->same_schema_as(*view);
    (void)view->materialize();
    (void)view->database_schema();
    (void)view->pbc();
    (void)view->energy();
    for (std::size_t i = 0; i <= std::min<std::size_t>(view->n_atoms(), 4); ++i) {
      (void)view->atom_at(i);
    }
    for (const LazySection& section : view->custom_sections()) {
      (void)view->lazy_section_key(section);
      (void)decode_property_value(section.type_tag, view->section_payload(section));
    }
  }
  EXPECT_GT(parsed, 100);
}

// ---------------------------------------------------------------- views of database records

TEST(SoaDatabaseTest, ContextFollowsTheDatabaseAndMappedViewsOutliveIt) {
  corvelin::testing::TempDir dir;
  const std::string path = dir.file("views.db");
  const Molecule f64 = corvelin::testing::sample_molecule_f64(2, 4);
  {
    auto db = st::AtomDatabase::create_with_format(path, CompressionType::none());
    ASSERT_TRUE(db) << db.error().to_string();
    // A new database is format 2: single-precision positions without a lock.
    auto fresh = SoaContext::from_database(*db);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->positions_stride, 12u);
    EXPECT_EQ(fresh->positions_type, st::kTagVec3F32);
    ASSERT_TRUE(db->add_molecule(f64));
    ASSERT_TRUE(db->add_molecule(f64));
    ASSERT_TRUE(db->flush());
  }
  std::optional<SoaMoleculeView> view;
  {
    auto db = st::AtomDatabase::open_with_options(path, true, false);
    ASSERT_TRUE(db) << db.error().to_string();
    const auto context = SoaContext::from_database(*db);
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(context->positions_stride, 24u);
    EXPECT_EQ(context->positions_type, st::kTagVec3F64);
    auto shared = db->get_shared_mmap_bytes(1);
    ASSERT_TRUE(shared);
    auto parsed = SoaMoleculeView::from_storage(SoaBytes(std::move(*shared)),
                                                context->positions_stride, context->positions_type);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    view = std::move(*parsed);
    auto file_road = db->get_raw_bytes(std::vector<std::uint64_t>{0});
    ASSERT_TRUE(file_road);
    auto owned = SoaMoleculeView::from_bytes(std::move((*file_road)[0]), *context);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned->materialize(), f64);
    EXPECT_TRUE(*owned->same_schema_as(*view));
  }
  // The database handle is gone; the view still reads the map.
  EXPECT_TRUE(view->is_shared());
  EXPECT_EQ(*view->materialize(), f64);
  EXPECT_EQ(**view->atom_at(3), *f64.atom(3));
}

}  // namespace
}  // namespace corvelin::storage
