#!/usr/bin/env bash
# Lays out the packaged local generation service in one self-contained folder:
#   <dest>/node          a copy of the Node.js runtime (the `node` on PATH, or $NODE)
#   <dest>/server.mjs    the built service (backend/dist/server.js)
#   <dest>/node_modules  its runtime dependencies only
# so that `cd <dest> && ./node --no-warnings=ExperimentalWarning server.mjs` runs the service, as the
# host's runtime lookup expects in its resource folder.
#
# Usage: scripts/package-backend.sh [destination]   (default: resources/backend in the repository)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
backend="$repo/backend"
dest="${1:-$repo/resources/backend}"
node_bin="$(readlink -f "${NODE:-$(command -v node)}")"
[[ -x "$node_bin" ]] || { echo "package-backend: no node runtime found" >&2; exit 1; }

cd "$backend"
# The development install is reused: better-sqlite3 is compiled once, by `npm ci`, for this node.
if [[ ! -d node_modules/better-sqlite3 || ! -d node_modules/esbuild ]]; then
  npm ci --no-audit --no-fund
fi
npm run --silent build

stage="$(mktemp -d)"
smoke_pid=""
cleanup() {
  [[ -n "$smoke_pid" ]] && kill "$smoke_pid" 2>/dev/null || true
  rm -rf "$stage"
}
trap cleanup EXIT

# Runtime dependencies only: a copy of the development tree pruned of devDependencies (no second
# compile), then without better-sqlite3's build leftovers (sources, objects, test extension).
mkdir -p "$stage/app"
cp package.json package-lock.json "$stage/app/"
cp -a node_modules "$stage/app/node_modules"
(cd "$stage/app" && npm prune --omit=dev --no-audit --no-fund --ignore-scripts >/dev/null)
bsq="$stage/app/node_modules/better-sqlite3"
rm -rf "$bsq/deps" "$bsq/src" "$bsq/build/Release/obj" "$bsq/build/Release/obj.target" "$bsq/build/Release/.deps" \
  "$bsq/build/Release/test_extension.node" "$bsq/build/Release/sqlite3.a" "$bsq/build/deps" "$bsq/build/Makefile" \
  "$bsq/build/"*.mk "$bsq/build/"*.Makefile "$bsq/build/config.gypi"
find "$stage/app/node_modules" -name '*.md' -delete
find "$stage/app/node_modules" -xtype l -delete          # links to pruned packages (.bin/esbuild)
find "$stage/app/node_modules" -mindepth 1 -type d -empty -delete

mkdir -p "$dest"
rm -rf "$dest/node" "$dest/server.mjs" "$dest/node_modules"
install -m 0755 "$node_bin" "$dest/node"
# Symbol tables and debug sections are a tenth of the runtime and nothing uses them; the dynamic
# symbols native modules link against stay.
if command -v strip >/dev/null 2>&1; then strip "$dest/node"; fi
install -m 0644 dist/server.js "$dest/server.mjs"
mv "$stage/app/node_modules" "$dest/node_modules"

# Smoke test: the packaged folder starts on its own and answers.
smoke_token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
(
  cd "$dest"
  exec env HOST=127.0.0.1 PORT=0 BLS_BACKEND_DB="$stage/smoke.sqlite" BLS_PARENT_WATCH=0 BLS_SERVICE_TOKEN="$smoke_token" \
    ./node --no-warnings=ExperimentalWarning server.mjs >"$stage/smoke.out" 2>"$stage/smoke.err" </dev/null
) &
smoke_pid=$!
url=""
for _ in $(seq 1 80); do
  url="$(sed -n 's/^BLS_BACKEND_URL=//p' "$stage/smoke.out" 2>/dev/null | head -n 1)"
  [[ -n "$url" ]] && break
  sleep 0.1
done
if [[ -z "$url" ]]; then
  echo "package-backend: the packaged service did not announce its address" >&2
  cat "$stage/smoke.err" >&2
  exit 1
fi
SMOKE_TOKEN="$smoke_token" "$dest/node" -e 'fetch(process.argv[1] + "/api/provider-profiles", { headers: { "x-brushloom-token": process.env.SMOKE_TOKEN } }).then(async (r) => {
  if (r.status !== 200) throw new Error("HTTP " + r.status);
  await r.json();
}).catch((e) => { console.error("package-backend: smoke request failed:", e.message); process.exit(1); })' "$url"
kill "$smoke_pid" && wait "$smoke_pid" 2>/dev/null || true
smoke_pid=""

echo "package-backend: $dest ($(du -sh "$dest" | cut -f1)): node $("$dest/node" --version), server.mjs, node_modules ($(ls "$dest/node_modules" | wc -l) entries)"
