#!/usr/bin/env bash
# Installs what is missing, builds the Release configuration and starts Ombrik Share.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
ombrik_setup "$PWD"

ombrik_configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --target ombrik-share
exec build/release/desktop/ombrik-share "$@"
