#!/usr/bin/env bash
# scripts/run-tests.sh on a small CTest project of its own: a test that
# fails its first run only, one that always fails (its name shaped like a
# parameterised GoogleTest's, dots and "..." included), one that passes, one
# that skips, and one that hangs past its time-out. Checks the exit status,
# the second runs, and the account at the end of the output.
#
#   bash tests/scripts/run-tests_test.sh     # exit 0 = every case held
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runner=$root/scripts/run-tests.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(runner_check NONE)
enable_testing()
add_test(NAME Once.FailsTheFirstRun COMMAND sh -c "if [ -e '$work/ran' ]; then exit 0; fi; touch '$work/ran'; printf 'starting\\\\n/src/a_test.cpp:12: Failure\\\\nExpected equality of these values:\\\\n  got\\\\n    Which is: 1\\\\n  2\\\\n[  FAILED  ] Once.FailsTheFirstRun (3 ms)\\\\n'; exit 1")
add_test(NAME "Steps/Always.Fails/Case  # GetParam() = 8-byte object <01 ... 02>" COMMAND sh -c "echo first line; echo the last line; exit 1")
add_test(NAME Fine.Passes COMMAND true)
add_test(NAME Skips.Always COMMAND sh -c "echo skipped; exit 0")
set_tests_properties(Skips.Always PROPERTIES SKIP_REGULAR_EXPRESSION skipped)
add_test(NAME Hangs.Always COMMAND sh -c "echo waiting for nothing; exec sleep 60")
set_tests_properties(Hangs.Always PROPERTIES TIMEOUT 1)
EOF
cmake -S "$work" -B "$work/build" >/dev/null

failed=0
fail() {
  echo "FAILED: $1"
  sed 's/^/    /' "$work/out"
  failed=1
}
# expect TEXT: the output holds a line with TEXT.
expect() { grep -qF -- "$1" "$work/out" || fail "no line with: $1"; }
expect_not() { ! grep -qF -- "$1" "$work/out" || fail "a line with: $1"; }

# Two runs each: the first test passes its second, the second fails both.
status=0
bash "$runner" "$work/build" 2 >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a test that always fails left the status 0"
expect "== The tests that failed a run (3)"
expect "  Once.FailsTheFirstRun: passed only when run again (flaky: find out why)"
expect "      /src/a_test.cpp:12: Failure"
expect "          Which is: 1"
expect "  Steps/Always.Fails/Case: FAILED"
expect "    run 2:"
expect "      the last line"
expect "  Hangs.Always: FAILED (timed out)"
expect "    run 1: timed out after 1 s"
expect "      waiting for nothing"
expect_not "Fine.Passes:"
expect_not "Skips.Always:"
[ -s "$work/build/Testing/run-tests.log" ] || fail "no log in the build tree"

# The account again from the log alone.
bash "$runner" --account "$work/build/Testing/run-tests.log" >"$work/out" 2>&1
expect "  Steps/Always.Fails/Case: FAILED"

# One run each: the first test fails too.
rm -f "$work/ran"
status=0
bash "$runner" "$work/build" 2 1 >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "one run: the status was 0"
expect "  Once.FailsTheFirstRun: FAILED"
expect_not "    run 2:"

# Nothing failing: status 0 and no account.
sed -i '/Always.Fails/d; /Hangs.Always/d' "$work/CMakeLists.txt"
cmake -S "$work" -B "$work/build" >/dev/null
status=0
bash "$runner" "$work/build" 2 >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "everything passed, yet the status was $status"
expect_not "== The tests that failed a run"

exit "$failed"
