#!/usr/bin/env python3
"""IMAP sessions end to end: logins and logouts per second with 10 clients
(each a new connection, LOGIN, LOGOUT; every LOGIN asks the administration
service with LOOKUP), APPENDs of 4 KiB per second with 1 client, with 10
clients on 10 mailboxes and with 10 clients on one mailbox (one folder, one
lock), and the time of a SELECT of a folder of 10,000 messages (the first
one, which reads the folder index from disk, and a second one while the
folder is open).

    python3 bench/imap_session.py [--seconds 5] [--select 10000]

The servers run from build/bin (or $QLM_BIN) on a temporary workspace, as
the end-to-end tests start them; everything is removed at the end.
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Suite, wait_for  # noqa: E402
from imap_support import RawImap  # noqa: E402

IMAP_TYPE = "IMAP: Internet Message Access Protocol"
MESSAGE = b"Subject: bench\r\n\r\n" + (b"x" * 78 + b"\r\n") * 51


def run_clients(count, seconds, work):
    """Runs work(i, deadline) on count threads: the sum of what they did per
    second.  The first error of a thread is raised once all have ended."""
    done = [0] * count
    errors = []
    deadline = time.perf_counter() + seconds

    def body(i):
        try:
            done[i] = work(i, deadline)
        except Exception as e:   # noqa: BLE001 - raised in the caller
            errors.append(e)
    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - start
    if errors:
        raise errors[0]
    return sum(done) / took


def append(c, tag, folder="INBOX"):
    c.send("%s APPEND %s {%d}" % (tag, folder, len(MESSAGE)))
    assert c.line() == "+ Ready"
    c.send(MESSAGE + b"\r\n")   # the literal, then the end of the command line
    last = c.until_tag(tag)[-1]
    assert " OK " in last, last


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--select", type=int, default=10000)
    args = parser.parse_args()
    s = Suite({"WorkPollInterval": 60})
    try:
        names = ["b%d" % i for i in range(10)] + ["one", "big"]
        for n in names:
            s.make_mailbox(n, users=[n], password="Clear: pw", attributes={"ClientType": IMAP_TYPE})
        s.start("console")
        s.start_imap()
        port = s.imap_port()

        def serves():
            with RawImap(port) as c:
                return c.login("b0", "pw").startswith("L OK")
        wait_for(serves, 30, 0.5, "the delivery index")

        def logins(i, deadline):
            n = 0
            while time.perf_counter() < deadline:
                with RawImap(port) as c:
                    assert c.login("b%d" % i, "pw").startswith("L OK")
                    c.cmd("O", "LOGOUT")
                n += 1
            return n
        print("login+logout per second, 10 clients: %.0f" % run_clients(10, args.seconds, logins))

        def appender(mailbox_of):
            def work(i, deadline):
                n = 0
                with RawImap(port) as c:
                    c.login(mailbox_of(i), "pw")
                    while time.perf_counter() < deadline:
                        append(c, "A%d" % n)
                        n += 1
                return n
            return work
        print("APPEND per second, 1 client: %.0f" %
              run_clients(1, args.seconds, appender(lambda i: "b%d" % i)))
        print("APPEND per second, 10 clients on 10 mailboxes: %.0f" %
              run_clients(10, args.seconds, appender(lambda i: "b%d" % i)))
        print("APPEND per second, 10 clients on one mailbox: %.0f" %
              run_clients(10, args.seconds, appender(lambda i: "one")))

        # A folder of many messages, filled by 10 clients, then selected.
        per = args.select // 10

        def fill(i, deadline):
            with RawImap(port) as c:
                c.login("big", "pw")
                for k in range(per):
                    append(c, "F%d" % k)
            return per
        run_clients(10, 0, fill)
        s.stop_imap()
        s.start_imap()
        wait_for(serves, 30, 0.5, "the IMAP server again")
        with RawImap(port, timeout=300) as c:
            c.login("big", "pw")
            for label in ("first SELECT (index read from disk)", "second SELECT (folder open)"):
                start = time.perf_counter()
                lines = c.cmd("S", "SELECT INBOX")
                elapsed = time.perf_counter() - start
                assert "* %d EXISTS" % (per * 10) in lines, lines[:3]
                print("%s of %d messages: %.1f ms" % (label, per * 10, elapsed * 1000))
    finally:
        s.close()


if __name__ == "__main__":
    main()
