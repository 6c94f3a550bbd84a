#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in their own clang tree and runs them
# for a bounded time.
#   scripts/fuzz.sh build BUILD_DIR [JOBS]
#   scripts/fuzz.sh run BUILD_DIR TARGET SECONDS
#   scripts/fuzz.sh all [SECONDS]          (build/fuzz, every target)
# A run starts from the seed corpus fuzz/corpus/TARGET (copied, so the
# checkout is never written), adds the libFuzzer options in fuzz/TARGET.flags
# when there is such a file (e.g. a -max_len), and fails on the first
# finding: a crash, a sanitizer report, undefined behaviour included (the
# targets are built so that it aborts instead of going on). The input of a
# finding is kept in BUILD_DIR/artifacts/TARGET/, which the failure names.
#
# CTest runs every target for a few seconds (KV_FUZZ_SECONDS); longer runs
# are this script's job: scripts/fuzz.sh all 600
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"

build() {
  local dir="$1" jobs="${2:-3}"
  # -O1 with line tables only: the usual optimisation for fuzzing, and much
  # quicker to build than -O2 with full debug information.
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON -DKV_TESTS=OFF -DKV_SANITIZE=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  local targets
  targets=$(cd "$src/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
}

run() {
  local dir="$1" target="$2" secs="$3"
  local work
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' RETURN
  # The inputs a finding leaves (crash-*, leak-*, timeout-*, oom-*) outlive
  # the run's temporary directory: they are kept in the build tree, and a
  # failed run names the place.
  local artifacts="$dir/artifacts/$target"
  mkdir -p "$work/corpus" "$artifacts"
  if [ -d "$src/fuzz/corpus/$target" ]; then
    cp -r "$src/fuzz/corpus/$target/." "$work/corpus/"
  fi
  local flags=()
  if [ -f "$src/fuzz/$target.flags" ]; then
    read -r -a flags <"$src/fuzz/$target.flags"
  fi
  local status=0
  (cd "$work" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$dir/fuzz/$target" -max_total_time="$secs" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "${flags[@]}" \
    corpus) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: $target failed (status $status); the inputs it found are kept in $artifacts:" >&2
    ls -l "$artifacts" >&2
  fi
  return "$status"
}

case "${1:-}" in
  build) build "$2" "${3:-3}" ;;
  run) run "$2" "$3" "$4" ;;
  all)
    dir="$src/build/fuzz"
    build "$dir"
    for f in "$src"/fuzz/*_fuzz.cpp; do
      run "$dir" "$(basename "$f" .cpp)" "${2:-60}"
    done
    ;;
  *)
    echo "usage: $0 build DIR [JOBS] | run DIR TARGET SECONDS | all [SECONDS]" >&2
    exit 2
    ;;
esac
