#!/usr/bin/env bash
# cppcheck over the program's own sources (numeric/, net/, trainer/,
# platform/, tools/; not the tests), as CI runs it: any finding fails. A
# false positive is fixed in the code or suppressed on the line before it,
# with its reason (// cppcheck-suppress <id> ; why). Usage: scripts/cppcheck.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
exec cppcheck --enable=warning,performance,portability --std=c++20 --language=c++ -I . --inline-suppr \
  --error-exitcode=1 --quiet -j "${1:-$(nproc)}" numeric net trainer platform tools
