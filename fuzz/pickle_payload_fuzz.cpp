// Fuzz target for the pickle payload decoder: any input either fails to decode or decodes to a
// molecule whose payload decodes again to the same molecule, bit for bit. Reads outside the
// input are caught by the sanitizers the fuzz build links.
//
// Built with libFuzzer (clang, -fsanitize=fuzzer,address,undefined) against the corvelin library.
//
// Seed payloads: the same file built without libFuzzer and with -DCORVELIN_FUZZ_SEED_MAIN is a
// small program that writes a few valid payloads into the folder named by its argument:
//   clang++ -std=c++23 -DCORVELIN_FUZZ_SEED_MAIN -Icorvelin/include \
//       fuzz/pickle_payload_fuzz.cpp build/corvelin/libcorvelin.a -o pickle_seeds
//   ./pickle_seeds fuzz/corpus/pickle_payload
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvelin/pickle.hpp"

namespace {

using corvelin::Bytes;
using corvelin::Molecule;
using corvelin::PropertyMap;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The payload of `m` with the entries of both maps in key order, each written as a one-entry
// molecule: equal exactly when the molecules are equal bit for bit (NaN values included),
// whatever the maps' iteration order.
Bytes canonical(const Molecule& m) {
  Molecule head = m;
  head.atom_properties.clear();
  head.properties.clear();
  Bytes out = corvelin::encode_pickle_payload(head);
  for (const PropertyMap* map : {&m.atom_properties, &m.properties}) {
    std::vector<const PropertyMap::value_type*> entries;
    for (const auto& entry : *map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out.push_back(0xFF);  // separates the two maps
    for (const auto* entry : entries) {
      Molecule one;
      one.properties.emplace(entry->first, entry->second);
      append(out, corvelin::encode_pickle_payload(one));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = corvelin::decode_pickle_payload(corvelin::ByteSpan(data, size));
  if (!decoded) return 0;
  const Bytes payload = corvelin::encode_pickle_payload(*decoded);
  if (payload.size() != corvelin::pickle_payload_len(*decoded)) std::abort();
  auto again = corvelin::decode_pickle_payload(payload);
  if (!again || canonical(*again) != canonical(*decoded)) std::abort();
  return 0;
}

#ifdef CORVELIN_FUZZ_SEED_MAIN
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace corvelin;
  std::vector<Molecule> seeds(3);
  seeds[1] = *Molecule::create({{1, 2, 3}, {4, 5, 6}}, {6, 8});
  seeds[1].name = "seed";
  seeds[1].energy = FloatScalarData(-1.5f);
  seeds[1].pbc = std::array<bool, 3>{true, false, true};
  seeds[1].atom_properties["spin"] = std::vector<double>{0.5, -0.5};
  seeds[1].properties["label"] = std::string("water");
  seeds[2] = *Molecule::create_f64({{0.1, 0.2, 0.3}}, {1});
  seeds[2].forces = std::vector<Vec3F64>{{1, 2, 3}};
  seeds[2].charges = FloatArrayData(std::vector<float>{0.25f});
  seeds[2].velocities = std::vector<Vec3F32>{{0, 0, 1}};
  seeds[2].cell = Mat3Data(Mat3F64{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}});
  seeds[2].stress = Mat3Data(Mat3F32{});
  seeds[2].properties["t"] = TensorData(TensorValues<std::int64_t>{{2, 2}, {1, 2, 3, 4}});
  seeds[2].properties["n"] = PropertyValue();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const Bytes payload = encode_pickle_payload(seeds[i]);
    std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(i), std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.data()),
              static_cast<std::streamsize>(payload.size()));
    if (!out) return 1;
  }
  return 0;
}
#endif
