#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: host (under ASan/UBSan), page core,
# local generation service, end to end. Exits non-zero when any suite fails.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_everything
build_backend
build_host -DBRUSHLOOM_TESTS=ON -DBRUSHLOOM_BENCHMARKS=ON

passed=0
failed=0
failed_names=()
suite() {
  local name="$1"
  shift
  log "suite: $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_names+=("$name")
  fi
}

host_tests_sanitized() {
  local dir="$REPO_ROOT/build-sanitize"
  cmake -S "$REPO_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DBRUSHLOOM_SANITIZE=ON -DBRUSHLOOM_BENCHMARKS=OFF >/dev/null &&
    cmake --build "$dir" -j "$JOBS" --target all_host_tests &&
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j "$JOBS")
}

suite "host" host_tests_sanitized
# The page: its type check (page and test code), then every page test.
suite "page core" bash -c "cd '$REPO_ROOT/web' && npm run --silent typecheck && npx vitest run"
if [[ -f "$REPO_ROOT/backend/package.json" ]]; then
  suite "service" bash -c "cd '$REPO_ROOT/backend' && npm test --silent"
fi
suite "end to end" bash -c "cd '$REPO_ROOT' && node --test --test-concurrency=1 tests/e2e/"
# The Debian package: built, checked, installed, started, upgraded and removed (installing needs root).
if command -v dpkg-deb >/dev/null 2>&1; then
  suite "package" bash -c "cd '$REPO_ROOT' && BRUSHLOOM_BUILD_DIR='$BUILD_DIR' node --test tests/package/"
fi

log "summary"
((failed == 0)) || echo "failed suites: ${failed_names[*]}"
echo "suites: $passed passed, $failed failed"
((failed == 0))
