#!/bin/sh
# Runs seeded-mutator fuzz programs of a build for a number of seconds each,
# a few at a time, and prints each one's line of figures (rounds, seconds,
# rounds per second, seed) or its failure.
#
#   bench/fuzz/run_seeded.sh [seconds [program...]]
#
# seconds defaults to 600; the programs to every *_fuzz program of the
# build that takes --seconds (all but MimeParsers_fuzz, ApiRead_fuzz,
# Archive_fuzz and http_request_fuzz, which take a count of rounds).
# Environment: QLM_BUILD (default build-asan: the address and undefined
# behaviour sanitizers), QLM_FUZZ_JOBS (programs at once, default 3),
# QLM_FUZZ_SEED (default 1).  Each program's output is kept in
# $QLM_BUILD/fuzz/<program>.log; a failing input, when a property failed,
# in $QLM_BUILD/fuzz/<program>/fuzz-failure.bin.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${QLM_BUILD:-$top/build-asan}
seconds=${1:-600}
[ $# -gt 0 ] && shift
jobs=${QLM_FUZZ_JOBS:-3}
seed=${QLM_FUZZ_SEED:-1}
programs="$*"
if [ -z "$programs" ]; then
    programs="Dns_fuzz Recipient_fuzz Date_fuzz BufIo_fuzz MsgFile_fuzz AdminCommand_fuzz
              SmtpCommand_fuzz ImapCommand_fuzz ImapArgs_fuzz Search_fuzz Pop3Index_fuzz"
fi
out=$build/fuzz
mkdir -p "$out"
status=0
running=0
pids=""
for p in $programs; do
    mkdir -p "$out/$p"
    # Each in a directory of its own, where a failing input lands.
    (cd "$out/$p" && "$build/bin/$p" --seconds "$seconds" 0 "$seed" >"$out/$p.log" 2>&1) &
    pids="$pids $!:$p"
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        for entry in $pids; do
            wait "${entry%%:*}" || { echo "FAILED: ${entry#*:} (see $out/${entry#*:}.log)"; status=1; }
            tail -n 1 "$out/${entry#*:}.log"
        done
        pids=""
        running=0
    fi
done
for entry in $pids; do
    wait "${entry%%:*}" || { echo "FAILED: ${entry#*:} (see $out/${entry#*:}.log)"; status=1; }
    tail -n 1 "$out/${entry#*:}.log"
done
exit $status
