// The pickle payload: golden bytes, lossless round trips of every field and variant, the exact
// failure texts, and decoding of truncated, damaged and hostile input. The sanitizer build runs
// this with bounds checking, so a read outside the input fails the test even where no assertion
// looks.
#include "corvelin/pickle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "support/byte_fixtures.hpp"

// Every allocation of this binary goes through these, so a test can see the largest block the
// decoder asks for.
namespace {
std::atomic<bool> g_track_allocations{false};
std::atomic<std::size_t> g_largest_allocation{0};

void* allocate(std::size_t n) noexcept {
  if (g_track_allocations.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
    }
  }
  return std::malloc(n == 0 ? 1 : n);
}

// Out of line, so that the compiler does not pair the free with an inlined operator new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }

namespace corvelin {
namespace {

using test::cat;
using test::le;

// A molecule that uses every field, every precision choice given, and every property variant.
Molecule rich_molecule(bool f64) {
  Molecule m;
  m.name = "caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\xA7\xAA";
  if (f64) {
    m.positions = std::vector<Vec3F64>{{0.1, 0.2, 0.3}, {-1, 2.5, 1e-300}, {4, 5, 6}};
    m.forces = std::vector<Vec3F64>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    m.energy = FloatScalarData(-12.5f);
    m.charges = FloatArrayData(std::vector<double>{0.5, -0.25, 0});
    m.velocities = std::vector<Vec3F32>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    m.cell = Mat3Data(Mat3F32{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}});
    m.stress = Mat3Data(Mat3F64{{{0.1, 0, 0}, {0, 0.2, 0}, {0, 0, 0.3}}});
  } else {
    m.positions = std::vector<Vec3F32>{{0.1f, 0.2f, 0.3f}, {-1, 2.5f, 3}, {4, 5, 6}};
    m.forces = std::vector<Vec3F32>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    m.energy = FloatScalarData(-1.0e10);
    m.charges = FloatArrayData(std::vector<float>{0.5f, -0.25f, 0});
    m.velocities = std::vector<Vec3F64>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    m.cell = Mat3Data(Mat3F64{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
    m.stress = Mat3Data(Mat3F32{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}});
  }
  m.atomic_numbers = {1, 6, 255};
  m.pbc = std::array<bool, 3>{true, false, true};
  m.atom_properties["spin"] = std::vector<double>{1, -1, 0.5};
  m.atom_properties["dipole"] = std::vector<Vec3F32>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  m.atom_properties["tag"] = std::vector<std::int64_t>{-1, 0, 1LL << 40};
  m.atom_properties["f32"] = std::vector<float>{1.5f, 2.5f, 3.5f};
  m.atom_properties["d64"] = std::vector<Vec3F64>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  m.atom_properties["i32"] = std::vector<std::int32_t>{-7, 0, 7};
  m.atom_properties["grid"] = TensorData(TensorValues<float>{{3, 2}, {1, 2, 3, 4, 5, 6}});
  m.properties["none"] = PropertyValue();
  m.properties["temperature"] = 300.5;
  m.properties["step"] = std::int64_t{-42};
  m.properties["label \xE2\x9C\x93"] = std::string("water \xF0\x9F\x92\xA7");
  m.properties["empty"] = std::string();
  m.properties["scalar"] = TensorData(TensorValues<double>{{}, {2.5}});
  m.properties["hollow"] = TensorData(TensorValues<std::int32_t>{{2, 0}, {}});
  m.properties["matrix"] = TensorData(TensorValues<std::int64_t>{{2, 2}, {1, -2, 3, -4}});
  return m;
}

const Bytes kEmpty44(44, 0);

// The empty molecule's payload up to the field at `offset`: 0 name, 1 positions, 13 atomic
// numbers, 21 forces, 22 energy, 23 charges, 24 velocities, 25 cell, 26 pbc, 27 stress,
// 28 atom_properties, 36 properties.
Bytes until(std::size_t offset) { return Bytes(kEmpty44.begin(), kEmpty44.begin() + offset); }

// An empty molecule whose atom_properties holds one entry of the given bytes.
Bytes with_atom_entry(const Bytes& entry) {
  return cat({until(28), le<std::uint64_t>(1), entry, le<std::uint64_t>(0)});
}

Bytes key(std::string_view k) { return cat({le<std::uint64_t>(k.size()), test::text(k)}); }

std::string failure(ByteSpan payload) {
  auto decoded = decode_pickle_payload(payload);
  return decoded ? "<decoded>" : decoded.error().to_string();
}

TEST(PickleTest, EmptyMoleculeIs44ZeroBytes) {
  const Molecule empty;
  EXPECT_EQ(encode_pickle_payload(empty), kEmpty44);
  auto decoded = decode_pickle_payload(kEmpty44);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, empty);
}

TEST(PickleTest, OneAtomIs57Bytes) {
  auto one = Molecule::create({{1, 2, 3}}, {6});
  ASSERT_TRUE(one);
  const Bytes expected =
      cat({le<std::uint8_t>(0), le<std::uint32_t>(0), le<std::uint64_t>(1), le(1.0f, 2.0f, 3.0f),
           le<std::uint64_t>(1), le<std::uint8_t>(6), Bytes(7, 0), Bytes(16, 0)});
  ASSERT_EQ(expected.size(), 57u);
  EXPECT_EQ(test::hex(encode_pickle_payload(*one)), test::hex(expected));
  auto decoded = decode_pickle_payload(expected);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->positions.index(), 0u);  // Vec3Data::F32
  EXPECT_EQ(*decoded, *one);
}

