#!/usr/bin/env bash
# Installs what is missing, builds everything and starts Brushloom Studio.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_everything
build_backend
build_host -DBRUSHLOOM_TESTS=OFF -DBRUSHLOOM_BENCHMARKS=OFF

cd "$REPO_ROOT"  # the service is found under the working directory in a development run
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "note: no display found; starting under xvfb-run (a virtual screen you cannot see)."
  exec xvfb-run -a -s "-screen 0 1440x960x24" "$BUILD_DIR/brushloom-studio" "$@"
fi
exec "$BUILD_DIR/brushloom-studio" "$@"
