#!/usr/bin/env python3
"""Local delivery behind a silent name server.

The real server on a fresh temporary workspace (tests/e2e/harness.py) whose
name server on loopback never answers about the host's own domain
("example.org"); 1 to 4 messages for that domain wait in "Router" for their
look-ups, then a message to a local name goes in over SMTP.  Prints, for
each number of waiting messages, the seconds from that message's "250" to
its file in the mailbox, and whether a look-up of the domain had ended by
then (as the end-to-end test test_routing.SilentDomainNameServer does, one
workspace per run).

    python3 bench/silent_dns.py [--runs 3]
"""

import argparse
import os
import statistics
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QLM_BIN", os.path.join(HERE, "..", "build", "bin"))

from test_routing import local_mail_behind_silent_domain  # noqa: E402


class Run(unittest.TestCase):
    def runTest(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    print("waiting  local message sent          runs  median s  max s  look-ups ended first")
    for waiting, ask_first in ((1, True), (2, True), (3, True), (4, True), (4, False)):
        times, ended = [], 0
        for _ in range(args.runs):
            run = Run()
            try:
                elapsed, done = local_mail_behind_silent_domain(run, waiting, ask_first)
            finally:
                run.doCleanups()
            times.append(elapsed)
            ended += bool(done)
        when = "once a look-up is asked" if ask_first else "right after the others"
        print("%7d  %-24s  %4d  %8.3f  %5.3f  %d of %d" % (
            waiting, when, args.runs, statistics.median(times), max(times), ended, args.runs))


if __name__ == "__main__":
    main()
