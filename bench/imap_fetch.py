#!/usr/bin/env python3
"""FETCH over a raw socket on a folder of 10,000 messages: the time of each
of FETCH 1:* FLAGS, UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE),
ENVELOPE, BODYSTRUCTURE, BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)],
BODY.PEEK[HEADER] and BODY.PEEK[], from sending the command to reading its
tagged reply (literals read by their counts), the bytes received and the
messages per second.  The IMAP server runs with a limit of 1,024 open files.

    python3 bench/imap_fetch.py [--messages 10000] [--repeat 3]

The servers run from build/bin (or $QLM_BIN) on a temporary workspace, as the
end-to-end tests start them; the message files are put straight into the
INBOX directory (the index is rebuilt when the folder is first selected);
everything is removed at the end.
"""

import argparse
import glob
import os
import re
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Suite, wait_for  # noqa: E402

IMAP_TYPE = "IMAP: Internet Message Access Protocol"
LITERAL = re.compile(rb"\{(\d+)\}\r\n$")


def message(n):
    text = ("From: Bench Sender <bench@example.com>\r\nTo: Reader <reader@example.org>\r\n"
            "Subject: message %d\r\nDate: Tue, 14 Oct 1997 10:20:30 +0200\r\n"
            "Message-ID: <%d@bench.example.com>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n"
            "--part\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" % (n, n))
    text += "".join("line %d of the text of the message, long enough to count\r\n" % i for i in range(20))
    text += ("--part\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n")
    text += ("Q" * 76 + "\r\n") * 16 + "--part--\r\n"
    return text.encode()


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.file = self.sock.makefile("rb", buffering=1 << 20)
        self.file.readline()
        self.count = 0

    def command(self, tag, text):
        """Reads up to the tagged line; the bytes received and that line."""
        self.sock.sendall(("%s %s\r\n" % (tag, text)).encode())
        received = 0
        prefix = (tag + " ").encode()
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("connection closed")
            received += len(line)
            while True:
                m = LITERAL.search(line)
                if not m:
                    break
                data = self.file.read(int(m.group(1)))
                received += len(data)
                line = self.file.readline()
                received += len(line)
            if line.startswith(prefix):
                return received, line.decode(errors="replace").strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    # Inherited by the servers.
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
    with Suite({"WorkPollInterval": 1}) as s:
        box = s.make_mailbox("reader", users=["reader"], password="Clear: pw",
                             attributes={"ClientType": IMAP_TYPE})
        s.start("console")
        s.start_imap()

        def logs_in():
            c = Client(s.imap_port())
            _, line = c.command("L", "LOGIN reader pw")
            c.command("S", "SELECT INBOX")
            c.command("O", "LOGOUT")
            return line.startswith("L OK")
        wait_for(logs_in, 60, 0.5, "the IMAP server")
        s.stop_imap()
        inbox = os.path.join(box, "@folders", "INBOX")
        for path in glob.glob(os.path.join(inbox, "_imap.idx*")):
            os.remove(path)
        size = len(message(1))
        for n in range(1, args.messages + 1):
            with open(os.path.join(inbox, "D%07d.822" % n), "wb") as f:
                f.write(message(n))
        s.start_imap()
        c = Client(s.imap_port())
        c.command("L", "LOGIN reader pw")
        start = time.perf_counter()
        _, line = c.command("S", "EXAMINE INBOX")
        print("%d messages of %d bytes; open-file limit 1024; first EXAMINE %.0f ms (%s)"
              % (args.messages, size, (time.perf_counter() - start) * 1000, line))
        cases = [
            ("FETCH 1:* FLAGS", "FETCH 1:* FLAGS"),
            ("UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)",
             "UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)"),
            ("FETCH 1:* ENVELOPE", "FETCH 1:* ENVELOPE"),
            ("FETCH 1:* BODYSTRUCTURE", "FETCH 1:* BODYSTRUCTURE"),
            ("FETCH 1:* BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]",
             "FETCH 1:* BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]"),
            ("FETCH 1:* (BODY.PEEK[HEADER])", "FETCH 1:* (BODY.PEEK[HEADER])"),
            ("FETCH 1:* BODY.PEEK[]", "FETCH 1:* BODY.PEEK[]"),
        ]
        failed = False
        for label, text in cases:
            best = None
            for i in range(args.repeat):
                start = time.perf_counter()
                received, line = c.command("F%d" % i, text)
                took = time.perf_counter() - start
                if not line.split(" ", 2)[1] == "OK":
                    print("%s: %s" % (label, line))
                    failed = True
                    break
                best = took if best is None else min(best, took)
            if best is not None:
                print("%-58s %8.1f ms %7.1f MB/s %8.0f msg/s"
                      % (label, best * 1000, received / 1e6 / best, args.messages / best))
        c.command("O", "LOGOUT")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
