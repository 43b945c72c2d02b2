#!/bin/sh
# After a CTest run (CTEST_CUSTOM_POST_TEST, from the build tree): one line
# per skipped test with the reason it gave, read from CTest's log, since
# CTest's own list of the tests that did not run names them only. A
# GoogleTest skip gives its reason on the line after "file:line: Skipped";
# a test of ours skipped by its exit code prints "[  SKIPPED ] reason".
# Always exits 0: a missing log is no failure of the tests.
# CTest writes the run's log under a temporary name and renames it after
# this step: the temporary one is this run's.
log=Testing/Temporary/LastTest.log.tmp
[ -f "$log" ] || log=Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / {
    name = $0
    sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    sub(/  # GetParam\(\) = .*/, "", name)
    reason = ""; first = ""; next_is_reason = 0
    next
  }
  next_is_reason { next_is_reason = 0; if ($0 !~ /^\[  SKIPPED \] /) reason = $0 }
  /: Skipped$/ { next_is_reason = 1 }
  /^\[  SKIPPED \] / && first == "" { first = substr($0, 14) }
  /^Skip regular expression found in output/ {
    if (reason == "" && first != "" && index(first, name) != 1) reason = first
    if (reason == "") reason = "(no reason given)"
    if (!shown++) print "Why they did not run:"
    print "\t" name ": " reason
  }
' "$log"
exit 0
