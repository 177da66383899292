#!/usr/bin/env bash
# Line coverage of the decoders each fuzz target drives, over the corpora a fuzz run grew.
# The build folder must be configured like the fuzz build plus coverage instrumentation:
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-cov -G Ninja -DCORVELIN_FUZZ=ON \
#     -DCORVELIN_PYTHON=OFF -DCORVELIN_BENCH=OFF \
#     -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
#     -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate"
#   cmake --build build-cov --target fuzz
# usage: fuzz/coverage.sh <coverage build folder> <folder holding one corpus folder per target>
set -euo pipefail

build=$(cd "$1" && pwd)
corpora=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)/corvelin/src
out=$build/fuzz/coverage
mkdir -p "$out"

# Each target; the sources of the decoders it drives; a pattern over the symbol names of the
# decoder functions among the other code of those files.
table='
schema_blob_fuzz;storage/schema.cpp;decode_schema_lock
index_blob_fuzz;storage/index.cpp;decode_index
header_fuzz;storage/header.cpp;decode_header_slot|choose_header_slot|read_best_header|adler
record_schema_fuzz;storage/schema.cpp storage/soa.cpp storage/dtypes.cpp;record_schema|derive_section_entry|schema_entry|SoaSectionWalker|tensor_shape
decompress_fuzz;compression.cpp;decompress|zstd_frames|zstd_stream|zstd_one_shot|dctx
record_view_fuzz;storage/record_view.cpp storage/record_view_decode.cpp storage/record_view_schema.cpp storage/soa.cpp storage/dtypes.cpp;SoaMoleculeView|SoaContext|SoaBytes|decode|schema_section|parse_mol_fast_soa|SoaSectionWalker|tensor_shape
database_fuzz;storage/database.cpp storage/database_read.cpp storage/header.cpp storage/index.cpp;open_guarded|map_range|read_stored|record_file|get_raw_bytes|read_decompress_parallel|decompress_entries|get_compressed_slice|get_shared_mmap_bytes|lookup|record_from_stored|decode_header_slot|choose_header_slot|read_best_header|decode_index|IndexStorage3get
pickle_payload_fuzz;pickle.cpp;Decoder|decode_pickle_payload|utf8
flat_retrieval_fuzz;storage/flat_batch.cpp storage/flat_batch_schema.cpp;.
'

while IFS=';' read -r target sources pattern; do
  [[ -n $target ]] || continue
  files=()
  for f in $sources; do [[ -f $src/$f ]] && files+=("$src/$f"); done
  LLVM_PROFILE_FILE="$out/$target.profraw" "$build/fuzz/$target" -runs=0 \
    "$corpora/$target" >"$out/$target.log" 2>&1
  llvm-profdata-16 merge -sparse "$out/$target.profraw" -o "$out/$target.profdata"
  llvm-cov-16 report -show-functions "$build/fuzz/$target" \
    -instr-profile="$out/$target.profdata" "${files[@]}" >"$out/$target.functions.txt"
  # Columns from the end: ... Lines, missed lines, cover, branches, missed branches, cover.
  awk -v target="$target" -v pattern="$pattern" '
    $1 ~ pattern && $1 !~ /^(File|Name|TOTAL|-)/ { lines += $(NF-5); missed += $(NF-4) }
    END { printf "%s: %d of %d decoder lines covered (%.1f%%)\n", target, lines - missed, lines,
          lines ? 100 * (lines - missed) / lines : 0 }' "$out/$target.functions.txt"
done <<<"$table"
