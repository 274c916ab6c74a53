#!/usr/bin/env bash
# Lays out the packaged local generation service in one self-contained folder:
#   <dest>/node          a copy of the Node.js runtime (the `node` on PATH, or $NODE)
#   <dest>/server.mjs    the built service (backend/dist/server.js)
#   <dest>/node_modules  the run-time files of the packages it loads (see copy-runtime-modules.mjs)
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

mkdir -p "$dest"
rm -rf "$dest/node" "$dest/server.mjs" "$dest/node_modules"
install -m 0755 "$node_bin" "$dest/node"
install -m 0644 dist/server.js "$dest/server.mjs"
# Run-time files of the packages the service loads, from the development install (no second
# compile of the native module).
"$node_bin" "$repo/scripts/copy-runtime-modules.mjs" dist/server.js node_modules "$dest/node_modules"
find "$dest/node_modules" -type d -exec chmod 0755 {} +
# Symbol tables and debug sections are a tenth of the runtime and nothing uses them; the dynamic
# symbols native modules link against stay. The native modules keep only what loading them needs.
strip --remove-section=.comment "$dest/node"
find "$dest/node_modules" -name '*.node' -type f -exec strip --strip-unneeded --remove-section=.comment {} +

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
