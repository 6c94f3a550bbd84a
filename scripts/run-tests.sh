#!/usr/bin/env bash
# Runs the whole suite of a build tree through CTest and ends with a short
# account of every failure, so that the last lines of a long run say what
# went wrong and why.
#
#   scripts/run-tests.sh BUILD_DIR JOBS [TRIES]
#
# A test that fails is run again, up to TRIES runs in all (default 2): most
# tests drive real processes, sockets and time-outs, and a machine that is
# busy with something else can hold one of them up once. A test that fails
# every run fails the suite; one that passed only when run again is named
# in the account, with what its failed run printed, and is a fault to find,
# not one to forget.
#
# The whole output also goes to BUILD_DIR/Testing/run-tests.log; the
# account alone can be printed again from such a log with
#   scripts/run-tests.sh --account LOG
set -uo pipefail

# The account of a CTest output: the tests that failed a run, which of them
# passed a later one, and the lines of each failed run that say why (the
# GoogleTest failures, or the run's last lines when it printed none).
account() {
  awk '
    function status_of(line) {
      if (line ~ /\*\*\*Skipped/ || line ~ /Not Run/) return "skipped"
      if (line ~ / Passed +[0-9.]+ sec$/) return "passed"
      return "failed"
    }
    function close_block(   i, n, start) {
      if (cur == "") return
      n = 0
      for (i = 1; i <= blen; i++) {
        if (blk[i] ~ /(: Failure|: error:|the test left behind:|Timeout|Segmentation|ERROR: AddressSanitizer|runtime error:)/) {
          start = i
          for (; i <= blen && i < start + 10; i++) why[cur] = why[cur] "      " blk[i] "\n"
          if (++n >= 4) break
        }
      }
      if (n == 0) {
        for (i = (blen > 15 ? blen - 14 : 1); i <= blen; i++) why[cur] = why[cur] "      " blk[i] "\n"
      }
      cur = ""
      blen = 0
    }
    /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / {
      close_block()
      match($0, /#[0-9]+: /)
      num = substr($0, RSTART + 1, RLENGTH - 3)
      name = substr($0, RSTART + RLENGTH)
      sub(/ \.+ *(\*\*\*)?[A-Z][A-Za-z *]*[0-9.]+ sec$/, "", name)
      sub(/  # GetParam\(\).*$/, "", name)
      names[num] = name
      st = status_of($0)
      last[num] = st
      if (st == "failed") {
        fails[num]++
        if (!(num in seen)) { order[++nfailed] = num; seen[num] = 1 }
        cur = num
        # A run that CTest ended at its time-out says so, with the time.
        timedout[num] = 0
        note = ""
        if ($0 ~ /\*\*\*Timeout/) {
          timedout[num] = 1
          secs = $0
          sub(/ sec$/, "", secs)
          sub(/^.* /, "", secs)
          note = " timed out after " int(secs + 0.5) " s (the test'"'"'s TIMEOUT)"
        }
        why[cur] = why[cur] "    run " fails[num] ":" note "\n"
      }
      next
    }
    /^ +Start +[0-9]+: / || /tests passed, / || /^The following tests/ { close_block(); next }
    cur != "" && $0 !~ /^ *$/ { blk[++blen] = $0 }
    END {
      close_block()
      if (nfailed == 0) exit
      printf "\n== The tests that failed a run (%d)\n", nfailed
      for (k = 1; k <= nfailed; k++) {
        num = order[k]
        printf "  %s: %s\n", names[num], \
          (last[num] == "failed" ? (timedout[num] ? "FAILED (timed out)" : "FAILED") \
                                 : "passed only when run again (flaky: find out why)")
        printf "%s", why[num]
      }
    }
  ' "$1"
}

if [[ ${1:-} == --account ]]; then
  account "$2"
  exit 0
fi

build=${1:?usage: run-tests.sh BUILD_DIR JOBS [TRIES]}
jobs=${2:?usage: run-tests.sh BUILD_DIR JOBS [TRIES]}
tries=${3:-2}
cd "$build" || exit 2
mkdir -p Testing
log=Testing/run-tests.log
# --timeout is the bound of a test that has no TIMEOUT of its own (each
# GoogleTest test has one: tests/CMakeLists.txt).
ctest --output-on-failure -j "$jobs" --timeout 180 --repeat "until-pass:$tries" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
account "$log"
exit "$rc"
