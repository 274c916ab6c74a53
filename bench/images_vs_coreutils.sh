#!/usr/bin/env bash
# Stores and reads a 24 MiB image with the host's image store and does the same work with
# coreutils, in one run, and prints the time ratios (target: both <= 1.0).
#   bench/images_vs_coreutils.sh [path/to/images_bench] [repetitions]
# The bench binary is built with the rest: cmake --build build --target images_bench
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../build/bench/images_bench}
repetitions=${2:-5}
command -v jq >/dev/null || { echo "jq is needed to read the results" >&2; exit 2; }
[ -x "$bench" ] || { echo "no bench binary at $bench (build the images_bench target)" >&2; exit 2; }

out=$(mktemp)
log=$(mktemp)
trap 'rm -f "$out" "$log"' EXIT
"$bench" \
  --benchmark_filter='BM_(StoreImageFromDataUrl|CoreutilsDecodeThenSha256|ReadImageDataUrl|CoreutilsBase64Encode|StoreThroughCommandTable|ReadThroughCommandTable)' \
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>"$log" || { cat "$log" >&2; exit 1; }

median() {  # median wall time of one benchmark, in ms
  jq -r --arg name "$1" '.benchmarks[] | select(.run_name | startswith($name + "/")) |
    select(.aggregate_name == "median") | .real_time' "$out"
}
store=$(median BM_StoreImageFromDataUrl)
coreutils_store=$(median BM_CoreutilsDecodeThenSha256)
read_url=$(median BM_ReadImageDataUrl)
coreutils_read=$(median BM_CoreutilsBase64Encode)
store_table=$(median BM_StoreThroughCommandTable)
read_table=$(median BM_ReadThroughCommandTable)

verdict() { awk -v r="$1" 'BEGIN { print (r <= 1.0 ? "ok" : "over target") }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
r1=$(ratio "$store" "$coreutils_store")
r2=$(ratio "$read_url" "$coreutils_read")
printf 'median of %s repetitions, 24 MiB image, wall time\n' "$repetitions"
printf '%-58s %9.1f ms\n' "store_image_from_data_url (decode, hash, write, upsert)" "$store"
printf '%-58s %9.1f ms\n' "base64 -d payload > file; sha256sum file" "$coreutils_store"
printf '%-58s %9s    %s\n' "  ratio (target <= 1.0)" "$r1" "$(verdict "$r1")"
printf '%-58s %9.1f ms\n' "read_image_data_url" "$read_url"
printf '%-58s %9.1f ms\n' "base64 -w0 file > /dev/null" "$coreutils_read"
printf '%-58s %9s    %s\n' "  ratio (target <= 1.0)" "$r2" "$(verdict "$r2")"
printf '%-58s %9.1f ms\n' "store through the command table (JSON arguments parsed)" "$store_table"
printf '%-58s %9.1f ms\n' "read through the command table (JSON answer)" "$read_table"
