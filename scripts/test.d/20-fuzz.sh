#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time, all at once.
# A crash, a leak or a sanitizer report fails the run, and so does a run that cannot happen
# (no clang, no target): a step that did not run never passes.
set -euo pipefail
for tool in clang++ llvm-symbolizer; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool not found (scripts/packages/build.txt lists it; run" \
      "'source scripts/setup.sh; ombrik_setup \"\$PWD\"'): FAILED" >&2
    exit 1
  fi
done
source scripts/setup.sh
seconds=${OMBRIK_FUZZ_SECONDS:-20}
CC=clang CXX=clang++ ombrik_configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIK_FUZZ=ON
cmake --build build/fuzz --target fuzz_all -j "$(nproc)"

shopt -s nullglob
fuzzers=(build/fuzz/fuzzers/*)
[ ${#fuzzers[@]} -gt 0 ] || { echo "fuzz: no targets were built: FAILED" >&2; exit 1; }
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
