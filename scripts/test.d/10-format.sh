#!/usr/bin/env bash
# Checks every tracked C++ source against the root .clang-format (clang-format --dry-run
# -Werror) and fails listing the files that differ; `clang-format -i <file>` mends one.
set -euo pipefail
if ! command -v clang-format >/dev/null; then
  echo "format: clang-format not found (scripts/packages/build.txt lists it)" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
[ ${#sources[@]} -gt 0 ] || { echo "format: no sources"; exit 0; }
# One file per call, so that the names printed by parallel calls never interleave.
mapfile -t unformatted < <(printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c \
    'clang-format --dry-run -Werror "$1" >/dev/null 2>&1 || printf "%s\n" "$1"' format |
  sort)
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "format: ${#unformatted[@]} of ${#sources[@]} files differ from .clang-format:"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "format: ${#sources[@]} files formatted"
