#!/usr/bin/env python3
"""SMTP connection handling: how fast the real server takes in mail when
every message comes on a fresh connection, and how long a crowd of clients
that connect at once waits for its greetings.

    python3 bench/smtp_connections.py [--seconds 10] [--clients 20] [--crowd 500]

Rates, each over --seconds with --clients parallel clients sending 4 KiB
messages (the "250" after "." counts, so each message is on disk):
  - local, fresh:    a connection per message, to a local mailbox;
  - local, reused:   one connection per client for all its messages;
  - relayed, fresh:  a connection per message, to a remote domain that the
                     server relays ("MailServerHost") to a scripted sink;
  - relayed, reused.
Then --crowd connections are opened at once, and the time until the last of
them has its "220" greeting is printed.

The server runs from build/bin (or $QLM_BIN) on a temporary workspace with
free loopback ports, as the end-to-end tests start it; everything is removed
at the end.
"""

import argparse
import os
import selectors
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Suite, free_port  # noqa: E402
from sink import Sink  # noqa: E402

sys.path.insert(0, HERE)
from smtp_receive import Connection  # noqa: E402

RELAY = "127.0.0.2"


def rate(port, recipient, clients, seconds, fresh):
    """Messages accepted per second over the given time."""
    counts = [0] * clients
    errors = []
    deadline = [0.0]
    ready = threading.Barrier(clients + 1)

    def worker(i):
        ready.wait()
        c = None
        try:
            while time.monotonic() < deadline[0]:
                if c is None:
                    c = Connection(port)
                c.send_message(recipient)
                counts[i] += 1
                if fresh:
                    c.close()
                    c = None
            if c is not None:
                c.close()
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    start = time.monotonic()
    deadline[0] = start + seconds
    ready.wait()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if errors:
        raise errors[0]
    return sum(counts) / elapsed


def crowd(port, n):
    """Seconds until every one of n connections opened at once is greeted."""
    sel = selectors.DefaultSelector()
    socks = []
    start = time.monotonic()
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
        sel.register(s, selectors.EVENT_READ, bytearray())
    waiting = n
    last = start
    try:
        while waiting:
            events = sel.select(timeout=120)
            if not events:
                raise RuntimeError("%d connections never greeted" % waiting)
            for key, _ in events:
                data = key.data
                chunk = key.fileobj.recv(512)
                if not chunk:
                    raise RuntimeError("connection closed before its greeting")
                data += chunk
                if b"\r\n" in data:
                    if not data.startswith(b"220"):
                        raise RuntimeError("unexpected greeting %r" % bytes(data))
                    sel.unregister(key.fileobj)
                    waiting -= 1
                    last = time.monotonic()
    finally:
        for s in socks:
            try:
                s.sendall(b"QUIT\r\n")
            except OSError:
                pass
            s.close()
    return last - start


def clear(suite):
    for directory in (("Router",), ("Mailboxes", "bob")):
        for path in suite.files(*directory):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--crowd", type=int, default=500)
    args = parser.parse_args()

    sink_port = free_port()
    sink = Sink(RELAY, sink_port)
    sink.keep = False
    inbound = free_port()
    suite = Suite({"SmtpInboundPort": inbound, "MailServerHost": "[%s]" % RELAY,
                   "WorkPollInterval": 1})
    try:
        suite.ports["smtp"] = sink_port   # the service "smtp" is where mail goes out
        with open(os.path.join(suite.root, "services"), "w") as f:
            for name, port in suite.ports.items():
                f.write("%s\t%d/%s\n" % (name, port, "udp" if name == "domain" else "tcp"))
        suite.make_mailbox("bob", users=["bob"])
        suite.start(wait_port=None)
        deadline = time.monotonic() + 20
        while True:
            try:
                Connection(inbound).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

        print("%-10s %-8s %8s %18s" % ("recipient", "clients", "conn.", "messages/second"))
        for label, recipient in (("local", b"bob"), ("relayed", b"someone@remote.example")):
            for fresh in (True, False):
                clear(suite)
                r = rate(inbound, recipient, args.clients, args.seconds, fresh)
                print("%-10s %-8d %8s %18.0f" % (label, args.clients,
                                                 "fresh" if fresh else "reused", r), flush=True)
        clear(suite)
        print("%d connections opened at once: all greeted after %.2f s"
              % (args.crowd, crowd(inbound, args.crowd)), flush=True)
    finally:
        suite.close()
        sink.stop()


if __name__ == "__main__":
    main()
