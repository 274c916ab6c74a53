# Shared by the build, run and test entry points. Sourced, not run.
set -euo pipefail
REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BRUSHLOOM_BUILD_DIR:-$REPO_ROOT/build}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

log() { printf '\n== %s\n' "$*"; }

# npm ci only when the lock changed since the last install: a fresh clone installs, a rerun is instant.
npm_install() {
  local dir="$1"
  [[ -f "$dir/package.json" ]] || return 0
  if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    log "installing npm packages in ${dir#$REPO_ROOT/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

install_everything() {
  log "system packages"
  bash "$REPO_ROOT/scripts/install-deps.sh"
  npm_install "$REPO_ROOT/web"
  npm_install "$REPO_ROOT/backend"
}

build_backend() {
  if [[ -f "$REPO_ROOT/backend/package.json" ]]; then
    log "building the local generation service"
    (cd "$REPO_ROOT/backend" && npm run --silent build)
  fi
}

build_host() {
  log "building the host (page embedded)"
  cmake -S "$REPO_ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}
