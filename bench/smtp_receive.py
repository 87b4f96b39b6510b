#!/usr/bin/env python3
"""SMTP receiver throughput: sends N messages of 4 KiB to the real server over
1, 8 and 32 parallel connections (each connection sends its share one message
after another) and prints the messages accepted per second and the server's
peak resident memory (VmHWM).

    python3 bench/smtp_receive.py [--messages 10000] [--connections 1,8,32]

The server runs from build/bin (or $QLM_BIN) on a temporary workspace, as the
end-to-end tests start it; everything is removed at the end.
"""

import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Suite  # noqa: E402

LINE = b"x" * 62 + b"\r\n"
BODY = b"Subject: bench\r\nFrom: a@example.com\r\n\r\n" + LINE * ((4096 - 40) // len(LINE))
BODY = BODY + b"y" * (4096 - len(BODY) - 2) + b"\r\n"
assert len(BODY) == 4096


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.file = self.sock.makefile("rb")
        self.expect(b"220")
        self.command(b"HELO bench.example", b"250")

    def expect(self, code):
        while True:
            line = self.file.readline()
            if not line.startswith(code):
                raise RuntimeError("unexpected reply %r" % line)
            if line[3:4] != b"-":
                return

    def command(self, line, code):
        self.sock.sendall(line + b"\r\n")
        self.expect(code)

    def send_message(self, recipient=b"bob@example.org"):
        self.command(b"MAIL FROM:<a@example.com>", b"250")
        self.command(b"RCPT TO:<%s>" % recipient, b"250")
        self.command(b"DATA", b"354")
        self.sock.sendall(BODY + b".\r\n")
        self.expect(b"250")

    def close(self):
        self.command(b"QUIT", b"221")
        self.file.close()
        self.sock.close()


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run(port, messages, connections):
    shares = [messages // connections + (1 if i < messages % connections else 0)
              for i in range(connections)]
    errors = []
    ready = threading.Barrier(connections + 1)

    def worker(count):
        try:
            c = Connection(port)
        except Exception as e:   # report below, after the barrier
            errors.append(e)
            ready.wait()
            return
        ready.wait()
        try:
            for _ in range(count):
                c.send_message()
            c.close()
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in shares]
    for t in threads:
        t.start()
    ready.wait()
    start = time.monotonic()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if errors:
        raise errors[0]
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--connections", default="1,8,32")
    args = parser.parse_args()
    with Suite() as suite:
        suite.start()
        port = suite.port("smtp")
        print("%-12s %10s %10s %16s %14s" % ("connections", "messages", "seconds",
                                             "messages/second", "VmHWM (KiB)"))
        for n in (int(x) for x in args.connections.split(",")):
            elapsed = run(port, args.messages, n)
            files = len(suite.files("Router"))
            print("%-12d %10d %10.1f %16.0f %14d" % (n, args.messages, elapsed,
                                                    args.messages / elapsed,
                                                    peak_memory_kib(suite.proc.pid)), flush=True)
            if files < args.messages:
                raise SystemExit("only %d message files in Router" % files)
            for path in suite.files("Router"):
                os.unlink(path)


if __name__ == "__main__":
    main()
