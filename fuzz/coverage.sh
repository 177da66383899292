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

# The sources of the decoders each target drives, and (a pattern over the functions' symbol
# names) the decoder functions among the other code of those files.
declare -A sources=(
  [schema_blob_fuzz]="storage/schema.cpp"
  [index_blob_fuzz]="storage/index.cpp"
  [header_fuzz]="storage/header.cpp"
  [record_schema_fuzz]="storage/schema.cpp storage/soa.cpp storage/dtypes.cpp"
  [decompress_fuzz]="compression.cpp"
  [record_view_fuzz]="storage/record_view.cpp storage/record_view_decode.cpp storage/record_view_schema.cpp storage/soa.cpp storage/dtypes.cpp"
  [database_fuzz]="storage/database.cpp storage/database_read.cpp storage/header.cpp storage/index.cpp"
  [pickle_payload_fuzz]="pickle.cpp"
)
declare -A decoders=(
  [schema_blob_fuzz]="decode_schema_lock"
  [index_blob_fuzz]="decode_index"
  [header_fuzz]="decode_header_slot|choose_header_slot|read_best_header|adler"
  [record_schema_fuzz]="record_schema|derive_section_entry|schema_entry|SoaSectionWalker|tensor_shape"
  [decompress_fuzz]="decompress|zstd_frames|zstd_stream|zstd_one_shot|dctx"
  [record_view_fuzz]="SoaMoleculeView|SoaContext|SoaBytes|decode|schema_section|parse_mol_fast_soa|SoaSectionWalker|tensor_shape"
  [database_fuzz]="open_guarded|map_range|read_stored|record_file|get_raw_bytes|read_decompress_parallel|decompress_entries|get_compressed_slice|get_shared_mmap_bytes|lookup_all|record_from_stored|decode_header_slot|choose_header_slot|read_best_header|decode_index|IndexStorage6lookup|IndexStorage3get"
  [pickle_payload_fuzz]="Decoder|decode_pickle_payload|utf8"
)

for target in schema_blob_fuzz index_blob_fuzz header_fuzz record_schema_fuzz decompress_fuzz \
  record_view_fuzz database_fuzz pickle_payload_fuzz; do
  files=()
  for f in ${sources[$target]}; do [[ -f $src/$f ]] && files+=("$src/$f"); done
  LLVM_PROFILE_FILE="$out/$target.profraw" "$build/fuzz/$target" -runs=0 \
    "$corpora/$target" >"$out/$target.log" 2>&1
  llvm-profdata-16 merge -sparse "$out/$target.profraw" -o "$out/$target.profdata"
  llvm-cov-16 report -show-functions "$build/fuzz/$target" \
    -instr-profile="$out/$target.profdata" "${files[@]}" >"$out/$target.functions.txt"
  # Columns from the end: ... Lines, missed lines, cover, branches, missed branches, cover.
  awk -v target="$target" -v pattern="${decoders[$target]}" '
    $1 ~ pattern && $1 !~ /^(File|Name|TOTAL|-)/ { lines += $(NF-5); missed += $(NF-4) }
    END { printf "%s: %d of %d decoder lines covered (%.1f%%)\n", target, lines - missed, lines,
          lines ? 100 * (lines - missed) / lines : 0 }' "$out/$target.functions.txt"
done
