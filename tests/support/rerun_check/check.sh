#!/usr/bin/env bash
# scripts/test's rerun rule on a planted suite that fails once, then passes: labelled unit it
# fails the step and does not run again; labelled peers, window or bench it runs again, the
# step passes, and the summary names it as passed when run again with why it first failed.
# Usage: check.sh SOURCE_DIR WORK_DIR
set -u
root=$1
work=$2
here=$(dirname "$0")
bad=0
while read -r label want_rc want_line; do
  rm -rf "$work/$label"
  mkdir -p "$work/$label"
  cmake -S "$here/fixture" -B "$work/$label/build" -DLABEL="$label" >/dev/null || { bad=1; continue; }
  logs=$work/$label/logs log=$logs/test.log jobs=2
  mkdir -p "$logs"
  names=() results=() details=() failures=() detail=
  totals_pass=0 totals_fail=0 totals_skip=0
  declare -A state=()
  source "$root/scripts/test-steps"
  ctest_step ctest again "$work/$label/build" >/dev/null
  rc=$?
  runs=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: once_failing ' "$(step_log ctest)")
  summary=$(printf '%s\n' "${failures[@]}")
  if [ "$rc" != "$want_rc" ]; then
    echo "$label: the step ended with $rc, expected $want_rc"
    bad=1
  fi
  if ! grep -qxF -- "$want_line" <<<"$summary"; then
    echo "$label: the summary lacks \"$want_line\": $summary"
    bad=1
  fi
  if ! grep -qF -- "ctest:   Planted.FailsOnce at planted.cpp:7" <<<"$summary"; then
    echo "$label: the summary does not say why the first run failed: $summary"
    bad=1
  fi
  want_runs=$([ "$want_rc" = 0 ] && echo 2 || echo 1)
  if [ "$runs" != "$want_runs" ]; then
    echo "$label: the suite ran $runs times, expected $want_runs"
    bad=1
  fi
done <<'ROWS'
unit 1 ctest: failed: once_failing (Failed)
peers 0 ctest: passed when run again: once_failing (Failed)
window 0 ctest: passed when run again: once_failing (Failed)
bench 0 ctest: passed when run again: once_failing (Failed)
ROWS
exit $bad
