#!/bin/sh
# Builds the message-parser fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs it for a number of seconds.
#
#   bench/fuzz/run_libfuzzer.sh [seconds]        (default 600)
#
# The parsers are compiled here with clang's coverage instrumentation; the
# rest of the IMAP server's objects and the utility library come from the
# normal build ($QLM_BUILD, default build/).  The corpus is kept in
# $QLM_BUILD/fuzz/corpus, crashes are written to the current directory.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${QLM_BUILD:-$top/build}
out=$build/fuzz
mkdir -p "$out/corpus"
parsers=""
for module in TextBuffer MessageStream TextSearch Rfc822Address HeaderParser HeaderRecords Rfc822Date BodyStructure; do
    parsers="$parsers $top/qlmimap/mime/$module.cpp"
done
# shellcheck disable=SC2086
clang++ -std=c++20 -g -O1 -DQLM_LIBFUZZER -fsanitize=fuzzer,address,undefined \
    -I"$top/qlmimap/base" -I"$top/qlmimap/mime" -I"$top/qlmimap/imap" -I"$top/qlmimap/store" -I"$top/qlmimap/protocol" -I"$top/qlmimap/server" -I"$top/Utilities" "$top/bench/MimeParsers_fuzz.cpp" $parsers \
    "$build/qlmimap/libqlmimapserver.a" "$build/qlmimap/libqlmimapprotocol.a" "$build/qlmimap/libqlmimapstore.a" \
    "$build/qlmimap/libqlmimapsyntax.a" "$build/qlmimap/libqlmimapmime.a" "$build/qlmimap/libqlmimapbase.a" -L"$build/bin" -lqlmapi -lqlmutil -Wl,-rpath,"$build/bin" \
    -o "$out/mime_libfuzzer"
exec "$out/mime_libfuzzer" -max_total_time="${1:-600}" -max_len=65536 -timeout=10 -rss_limit_mb=4096 "$out/corpus"
