"""Helpers for the POP3 tests and benchmark: message files put straight into
a mailbox directory, and a raw line client."""

import os
import socket

RECEIVED_TEMPLATE = ("Received: from client.example [127.0.0.1]\r\n"
                     "\tby mail.example (Quillon Mail 2.0 DO23 listener)\r\n"
                     "\tid %s;\r\n"
                     "\tMon, 01 Jan 2024 10:00:00 +0000\r\n")


def received_field(received_id):
    return (RECEIVED_TEMPLATE % received_id).encode()


def stuff(message):
    """SMTP transparency: a "." at a line start doubled."""
    lines = message.split(b"\r\n")
    return b"\r\n".join(b"." + l if l.startswith(b".") else l for l in lines)


def message_file(message, sender="<sender@example.org>", recipients=("<user@example.net>",)):
    """The message file of a message (bytes with CR LF line ends, ending CR LF)."""
    head = b"MAIL FROM:" + sender.encode() + b"\r\n"
    for r in recipients:
        head += b"RCPT TO:" + r.encode() + b"\r\n"
    return head + b"DATA\r\n" + stuff(message) + b".\r\n"


def put(directory, name, content):
    """Writes a message file the way the store does: complete under a
    temporary name, then renamed."""
    path = os.path.join(directory, name)
    with open(path + ".part", "wb") as f:
        f.write(content)
    os.rename(path + ".part", path)
    return path


def store_name(i):
    """Distinct names of the store's form (eight letters of its alphabet, five
    bits each), in ascending arrival order."""
    alphabet = "ABCDEFGHJKMNPRSTUVWXYZ0123456789"
    text = ""
    for _ in range(8):
        text = alphabet[i % 32] + text
        i //= 32
    return text + ".821"


def signed_index(entries, since):
    """The text of a mailbox's "_Messages.idx" for these entry lines (bytes,
    each "size: name: Received-ID" and CR LF), ended by the check line that
    vouches for them as true before the second since: the second and the
    FNV-1a hash (64 bits) of the lines and the second's digits."""
    second = b"%d" % since
    h = 0xcbf29ce484222325
    for b in entries + second:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return entries + b"0: _Check: %s %016x\r\n" % (second, h)


def simple_message(i, body_size=0):
    rid = "1111_2222_3333_4444_%04x" % (i % 0x10000)
    body = b"Subject: message %d\r\n\r\n" % i
    line = b"x" * 76 + b"\r\n"
    while len(body) < body_size:
        body += line
    return received_field(rid) + body, rid


class Raw:
    """A POP3 connection over a plain socket: one line out, replies in."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        data = self.file.readline()
        if not data.endswith(b"\r\n"):
            raise ConnectionError("connection closed: %r" % data)
        return data[:-2].decode("latin-1")

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def cmd(self, text):
        self.send(text)
        return self.line()

    def raw_multi(self):
        """The lines of a multi-line reply up to ".", as sent (bytes)."""
        data = b""
        while True:
            l = self.file.readline()
            if not l.endswith(b"\r\n"):
                raise ConnectionError("connection closed")
            if l == b".\r\n":
                return data
            data += l

    def multi(self, text):
        first = self.cmd(text)
        if not first.startswith("+OK"):
            return first, None
        return first, [l.decode("latin-1") for l in self.raw_multi().split(b"\r\n")[:-1]]

    def login(self, user, password):
        assert self.cmd("USER " + user) == "+OK"
        return self.cmd("PASS " + password)

    def close(self):
        try:
            self.file.close()
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def unstuffed(data):
    """A multi-line reply's text with the transparency undone."""
    lines = data.split(b"\r\n")
    return b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines)
