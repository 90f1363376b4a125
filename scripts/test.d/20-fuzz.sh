#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time, all at once.
# A crash, a leak or a sanitizer report fails the run. Skipped where clang is missing.
set -euo pipefail
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi
source scripts/setup.sh
seconds=${OMBRIK_FUZZ_SECONDS:-20}
CC=clang CXX=clang++ ombrik_configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIK_FUZZ=ON
cmake --build build/fuzz --target fuzz_all -j "$(nproc)"

shopt -s nullglob
fuzzers=(build/fuzz/fuzzers/*)
[ ${#fuzzers[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  mkdir -p "$work/$name/corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/corpus/"
  (cd "$work/$name" && "$OLDPWD/$fuzzer" -max_total_time="$seconds" -print_final_stats=0 \
      -artifact_prefix="$work/$name/" corpus >"$work/$name/log" 2>&1) &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  if wait "${entry%%:*}"; then
    echo "fuzz: ${entry#*:} clean"
  else
    echo "fuzz: ${entry#*:} FAILED"; tail -n 60 "$work/${entry#*:}/log"; failed=1
  fi
done
exit $failed
