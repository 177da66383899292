// Throughput of the database's bulk paths: add_molecules and read_decompress_parallel for each
// codec, on 64-atom molecules with energy, forces and cell, next to a plain memcpy of the same
// record bytes (the physical limit of moving them once); and add_molecules of many three-atom
// molecules, where the per-molecule costs around the records dominate.
//
// Counters: molecules/s; bytes_per_second counts uncompressed record bytes; the read
// benchmark also gives the stored size as a fraction of the record bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include "corvelin/storage/database.hpp"
#include "corvelin/storage/soa.hpp"

namespace {

using corvelin::CompressionType;
using corvelin::Molecule;
using corvelin::storage::AtomDatabase;

constexpr std::size_t kAtoms = 64;
constexpr std::size_t kMolecules = 4096;

// Molecules of kAtoms atoms with single-precision positions and forces, energy and cell, with
// values of realistic entropy (positions on a smooth structure plus noise).
const std::vector<Molecule>& molecules() {
  static const std::vector<Molecule> all = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<Molecule> out;
    out.reserve(kMolecules);
    for (std::size_t m = 0; m < kMolecules; ++m) {
      std::vector<corvelin::Vec3F32> pos(kAtoms), forces(kAtoms);
      std::vector<std::uint8_t> z(kAtoms);
      for (std::size_t i = 0; i < kAtoms; ++i) {
        pos[i] = {float(i % 4) * 1.5f + noise(rng), float((i / 4) % 4) * 1.5f + noise(rng),
                  float(i / 16) * 1.5f + noise(rng)};
        forces[i] = {noise(rng), noise(rng), noise(rng)};
        z[i] = i % 3 == 0 ? 8 : 1;
      }
      Molecule mol = *Molecule::create(std::move(pos), std::move(z));
      mol.forces = corvelin::Vec3Data(std::move(forces));
      mol.energy = corvelin::FloatScalarData(-76.4 + double(noise(rng)));
      mol.cell = corvelin::Mat3Data(corvelin::Mat3F64{{{9.0, 0, 0}, {0, 9.0, 0}, {0, 0, 9.0}}});
      out.push_back(std::move(mol));
    }
    return out;
  }();
  return all;
}

std::uint64_t record_bytes() {
  static const std::uint64_t total = [] {
    std::uint64_t sum = 0;
    for (const Molecule& m : molecules()) {
      sum += corvelin::storage::serialize_molecule_soa(m, 2)->size();
    }
    return sum;
  }();
  return total;
}

CompressionType codec(std::int64_t i) {
  switch (i) {
    case 1:
      return CompressionType::lz4();
    case 2:
      return CompressionType::zstd(3);
    default:
      return CompressionType::none();
  }
}

std::string folder() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("corvelin-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

void set_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_bytes()));
  state.counters["molecules/s"] =
      benchmark::Counter(double(kMolecules), benchmark::Counter::kIsIterationInvariantRate);
}

// Appends all of `molecules` to a new database of the state's codec per iteration.
void add_all(benchmark::State& state, const std::vector<Molecule>& molecules, const char* name) {
  const CompressionType c = codec(state.range(0));
  const std::string path = folder() + "/" + name + "-" + std::string(c.name());
  std::vector<const Molecule*> refs;
  for (const Molecule& m : molecules) refs.push_back(&m);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = AtomDatabase::create_with_format(path, c);
    state.ResumeTiming();
    if (!db || !db->add_molecules(std::span<const Molecule* const>(refs))) {
      state.SkipWithError("add_molecules failed");
      break;
    }
  }
  state.counters["molecules/s"] =
      benchmark::Counter(double(molecules.size()), benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove(path);
}

void BM_AddMolecules(benchmark::State& state) {
  add_all(state, molecules(), "add");
  set_counters(state);
}

// One committed database per codec, made on first use.
const std::string& committed(CompressionType c) {
  static std::map<std::uint8_t, std::string> made;
  auto it = made.find(c.tag());
  if (it != made.end()) return it->second;
  const std::string path = folder() + "/read-" + std::string(c.name());
  auto db = AtomDatabase::create_with_format(path, c);
  if (!db || !db->add_molecules(std::span<const Molecule>(molecules())) || !db->flush()) {
    std::abort();
  }
  return made.emplace(c.tag(), path).first->second;
}

void BM_ReadDecompressParallel(benchmark::State& state) {
  const CompressionType c = codec(state.range(0));
  const bool mmap = state.range(1) != 0;
  auto db = AtomDatabase::open_with_options(committed(c), mmap, false);
  if (!db) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::uint64_t> indices(kMolecules);
  std::iota(indices.begin(), indices.end(), 0);
  for (auto _ : state) {
    auto out = db->read_decompress_parallel(indices);
    if (!out) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(out->records.data());
  }
  set_counters(state);
  std::uint64_t stored = 0;
  for (std::uint64_t i = 0; i < kMolecules; ++i) stored += db->entry(i)->compressed_size;
  state.counters["stored/record_bytes"] = double(stored) / double(record_bytes());
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(record_bytes());
  std::vector<std::uint8_t> src(n, 1), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_counters(state);
}

// kSmallMolecules water-like molecules: three atoms, energy and forces.
constexpr std::size_t kSmallMolecules = 100000;

const std::vector<Molecule>& small_molecules() {
  static const std::vector<Molecule> all = [] {
    std::mt19937_64 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<Molecule> out;
    out.reserve(kSmallMolecules);
    for (std::size_t m = 0; m < kSmallMolecules; ++m) {
      Molecule mol = *Molecule::create(
          {{noise(rng), noise(rng), noise(rng)}, {0.96f, 0, 0}, {-0.24f, 0.93f, 0}}, {8, 1, 1});
      mol.forces = corvelin::Vec3Data(std::vector<corvelin::Vec3F32>(3, {noise(rng), 0, 0}));
      mol.energy = corvelin::FloatScalarData(-76.4 + double(noise(rng)));
      out.push_back(std::move(mol));
    }
    return out;
  }();
  return all;
}

void BM_AddSmallMolecules(benchmark::State& state) {
  add_all(state, small_molecules(), "add-small");
}

BENCHMARK(BM_AddMolecules)
    ->ArgName("codec")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadDecompressParallel)
    ->ArgNames({"codec", "mmap"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AddSmallMolecules)
    ->ArgName("codec")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder());
  return 0;
}
