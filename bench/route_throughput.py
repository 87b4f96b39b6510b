#!/usr/bin/env python3
"""Routing throughput of the real server.

Run 1: COUNT messages of 4 KiB to 100 local users (round robin), timed from
the first message handed to the server until the last one has reached its
mailbox.  Run 2: LIST_COUNT messages of 4 KiB to one mailing list of 100
members (the same users), timed until every member has every copy.

Messages go in through SMTP (smtplib, one connection) when the server's
receiver greets with 220; otherwise they are put into "Router" as message
files directly (written under a ".tmp" name and renamed, as the receiver
does), and the output says so.

    python3 bench/route_throughput.py [--count 10000] [--list-count 100]

The server runs on a fresh temporary workspace (tests/e2e/harness.py) with
free loopback ports and a name server of its own on loopback.
"""

import argparse
import os
import smtplib
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("QLM_BIN", os.path.join(HERE, "..", "build", "bin"))

from harness import Suite, wait_for  # noqa: E402
from test_routing import HOST, NameServer, set_host_parameters  # noqa: E402

USERS = 100


def body(n):
    head = b"Subject: bench %d\r\n\r\n" % n
    line = b"x" * 62 + b"\r\n"
    text = head + line * ((4096 - len(head)) // len(line))
    return text + b"y" * (4096 - len(text))


def smtp_ready(suite):
    try:
        with socket.create_connection(("127.0.0.1", suite.port("smtp")), timeout=5) as c:
            return c.recv(512).startswith(b"220")
    except OSError:
        return False


class Injector:
    """Hands messages to the server: over SMTP or as files in "Router"."""

    def __init__(self, suite, use_smtp):
        self.suite = suite
        self.smtp = smtplib.SMTP("127.0.0.1", suite.port("smtp"), timeout=60) if use_smtp else None
        self.n = 0

    def send(self, sender, recipient, data):
        self.n += 1
        if self.smtp is not None:
            self.smtp.sendmail(sender, [recipient], data)
            return
        stuffed = b"\r\n".join(b"." + l if l.startswith(b".") else l for l in data.split(b"\r\n"))
        text = (b"MAIL FROM:<" + sender.encode() + b">\r\nRCPT TO:<" + recipient.encode() +
                b">\r\nDATA\r\n" + stuffed + b".\r\n")
        temporary = self.suite.path("Router", "B%07d.tmp" % self.n)
        with open(temporary, "wb") as f:
            f.write(text)
        os.rename(temporary, temporary[:-4] + ".821")

    def close(self):
        if self.smtp is not None:
            self.smtp.quit()


def delivered(suite):
    total = 0
    for i in range(USERS):
        d = suite.path("Mailboxes", "user%d" % i)
        total += sum(1 for e in os.scandir(d) if e.name.endswith(".821"))
    return total


def run(suite, injector, count, recipient_of, deliveries, label):
    base = delivered(suite)
    start = time.monotonic()
    for n in range(count):
        injector.send("bench@remote.test", recipient_of(n), body(n))
    sent = time.monotonic()
    wait_for(lambda: delivered(suite) >= base + deliveries, timeout=3600, interval=0.2,
             what="the last delivery")
    elapsed = time.monotonic() - start
    print("%s: %d messages, %d deliveries in %.1f s (handing in took %.1f s): "
          "%.0f messages/s, %.0f deliveries/s" % (label, count, deliveries, elapsed, sent - start,
                                                   count / elapsed, deliveries / elapsed))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--list-count", type=int, default=100)
    args = p.parse_args()

    with Suite({"WorkPollInterval": "1", "ConfigurationPollInterval": "5"}) as suite:
        set_host_parameters(suite, {"Hostname": "mx", "Domain": "example.test",
                                    "NameServer": "127.0.0.1"})
        dns = NameServer(suite.port("domain"), {HOST: [("A", "127.0.0.1")]})
        try:
            for i in range(USERS):
                suite.make_mailbox("user%d" % i, users=["user%d" % i])
            club = suite.make_mailbox("club", users=["club"],
                                      attributes={"ClientType": "List: bench list"})
            with open(os.path.join(club, "_Members.dat"), "wb") as f:
                f.write(b"".join(sorted((b"user%d@%s\r\n" % (i, HOST.encode()) for i in range(USERS)),
                                        key=bytes.lower)))
            suite.start()
            wait_for(lambda: os.path.exists(suite.path("Mailboxes", "_Usernames.idx")), 30,
                     what="the delivery index")
            use_smtp = smtp_ready(suite)
            print("input: " + ("SMTP" if use_smtp else
                               "message files put into Router (the SMTP receiver is not available)"))
            injector = Injector(suite, use_smtp)
            run(suite, injector, args.count, lambda n: "user%d@%s" % (n % USERS, HOST), args.count,
                "100 users")
            run(suite, injector, args.list_count, lambda n: "club@" + HOST,
                args.list_count * USERS, "list of 100")
            injector.close()
        finally:
            dns.stop()


if __name__ == "__main__":
    main()
