#!/usr/bin/env bash
# The shared test main's exit status for each mix of outcomes: a skip alone gives 77 (ctest's
# "Skipped"), and a failure beside a skip is still a failure.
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
exit $bad
