#!/usr/bin/env bash
# Installs every Debian 12 package the back end builds, runs and tests with. Idempotent.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  librestinio-dev libasio-dev libfmt-dev libhttp-parser-dev
  libcurl4-openssl-dev libbrotli-dev nlohmann-json3-dev libsimdjson-dev
  libsqlite3-dev libssl-dev libxml2-dev libpcre2-dev libicu-dev zlib1g-dev
  libavformat-dev libavcodec-dev libavutil-dev libavfilter-dev libswscale-dev libswresample-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl binutils
  chromium
)
# Node and npm for the real-player test; a Node installed another way (bringing its own npm) is kept.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The real-player test drives headless Chromium with playwright-core and plays through hls.js:
# both npm packages go, at fixed versions, into a cache folder the test reads
# (MORVANTA_PLAYER_TOOLS, default /var/cache/morvanta/player-test).
player_tools="${MORVANTA_PLAYER_TOOLS:-/var/cache/morvanta/player-test}"
player_packages="playwright-core@1.65.1 hls.js@1.7.4"
if [[ "$(cat "$player_tools/installed" 2>/dev/null)" != "$player_packages" ]]; then
  echo "installing into $player_tools: $player_packages"
  "${sudo_cmd[@]}" mkdir -p "$player_tools"
  # shellcheck disable=SC2086
  # Without them the real-player test is skipped with its reason; nothing else needs them.
  if "${sudo_cmd[@]}" npm install --prefix "$player_tools" --no-audit --no-fund --no-save $player_packages; then
    echo "$player_packages" | "${sudo_cmd[@]}" tee "$player_tools/installed" >/dev/null
  else
    echo "warning: could not install $player_packages; the real-player test will be skipped" >&2
  fi
fi
