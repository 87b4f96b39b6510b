#!/usr/bin/env python3
"""Sending throughput of the real server.

COUNT message files of 4 KiB are spread over 1 or 16 address-literal target
directories ("[127.0.0.2]" ... "[127.0.0.17]"), each served by a local sink
(tests/e2e/sink.py) on its loopback address.  The files are written under a
".tmp" name while the server runs and renamed to ".821" all at once; the
rate is taken from the first message the sinks accept to the last (so the
module's first scan, at most "WorkPollInterval" = 1 s later, is not in it),
and the run ends when every target directory is empty.

    python3 bench/send_throughput.py [--count 2000] [--targets 1,16]

The server runs on a fresh temporary workspace (tests/e2e/harness.py) with
free loopback ports.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QLM_BIN", os.path.join(HERE, "..", "build", "bin"))

from harness import free_port, wait_for  # noqa: E402
from sink import Sink  # noqa: E402
from test_sending import start_suite  # noqa: E402


def body(n):
    head = b"Subject: bench %d\r\n\r\n" % n
    line = b"x" * 62 + b"\r\n"
    text = head + line * ((4096 - len(head)) // len(line))
    return text + b"y" * (4094 - len(text)) + b"\r\n"


def run(count, targets):
    port = free_port()
    sinks = [Sink("127.0.0.%d" % (i + 2), port) for i in range(targets)]
    for s in sinks:
        s.keep = False
    suite = start_suite({}, port)
    try:
        pending = []
        for n in range(count):
            literal = "[127.0.0.%d]" % (n % targets + 2)
            directory = suite.path("Domains", *literal.split("."))
            os.makedirs(directory, exist_ok=True)
            temporary = os.path.join(directory, "B%07d.tmp" % n)
            with open(temporary, "wb") as f:
                f.write(b"MAIL FROM:<bench@example.test>\r\nRCPT TO:<sink@" + literal.encode() +
                        b">\r\nDATA\r\n" + body(n) + b".\r\n")
            pending.append(temporary)
        for temporary in pending:
            os.rename(temporary, temporary[:-4] + ".821")

        def done():
            return sum(len(s.stamps) for s in sinks) >= count
        wait_for(done, timeout=600, interval=0.05, what="every message at the sinks")
        wait_for(lambda: not any(suite.files("Domains", *("[127.0.0.%d]" % (i + 2)).split("."))
                                 for i in range(targets)), 60, what="empty target directories")
        stamps = sorted(t for s in sinks for t in s.stamps)
        seconds = stamps[-1] - stamps[0]
        return seconds, (count - 1) / seconds if seconds > 0 else float("inf")
    finally:
        suite.close()
        for s in sinks:
            s.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--targets", default="1,16")
    args = parser.parse_args()
    print("| Targets | Messages | Seconds | Messages per second |")
    print("|---|---|---|---|")
    for targets in (int(t) for t in args.targets.split(",")):
        seconds, rate = run(args.count, targets)
        print("| %d | %d | %.2f | %.0f |" % (targets, args.count, seconds, rate))


if __name__ == "__main__":
    main()
