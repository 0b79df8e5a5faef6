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
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
