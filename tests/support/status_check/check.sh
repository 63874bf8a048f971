#!/usr/bin/env bash
# The shared test main's exit status for each mix of outcomes: a skip alone gives 77 (ctest's
# "Skipped"), and a failure beside a skip is still a failure; a case that never ends is stopped by
# the stall watch with a failure that names it and where its main thread waits.
set -u
prog=$1
bad=0
while read -r filter want; do
  "$prog" --gtest_filter="$filter" >/dev/null 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "filter $filter: exit status $got, expected $want"
    bad=1
  fi
done <<'CASES'
Status.Passes 0
Status.Skips 77
Status.Passes:Status.Skips 77
Status.Skips:Status.Fails 1
Status.Passes:Status.Fails 1
CASES
out=$(ORLIX_TEST_STALL_SECONDS=1 timeout 60 "$prog" --gtest_filter=Status.Passes:Status.Stalls 2>&1)
got=$?
line=$(grep -E '^\[  STALLED \]' <<<"$out" | tail -1)
if [ "$got" != 1 ] || ! grep -qE '^\[  STALLED \] Status.Stalls after 1 s; main thread: ' <<<"$line"; then
  echo "a stalled case: exit status $got, line: ${line:-none}"
  bad=1
elif command -v gdb >/dev/null && ! grep -q 'wait_forever' <<<"$line"; then
  echo "a stalled case's line names not where it waits: $line"
  bad=1
fi
exit $bad