TEST(PickleTest, RoundTripKeepsEveryFieldPrecisionAndVariant) {
  Molecule mixed = *Molecule::create_f64({{1, 2, 3}, {4, 5, 6}}, {8, 1});
  mixed.energy = FloatScalarData(-3.25f);
  mixed.properties["t"] = TensorData(TensorValues<std::int64_t>{{2, 2}, {1, 2, 3, 4}});
  for (const Molecule& m : {rich_molecule(false), rich_molecule(true), mixed, Molecule{}}) {
    const Bytes payload = encode_pickle_payload(m);
    auto decoded = decode_pickle_payload(payload);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, m);  // variant indices are part of the comparison
    // Bytes after the molecule are ignored.
    auto padded = decode_pickle_payload(cat({payload, test::text("trailing bytes")}));
    ASSERT_TRUE(padded) << padded.error().to_string();
    EXPECT_EQ(*padded, m);
  }
}

TEST(PickleTest, EncodingAllocatesOnceAtTheExactLength) {
  const Molecule m = rich_molecule(true);
  const std::size_t len = pickle_payload_len(m);
  const Bytes payload = encode_pickle_payload(m);
  EXPECT_EQ(payload.size(), len);
  EXPECT_EQ(payload.capacity(), len);
  Bytes into(len, 0xAA);
  write_pickle_payload(m, into);
  EXPECT_EQ(into, payload);
}

TEST(PickleTest, LaterMapEntryReplacesEarlier) {
  const Bytes payload =
      cat({until(36), le<std::uint64_t>(3), key("a"), le<std::uint32_t>(1), le(1.0), key("b"),
           le<std::uint32_t>(0), key("a"), le<std::uint32_t>(2), le<std::int64_t>(7)});
  auto decoded = decode_pickle_payload(payload);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->properties.size(), 2u);
  EXPECT_EQ(decoded->properties.at("a"), PropertyValue(std::int64_t{7}));
  EXPECT_EQ(decoded->properties.at("b"), PropertyValue());
}

