#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the suite's sources
# (the libraries and programs, not the tests and benchmarks), using the
# compilation database of a build, several files at a time.  Prints each
# finding once and fails when there is any.
#
#   scripts/clang-tidy.sh <build-dir> [jobs]
set -euo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
src=$(cd "$(dirname "$0")/.." && pwd)
tidy=${CLANG_TIDY:-clang-tidy}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang-tidy.sh: no compile_commands.json in $build" >&2
  exit 2
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

python3 - "$build/compile_commands.json" "$src" > "$out/files" <<'PY'
import json, os, sys
src = sys.argv[2]
folders = ("Utilities", "ServerLibrary", "platform", "HttpLibrary", "Api",
           "qlmimap", "UrlMapper", "install")
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, src)
    if rel.split(os.sep)[0] in folders and path not in seen:
        seen.add(path)
        print(path)
PY

# -Wno-error: the compiler's own warnings are GCC's to report; clang's
# differing set must not turn into findings here.
xargs -a "$out/files" -P "$jobs" -I{} sh -c \
  'f="$1"; "$2" -p "$3" --quiet --extra-arg=-Wno-error "$f" > "$4/$(printf %s "$f" | tr / _).log" 2>&1 || echo "$f" >> "$4/failed"' \
  sh {} "$tidy" "$build" "$out"

# A header's finding shows once for every file that includes it.
cat "$out"/*.log | python3 -c '
import re, sys
findings, current = [], None
for line in sys.stdin:
    if re.match(r"^/.*:\d+:\d+: (warning|error): ", line):
        current = [line]
        findings.append(current)
    elif current is not None and not re.match(r"^\d+ warnings? (and \d+ errors? )?generated", line):
        current.append(line)
unique = {}
for f in findings:
    unique.setdefault(f[0], f)
for key in sorted(unique):
    sys.stdout.write("".join(unique[key]))
print(f"clang-tidy: {len(unique)} finding(s)", file=sys.stderr)
sys.exit(1 if unique else 0)
' || { status=1; }
if [ -f "$out/failed" ]; then
  echo "clang-tidy could not check:" >&2
  cat "$out/failed" >&2
  status=1
fi
exit "${status:-0}"
