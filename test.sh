#!/usr/bin/env bash
# Installs what is missing, builds the Release and the sanitizer configurations with warnings as
# errors, runs every test in both, then the extra steps of scripts/test.d (the format check,
# fuzzing, the web interface). Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
ombrik_setup "$PWD"

jobs=$(nproc)
export OMBRIK_LOG=${OMBRIK_LOG:-warn}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for config in release asan; do
  case $config in
    release) options=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DOMBRIK_SANITIZE=ON -DOMBRIK_BENCH=OFF) ;;
  esac
  options+=(-DOMBRIK_WERROR=ON)
  echo "== build ($config)"
  ombrik_configure "build/$config" "${options[@]}"
  cmake --build "build/$config" -j "$jobs"
  echo "== tests ($config)"
  ctest --test-dir "build/$config" --output-on-failure -j "$jobs" --timeout 900
done

for step in scripts/test.d/*.sh; do
  [ -f "$step" ] || continue
  echo "== $(basename "$step" .sh)"
  bash "$step"
done
echo "== all tests passed"