TEST(PickleTest, FailureTexts) {
  const std::string eof = "io error: unexpected end of file";
  const std::string not_utf8 = "string is not valid utf8: ";
  const auto variant = [](std::uint64_t index, int n) {
    return "invalid value: integer `" + std::to_string(index) +
           "`, expected variant index 0 <= i < " + std::to_string(n);
  };
  const auto name = [](Bytes bytes) {
    return cat({le<std::uint8_t>(1), le<std::uint64_t>(bytes.size()), bytes});
  };
  const struct {
    const char* what;
    Bytes payload;
    std::string text;
  } cases[] = {
      {"empty input", {}, eof},
      {"cut inside the positions count", until(9), eof},
      {"cut before the last map", until(36), eof},
      {"positions count 2^40 holding 12 bytes",
       cat({until(5), le<std::uint64_t>(1ULL << 40), Bytes(12, 0)}), eof},
      {"one atom position but no atomic-number bytes",
       cat({until(5), le<std::uint64_t>(1), Bytes(12, 0), le<std::uint64_t>(1)}), eof},
      {"name bytes cut short", cat({le<std::uint8_t>(1), le<std::uint64_t>(5), test::text("ab")}),
       "io error: "},
      {"name length 2^63", cat({le<std::uint8_t>(1), le<std::uint64_t>(1ULL << 63)}), "io error: "},
      {"name with a bad lead byte", name({0x61, 0xC3, 0x28}),
       not_utf8 + "invalid utf-8 sequence of 1 bytes from index 1"},
      {"name with a surrogate", name({0xED, 0xA0, 0x80}),
       not_utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"name with a broken third byte", name({0xE2, 0x82, 0x41}),
       not_utf8 + "invalid utf-8 sequence of 2 bytes from index 0"},
      {"name with a broken fourth byte", name({0x61, 0x62, 0xF0, 0x9F, 0x98, 0x41}),
       not_utf8 + "invalid utf-8 sequence of 3 bytes from index 2"},
      {"name ending inside a sequence", name({0x61, 0xE2, 0x82}),
       not_utf8 + "incomplete utf-8 byte sequence from index 1"},
      {"name marker 2", le<std::uint8_t>(2), "tag for enum is not valid, found 2"},
      {"marker 5 before forces", cat({until(21), le<std::uint8_t>(5)}),
       "tag for enum is not valid, found 5"},
      {"marker 255 before stress", cat({until(27), le<std::uint8_t>(255)}),
       "tag for enum is not valid, found 255"},
      {"pbc flag 2", cat({until(26), Bytes{1, 1, 2, 0}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"pbc cut after two flags", cat({until(26), Bytes{1, 0, 1}}), eof},
      {"positions variant 2", cat({until(1), le<std::uint32_t>(2)}), variant(2, 2)},
      {"forces variant 7", cat({until(21), le<std::uint8_t>(1), le<std::uint32_t>(7)}),
       variant(7, 2)},
      {"energy variant 2", cat({until(22), le<std::uint8_t>(1), le<std::uint32_t>(2)}),
       variant(2, 2)},
      {"charges variant 3", cat({until(23), le<std::uint8_t>(1), le<std::uint32_t>(3)}),
       variant(3, 2)},
      {"cell variant 4294967295",
       cat({until(25), le<std::uint8_t>(1), le<std::uint32_t>(4294967295u)}),
       variant(4294967295u, 2)},
      {"cell cut inside the matrix",
       cat({until(25), le<std::uint8_t>(1), le<std::uint32_t>(1), Bytes(71, 0)}), eof},
      {"property variant 11", with_atom_entry(cat({key("k"), le<std::uint32_t>(11)})),
       variant(11, 11)},
      {"tensor variant 4",
       with_atom_entry(cat({key("k"), le(std::uint32_t{10}, std::uint32_t{4})})), variant(4, 4)},
      {"tensor shape count 2^61",
       with_atom_entry(
           cat({key("k"), le(std::uint32_t{10}, std::uint32_t{0}), le<std::uint64_t>(1ULL << 61)})),
       eof},
      {"property key not UTF-8", with_atom_entry(cat({le<std::uint64_t>(1), Bytes{0xFF}})),
       not_utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"string value cut short",
       with_atom_entry(cat({key("k"), le<std::uint32_t>(3), le<std::uint64_t>(100)})),
       "io error: "},
      {"map count 2^62 with no entries", cat({until(28), le<std::uint64_t>(1ULL << 62)}), eof},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.payload), c.text) << c.what;
}

// Hostile counts: whatever a count announces, the decoder allocates no more than the input
// could hold, and a map reserves at most 1 MiB ahead of its entries.
TEST(PickleTest, HostileCountsAllocateNothingLarge) {
  const Bytes payloads[] = {
      cat({until(5), le<std::uint64_t>(1ULL << 40), Bytes(12, 0)}),
      cat({until(13), le<std::uint64_t>(~0ULL), Bytes(64, 0)}),
      cat({le<std::uint8_t>(1), le<std::uint64_t>(1ULL << 40), test::text("abc")}),
      cat({until(23), le<std::uint8_t>(1), le<std::uint32_t>(1), le<std::uint64_t>(1ULL << 59)}),
      with_atom_entry(cat({key("k"), le<std::uint32_t>(8), le<std::uint64_t>(1ULL << 50)})),
      with_atom_entry(cat({key("k"), le(std::uint32_t{10}, std::uint32_t{1}), le<std::uint64_t>(1),
                           le<std::uint64_t>(1ULL << 33), le<std::uint64_t>(1ULL << 33)})),
      cat({until(28), le<std::uint64_t>(1ULL << 62), key("a"), le<std::uint32_t>(0)}),
      cat({until(36), le<std::uint64_t>(~0ULL)}),
  };
  for (const Bytes& payload : payloads) {
    g_largest_allocation = 0;
    g_track_allocations = true;
    const std::string text = failure(payload);
    g_track_allocations = false;
    EXPECT_EQ(text.rfind("io error: ", 0), 0u) << text;
    EXPECT_LE(g_largest_allocation.load(), kPickleReserveBytes) << test::hex(payload);
  }
}

TEST(PickleTest, EveryTruncationFailsAtTheEndOfInput) {
  const Bytes payload = encode_pickle_payload(rich_molecule(true));
  for (std::size_t len = 0; len < payload.size(); ++len) {
    const std::string text = failure(ByteSpan(payload).first(len));
    ASSERT_EQ(text.rfind("io error: ", 0), 0u) << "cut at " << len << ": " << text;
  }
}

// Random damage: every outcome is a known failure text or a molecule that re-encodes and decodes
// to an equal molecule.
TEST(PickleTest, RandomDamageIsRefusedOrDecodedConsistently) {
  const std::string prefixes[] = {
      "io error: ", "string is not valid utf8: ", "tag for enum is not valid, found ",
      "invalid u8 while decoding bool, expected 0 or 1, found ", "invalid value: integer `"};
  std::mt19937_64 rng(20240613);
  int decoded_count = 0;
  for (bool f64 : {false, true}) {
    const Bytes original = encode_pickle_payload(rich_molecule(f64));
    for (int round = 0; round < 6000; ++round) {
      Bytes damaged = original;
      const int hits = 1 + static_cast<int>(rng() % 4);
      for (int h = 0; h < hits; ++h) {
        const std::size_t at = rng() % damaged.size();
        // Small values hit markers, variant indices and counts; any byte hits everything else.
        damaged[at] = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 12 : rng());
      }
      if (rng() % 4 == 0) damaged.resize(rng() % damaged.size());
      auto decoded = decode_pickle_payload(damaged);
      if (!decoded) {
        const std::string& text = decoded.error().to_string();
        bool known = false;
        for (const std::string& p : prefixes) known = known || text.rfind(p, 0) == 0;
        ASSERT_TRUE(known) << text;
        continue;
      }
      ++decoded_count;
      const Bytes again = encode_pickle_payload(*decoded);
      auto redecoded = decode_pickle_payload(again);
      ASSERT_TRUE(redecoded) << redecoded.error().to_string();
      ASSERT_EQ(pickle_payload_len(*redecoded), again.size());
      if (*decoded == *decoded) {  // a NaN made by the damage compares unequal to itself
        ASSERT_EQ(*redecoded, *decoded);
      }
    }
  }
  EXPECT_GT(decoded_count, 0);
}

TEST(PickleTest, RandomBytesNeverDecodeOutOfBounds) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 4000; ++round) {
    Bytes input(rng() % 96);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    auto decoded = decode_pickle_payload(input);
    if (decoded) {
      EXPECT_TRUE(decode_pickle_payload(encode_pickle_payload(*decoded)));
    }
  }
}

}  // namespace
}  // namespace corvelin
