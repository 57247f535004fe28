#!/usr/bin/env bash
# Makes every picture of the user's guide (docs/guide.md) from the current build, into
# docs/guide/: the editor of a Sender, of a Receiver linked to it and of an instance in role Both
# (each at 720x320 with a moving scope, in a host window under an X server of its own), the
# Receiver's editor with its controls numbered, and the plot of a demo render.
# Usage: tools/guide-pictures.sh   (after tools/setup.sh; builds the release preset's targets)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target guide_pictures pulsetide-render
mkdir -p docs/guide
PT_GUIDE_DIR="$PWD/docs/guide" tests/editor/RunUnderXvfb.sh "-extension GLX" \
  build/release/tests/guide/guide_pictures
# The render, in a registry of its own so that no running host sees its instances.
render_dir=$(mktemp -d)
trap 'rm -rf "$render_dir"' EXIT
build/release/tools/render/pulsetide-render --quiet --registry "pt_guide_render_$$" \
  --sender name=Drums --receiver name=Pad,sensitivity=0.7,mix=-6 \
  --out-wav "$render_dir/render.wav" --out-png docs/guide/render.png
ls -l docs/guide
