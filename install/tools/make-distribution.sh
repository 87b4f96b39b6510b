#!/bin/sh
# Makes the distribution folder: the installer, its texts and profile, and
# the archive of the suite's programs, libraries and web files, the partner
# product's programs (stubs) and files, and the first mailbox.
#
#   make-distribution.sh BIN-DIR SOURCE-DIR OUT-DIR
set -eu
bin=$1
src=$2
out=$3
stage=$out.stage
# The packing method of every member: 3 compressed (the default), 4 zlib.
method=${QLM_PACK_METHOD:-3}
rm -rf "$out" "$stage"
mkdir -p "$out" "$stage/conf" "$stage/scripts" "$stage/Postmaster"

# Destinations: 0 program folder, 1 its "bin", 2 its "conf", 3 the
# scripts, 14 data folder, 5 the mail workspace, 6 its mailboxes, 7 the
# postmaster's mailbox, 8 the web files, 9 the web administration's URL
# mapper.
list=$stage/members
: > "$list"
add() { # source destination
    [ -e "$1" ] && printf '%s|%s|%s|0\n' "$1" "$2" "$method" >> "$list"
    return 0
}
for p in qlmserv qlmimap qlmsc qlmacct qlmreg; do add "$bin/$p" 1; done
for l in "$bin"/lib*.so; do add "$l" 1; done
for p in "$bin"/partner/*; do add "$p" 1; done
for f in _admin.cfg _dbinfo.cfg _dmi.cfg _dsm.cfg _gw.cfg _router.cfg _track.cfg _qlmail.cfg; do
    printf 'product=%s\r\n' "$f" > "$stage/conf/$f"
    add "$stage/conf/$f" 2
done
printf 'init\r\n' > "$stage/scripts/cqrc_initialise"
add "$stage/scripts/cqrc_initialise" 3
printf 'postmaster\r\n' > "$stage/Postmaster/_Usernames.dat"
: > "$stage/Postmaster/_Configuration.dat"
add "$stage/Postmaster/_Usernames.dat" 7
add "$stage/Postmaster/_Configuration.dat" 7
if [ -d "$src/Http" ]; then
    find "$src/Http" -maxdepth 1 -type f | sort | while read -r f; do add "$f" 8; done
fi
add "$bin/qlmail.dll" 9

line=$("$bin/qlmpack" -o "$out" qlmail.z "$list")
cat > "$out/install.ini" <<INI
[destinations]
0=||/opt/quillon/
1=bin|0
2=conf|0
3=scripts|1
14=||/var/opt/quillon/
5=qlmail|14
6=Mailboxes|5
7=Postmaster|6
8=Http|5
9=qlmail|8
[groups]
core=Quillon Mail||1|1|1
[core]
$line
INI
# The registry tool beside the installer: a host without a domain is given
# one with it before the install (README.md).
for f in install cqnuires lumetra.dll libqlmplat.so qlmreg; do cp "$bin/$f" "$out/"; done
cp "$src/install/license.txt" "$out/license.txt"
# The space the programs need, in KB.
du -sk "$out/qlmail.z" | cut -f1 > "$out/progsize.kb"
printf '[ODBC Drivers]\r\nMicrosoft Access Driver (*.mdb)=Installed\r\n' > "$out/odbc.inf"
rm -rf "$stage"
