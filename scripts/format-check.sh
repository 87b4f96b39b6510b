#!/usr/bin/env bash
# Checks that every C++ source and header of the suite is laid out as
# .clang-format says; prints the files that are not and fails.
#
#   scripts/format-check.sh [clang-format]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
format=${1:-${CLANG_FORMAT:-clang-format}}
cd "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files '*.cpp' '*.h')
else
  files=$(find Utilities ServerLibrary platform HttpLibrary Api qlmimap UrlMapper install tests bench \
               -name '*.cpp' -o -name '*.h')
fi
bad=0
for f in $files; do
  if ! "$format" --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not laid out as .clang-format says: $f (clang-format -i $f)"
    bad=1
  fi
done
exit $bad
