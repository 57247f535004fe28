#!/usr/bin/env bash
# Sets up a fresh machine, builds the release preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --with-hosts
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
ctest --preset release
