#!/usr/bin/env python3
"""POP3 retrieval: for mailboxes of 100, 2,000 and 20,000 messages of 4 KiB
(message files put straight into the mailbox directory), the time from the
login's "+OK" to the reply of the first STAT (the list complete), on the
first login (no "_Messages.idx" yet: every file is measured) and on the next
one (the index lists the mailbox, the scan only confirms the names), then the
messages retrieved per second (RETR of every message, one connection, one
command after another, each reply read to its ".").

    python3 bench/pop3_retrieve.py [--sizes 100,2000,20000] [--retrieve 2000]

The server runs from build/bin (or $QLM_BIN) on a temporary workspace, as the
end-to-end tests start it; everything is removed at the end.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Suite, free_port, wait_for  # noqa: E402
from pop3_support import Raw, message_file, put, simple_message, store_name  # noqa: E402

MESSAGE_SIZE = 4096


def fill(box, count):
    for i in range(count):
        message, _ = simple_message(i, body_size=MESSAGE_SIZE - 200)
        put(box, store_name(i), message_file(message))


def logs_in(port, user):
    with Raw(port, timeout=10) as c:
        c.cmd("USER " + user)
        ok = c.cmd("PASS secret") == "+OK"
        c.cmd("QUIT")
        return ok


def first_reply(port, user):
    """Seconds from the login's "+OK" to the first STAT's reply."""
    with Raw(port, timeout=120) as c:
        c.cmd("USER " + user)
        assert c.cmd("PASS secret") == "+OK"
        start = time.perf_counter()
        stat = c.cmd("STAT")
        elapsed = time.perf_counter() - start
        assert stat.startswith("+OK "), stat
        assert c.cmd("QUIT").startswith("+OK")
        return elapsed, int(stat.split()[1])


def retrieve(port, user, count):
    with Raw(port, timeout=120) as c:
        c.cmd("USER " + user)
        assert c.cmd("PASS secret") == "+OK"
        assert c.cmd("STAT").startswith("+OK")
        octets = 0
        start = time.perf_counter()
        for n in range(1, count + 1):
            assert c.cmd("RETR %d" % n) == "+OK Message ends with '.'"
            octets += len(c.raw_multi())
        elapsed = time.perf_counter() - start
        c.cmd("QUIT")
        return count / elapsed, octets / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="100,2000,20000")
    parser.add_argument("--retrieve", type=int, default=2000,
                        help="messages retrieved per mailbox (at most its size)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    port = free_port()
    rows = []
    with Suite({"Pop3InboundPort": port}) as suite:
        # The mailboxes exist before the server starts, so that its delivery
        # index knows them at once.
        suite.make_mailbox("probe", users=["probe"], password="Clear: secret")
        boxes = {}
        for count in sizes:
            user = "bench%d" % count
            boxes[count] = suite.make_mailbox(user, users=[user], password="Clear: secret")
            fill(boxes[count], count)
        suite.start("console", wait_port=None)
        suite.ports["pop3-setting"] = port
        suite.wait_port("pop3-setting")
        wait_for(lambda: logs_in(port, "probe"), 60, 0.1, "the delivery index")
        # The index holds what its files held before the second its login
        # began: the first login begins after the files' last change.
        time.sleep(2)
        for count in sizes:
            user = "bench%d" % count
            cold, listed = first_reply(port, user)
            assert listed == count, (listed, count)
            warm, _ = first_reply(port, user)
            rate, octets = retrieve(port, user, min(count, args.retrieve))
            rows.append((count, cold, warm, rate, octets))
            print("%6d messages: first STAT %.3f s without index, %.3f s with it; "
                  "RETR %.0f messages/s (%.1f MiB/s)"
                  % (count, cold, warm, rate, octets / 1048576), flush=True)
    print()
    print("| Messages | First reply, no index | First reply, with index | RETR messages/s |")
    print("|---|---|---|---|")
    for count, cold, warm, rate, _ in rows:
        print("| %s | %.1f ms | %.1f ms | %.0f |" % (format(count, ","), cold * 1000, warm * 1000,
                                                  rate))


if __name__ == "__main__":
    main()
