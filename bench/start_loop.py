#!/usr/bin/env python3
"""Start-up under load: the mail server (qlmserv) and the IMAP server
(qlmimap) started and stopped again and again, with busy loops on the other
cores, and for each start the time until every listener takes connections.

    python3 bench/start_loop.py [--starts 200] [--busy N] [--limit 5] [--out DIR]
                                [--traffic] [--held SECONDS] [--mode service]

Both programs run from build/bin (or $QLM_BIN) in a console (a
pseudo-terminal) on one temporary workspace and platform root with free
loopback ports, as the end-to-end tests start them; each start is measured
from the moment the programs are started to the first connection each
listener takes (SMTP, POP3, administration, HTTP, IMAP; SMTP's counts once
its greeting has come), probed every 10 ms.
After all have answered, --traffic also runs an SMTP and a POP3 session, so
that the next start finds the previous run's connections in TIME_WAIT; then
both programs are stopped (SIGTERM, as the harness stops them) and the next
start follows at once.

--mode service starts and stops both through the service stand-in (qlmsc)
instead: a stop then returns once the program has reported itself stopped,
which may be before its process has ended.

--held SECONDS keeps the SMTP port bound by another socket for that long
from each start, as a dying process or another program would hold it: the
SMTP listener then takes connections only at its next bind after the port
is free.

--busy N starts N busy loops (default: one fewer than the cores), killed at
the end.  Each run's console output is kept in --out (default: a new
directory under /tmp, printed).  The worst time and every start over
--limit seconds are reported; the exit status is 1 when any start was over
the limit or a listener never answered (within 60 s).
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Suite, read_pty  # noqa: E402

# The listeners of each program, by the service whose port the suite gave it.
LISTENERS = (("smtp", "SMTP"), ("pop3", "POP3"), ("nwd-mbadmin", "administration"),
             ("nwd-mbadmin-h", "HTTP"), ("imap4", "IMAP"))
GIVE_UP = 60.0


def takes(port, greeting=None):
    """Whether the loopback port takes a connection now (refused at once
    when nothing listens) and, where a greeting is given, answers with it
    (so that a socket that merely holds the port does not count)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            return greeting is None or (c.settimeout(0.5), c.recv(64))[1].startswith(greeting)
    except OSError:
        return False


def busy_loops(n):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True)
            for _ in range(n)]


def traffic(suite):
    """One SMTP and one POP3 session, each ended by the client's QUIT."""
    import poplib
    import smtplib
    with smtplib.SMTP("127.0.0.1", suite.port("smtp"), timeout=30) as smtp:
        smtp.noop()
    pop = poplib.POP3("127.0.0.1", suite.port("pop3"), timeout=30)
    pop.quit()


def holding(port):
    """A listening socket on the port, as another program would hold it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen()
    return s


def one_start(suite, held=0.0, mode="console"):
    """Starts both programs; the seconds until each listener took a
    connection (None: not within GIVE_UP)."""
    holder = holding(suite.port("smtp")) if held > 0 else None
    started = time.monotonic()
    suite.start(mode, wait_port=None)
    suite.start_imap(mode, wait=False)
    times = {}
    while len(times) < len(LISTENERS) and time.monotonic() - started < GIVE_UP:
        if holder is not None and time.monotonic() - started >= held:
            holder.close()
            holder = None
        for service, _ in LISTENERS:
            greeting = b"220" if service == "smtp" else None
            if service not in times and takes(suite.port(service), greeting):
                times[service] = time.monotonic() - started
        time.sleep(0.01)
    if holder is not None:
        holder.close()
    return {service: times.get(service) for service, _ in LISTENERS}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--starts", type=int, default=200)
    parser.add_argument("--busy", type=int, default=max((os.cpu_count() or 2) - 1, 1))
    parser.add_argument("--limit", type=float, default=5.0)
    parser.add_argument("--out", default=None)
    parser.add_argument("--traffic", action="store_true")
    parser.add_argument("--held", type=float, default=0.0)
    parser.add_argument("--mode", choices=("console", "service"), default="console")
    args = parser.parse_args()
    out = args.out or tempfile.mkdtemp(prefix="qlm-start-loop.")
    os.makedirs(out, exist_ok=True)

    loops = busy_loops(args.busy)
    suite = None
    worst = (0.0, 0, "")
    over = []
    try:
        suite = Suite()
        suite.install_imap()
        for n in range(1, args.starts + 1):
            times = one_start(suite, args.held, args.mode)
            if args.traffic and None not in times.values():
                traffic(suite)
            console = suite.console_output()
            imap_console = suite.imap_output()
            suite.stop()
            with open(os.path.join(out, "start-%03d.console" % n), "wb") as f:
                f.write(b"qlmserv:\n" + console + b"\nqlmimap:\n" + imap_console + b"\n")
            slowest = max(LISTENERS, key=lambda s: GIVE_UP if times[s[0]] is None else times[s[0]])
            seconds = times[slowest[0]]
            seconds = GIVE_UP if seconds is None else seconds
            if seconds > worst[0]:
                worst = (seconds, n, slowest[1])
            if seconds > args.limit:
                detail = ", ".join("%s %s" % (name, "never" if times[s] is None else "%.2f s" % times[s])
                                   for s, name in LISTENERS)
                over.append("start %d: %s" % (n, detail))
                print("start %d over %.0f s: %s" % (n, args.limit, detail), flush=True)
            elif n % 20 == 0:
                print("%d starts, worst so far %.2f s" % (n, worst[0]), flush=True)
    finally:
        if suite is not None:
            suite.close()
        for p in loops:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    print("%d starts with %d busy loops on %d cores: worst %.2f s (start %d, the %s listener); "
          "%d over %.0f s; console output in %s"
          % (args.starts, args.busy, os.cpu_count(), worst[0], worst[1], worst[2], len(over), args.limit, out))
    for line in over:
        print("  " + line)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
