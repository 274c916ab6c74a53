#!/usr/bin/env bash
# Installs every system package the build, the app and the test suites need.
# Idempotent: only missing packages are fetched. Works as root or through sudo.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates python3
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libsqlite3-dev sqlite3 nlohmann-json3-dev libbrotli-dev libssl-dev libvips-dev libvips-tools libdeflate-dev
  libexiv2-dev libzip-dev zip unzip libimage-exiftool-perl
  googletest libgtest-dev libbenchmark-dev
  nodejs npm
  xvfb xauth x11-utils xdotool xclip imagemagick fonts-noto-cjk
  chromium
  dpkg-dev file librsvg2-bin desktop-file-utils appstream lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node 20 may come from outside Debian (nodesource, nvm); only install Debian's when no node is usable.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page build (Vite 8) and the service need Node.js 20.19 or newer; Debian 12's own nodejs is 18.
node_version=$(node --version 2>/dev/null | sed 's/^v//')
IFS=. read -r node_major node_minor _ <<<"${node_version:-0.0.0}"
if ((node_major < 20 || (node_major == 20 && node_minor < 19))); then
  echo "error: Node.js ${node_version:-none} found; Brushloom Studio needs Node.js 20.19 or newer on PATH." >&2
  exit 1
fi
