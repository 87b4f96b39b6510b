#!/bin/bash
# Runs the mail server and the IMAP server in the console for trying the
# suite: `make run`.
#
#   scripts/run.sh BIN WORKSPACE ROOT
#
# On the first run it installs the service on WORKSPACE (platform root ROOT)
# and makes the mailbox "Postmaster" with the Administration privilege and a
# fresh random password, shown once here and kept in WORKSPACE/Postmaster.password
# (mode 0600).  On a host whose name has no domain it sets the registry's
# "Domain" to "localdomain" when unset, so that the server has a fully
# qualified name to give.  Its ready line comes once every listener of both
# servers has tried its port, naming those that could not bind (another
# program holds the port; they keep trying).  Ctrl-C stops the server and
# ends with status 0.
set -euo pipefail

bin=$1
workspace=$2
export QLM_ROOT=$3
tcpip='SYSTEM\CurrentControlSet\Services\Tcpip\Parameters'

# The servers run in the console only while their standard output is a
# terminal; elsewhere they would take themselves for services and end at once.
if [[ ! -t 1 ]]; then
    echo "The servers run in the console: start \`make run\` in a terminal, without redirecting or piping its output." >&2
    exit 1
fi

mkdir -p "$QLM_ROOT"
chmod 700 "$QLM_ROOT"

# A word of n letters and digits from the system's secure random source.
random_word() {
    local word=
    while ((${#word} < $1)); do
        word+=$(head -c 64 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')
    done
    printf '%s' "${word:0:$1}"
}

# A host is without a domain when neither its name, nor the official name
# its look-up gives, nor the resolver's configuration holds one.
has_domain() {
    local name official
    name=$(hostname)
    [[ $name == *.* ]] && return 0
    # (IPv4 only, as the servers: a look-up of both kinds would ask a name
    # server for the IPv6 address of a name the hosts file gives.)
    official=$(getent ahostsv4 "$name" | awk '{ print $3; exit }') || true
    [[ $official == *.* ]] && return 0
    grep -Eq '^[[:space:]]*(search|domain)[[:space:]]+[^[:space:]]' /etc/resolv.conf 2>/dev/null
}
if ! "$bin/qlmreg" get "$tcpip" Domain >/dev/null 2>&1 && ! has_domain; then
    "$bin/qlmreg" set "$tcpip" Domain localdomain
    echo "This host's name has no domain: the registry's \"Domain\" is now \"localdomain\"."
fi

fresh=0
[[ -d $workspace/Mailboxes ]] || fresh=1
if ! "$bin/qlmsc" query "Quillon Mail" >/dev/null 2>&1; then
    mkdir -p "$workspace"
    service_password=$(random_word 24)
    printf '%s\n' "$service_password" | "$bin/qlmserv" -i "$workspace" -a qlmail -p -
fi

if [[ $fresh == 1 ]]; then
    password=$(random_word 20)
    postmaster=$workspace/Mailboxes/Postmaster
    mkdir -p "$postmaster"
    printf 'Postmaster\r\n' >"$postmaster/_Usernames.dat"
    (umask 077
     printf 'Privileges: Administration\r\nPassword: Clear: %s\r\n' "$password" \
         >"$postmaster/_Configuration.dat"
     printf '%s\n' "$password" >"$workspace/Postmaster.password")
    echo "Administration login: Postmaster, password $password"
    echo "(shown only now; kept in $workspace/Postmaster.password)"
fi

# Each server writes its file here once every listener it runs has tried
# its port: the lines it printed for those that could not bind.
binds_server=$QLM_ROOT/first-binds.server
binds_imap=$QLM_ROOT/first-binds.imap
rm -f "$binds_server" "$binds_imap"

# The ready line, once both servers' listeners have tried their ports (at
# most 30 seconds), naming those that could not bind.
ready() {
    local waited=0 failed= line
    while [[ ! -f $binds_server || ! -f $binds_imap ]] && ((waited < 300)); do
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
        waited=$((waited + 1))
    done
    for f in "$binds_server" "$binds_imap"; do
        [[ -f $f ]] || continue
        while IFS= read -r line; do
            if [[ $line =~ ^([^:]+):\ can\'t\ listen\ on\ port\ ([0-9]+) ]]; then
                failed+="${failed:+, }${BASH_REMATCH[1]} (port ${BASH_REMATCH[2]})"
            fi
        done <"$f"
    done
    if [[ -n $failed ]]; then
        echo "Workspace $workspace, platform root $QLM_ROOT; Ctrl-C stops the server. Not listening yet: $failed (another program holds the port; each keeps trying, see README \"A port already taken\")."
    else
        echo "Workspace $workspace, platform root $QLM_ROOT; Ctrl-C stops the server."
    fi
}

# The IMAP server runs beside the mail server and ends with this script.
QLM_FIRST_BINDS=$binds_imap "$bin/qlmimap" </dev/null &
imap=$!
stop_imap() { kill -TERM "$imap" 2>/dev/null || true; }
trap stop_imap EXIT

if [[ ! -t 0 ]]; then
    # No terminal to read Ctrl-C from: an interrupt or a stop request ends
    # the server, and with it this script, cleanly.
    QLM_FIRST_BINDS=$binds_server "$bin/qlmserv" &
    server=$!
    trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
    ready
    status=0
    wait "$server" || status=$?
    wait "$server" 2>/dev/null || true
    [[ $status -ge 128 ]] && status=0
    exit "$status"
fi

# Ctrl-C is read as a key, so that the interrupt never reaches make (which
# would report it as a failure): the server is stopped and this ends with 0.
saved=$(stty -g)
restore() { stty "$saved"; stop_imap; }
trap restore EXIT
# (bash's own read would turn the interrupt key back on.)  A read waits at
# most a second for a key, so that a server that ends is noticed.
stty -isig -icanon -echo min 0 time 10
QLM_FIRST_BINDS=$binds_server "$bin/qlmserv" </dev/null &
server=$!
ready
while kill -0 "$server" 2>/dev/null; do
    key=$(dd bs=1 count=1 2>/dev/null || true)
    if [[ $key == $'\x03' ]]; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
        echo "Server stopped."
        exit 0
    fi
done
status=0
wait "$server" || status=$?
exit "$status"
