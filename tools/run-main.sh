#!/usr/bin/env bash
# Sets up a fresh machine, builds the modules and renders the default demo through the real
# CLAP module: a drum loop drives the level of a sustained chord. Writes out/pulsetide-render.wav
# and out/pulsetide-render.png. Extra arguments go to pulsetide-render.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target pulsetide-render
mkdir -p out
./build/release/tools/render/pulsetide-render --out-wav out/pulsetide-render.wav \
  --out-png out/pulsetide-render.png "$@"
