#!/usr/bin/env bash
# Installs what is needed, builds the release binary and starts the server.
# Arguments are passed to the server (for example: scripts/run.sh --port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANTA_TESTS=OFF -DMORVANTA_BENCH=OFF
cmake --build build-release -j "$(nproc)" --target morvanta-backend
exec build-release/src/morvanta-backend "$@"
