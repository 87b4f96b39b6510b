#!/usr/bin/env bash
# Runs one test command again and again with busy loops beside it, as on a
# machine whose other cores are all taken:
#
#     bench/repeat_busy.sh COUNT BUSY command [arguments...]
#
# COUNT runs in a row, BUSY shell loops spinning meanwhile (killed at the
# end, however the script ends).  The output of each failed run is kept in
# a file named on the way; the last line says how many runs passed.
set -u
count=$1
busy=$2
shift 2
loops=()
cleanup() {
    for pid in "${loops[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq "$busy"); do
    timeout 7200 sh -c 'while :; do :; done' &
    loops+=("$!")
done
passed=0
failed=0
for i in $(seq "$count"); do
    out=$(mktemp "${TMPDIR:-/tmp}/repeat-busy.XXXXXX")
    if "$@" >"$out" 2>&1; then
        passed=$((passed + 1))
        rm -f "$out"
    else
        failed=$((failed + 1))
        echo "run $i failed: output in $out"
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
