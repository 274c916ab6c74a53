#!/usr/bin/env bash
# First thumbnails of twelve 12-megapixel PNGs through the host's thumbnail code and through
# libvips' own vipsthumbnail on the same files, in one run; prints both and the ratio
# (target <= 1.5), with the two-worker address path and GdkPixbuf alongside.
#   bench/thumbnails_vs_vipsthumbnail.sh [path/to/thumbnails_bench] [repetitions]
# The bench binary is built with the rest: cmake --build build --target thumbnails_bench
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../build/bench/thumbnails_bench}
repetitions=${2:-3}
command -v jq >/dev/null || { echo "jq is needed to read the results" >&2; exit 2; }
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail is needed (libvips-tools)" >&2; exit 2; }
[ -x "$bench" ] || { echo "no bench binary at $bench (build the thumbnails_bench target)" >&2; exit 2; }

out=$(mktemp)
log=$(mktemp)
trap 'rm -f "$out" "$log"' EXIT
"$bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>"$log" || { cat "$log" >&2; exit 1; }

median() {  # median wall time of one benchmark, in ms (the one run when there is one repetition)
  jq -r --arg name "$1" '[.benchmarks[] | select(.run_name | startswith($name + "/")) |
    select(.aggregate_name == "median" or .run_type == "iteration")] | last | .real_time' "$out"
}
ours=$(median BM_EnsureThumbnailSequential)
workers=$(median BM_AddressWorkersTwoThreads)
vips=$(median BM_Vipsthumbnail)
pixbuf=$(median BM_GdkPixbufAtScale)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
r=$(ratio "$ours" "$vips")
printf 'twelve 4000x3000 PNGs to 384 px, median of %s repetitions, wall time (load average %s)\n' \
  "$repetitions" "$(cut -d' ' -f1 /proc/loadavg)"
printf '%-52s %9.0f ms\n' "ensure_thumbnail, one after another" "$ours"
printf '%-52s %9.0f ms\n' "vipsthumbnail -s 384 (one process, same files)" "$vips"
printf '%-52s %9s    %s\n' "  ratio (target <= 1.5)" "$r" "$(awk -v r="$r" 'BEGIN { print (r <= 1.5 ? "ok" : "over target") }')"
printf '%-52s %9.0f ms\n' "address workers, two threads" "$workers"
printf '%-52s %9.0f ms\n' "GdkPixbuf load at scale + PNG" "$pixbuf"
