"""A raw line client of the IMAP server, for the tests and the benchmark."""

import socket


class RawImap:
    def __init__(self, port, source="127.0.0.1", timeout=30):
        self.sock = socket.socket()
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        data = self.file.readline()
        if not data:
            return None
        assert data.endswith(b"\r\n"), data
        return data[:-2].decode(errors="replace")

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode() + b"\r\n")

    def until_tag(self, tag):
        """Every line up to and including the tagged one (or the end)."""
        out = []
        while True:
            line = self.line()
            out.append(line)
            if line is None or line.startswith(tag + " ") or line.startswith("* BYE"):
                return out

    def cmd(self, tag, text):
        self.send("%s %s" % (tag, text))
        return self.until_tag(tag)

    def login(self, name, password, tag="L"):
        return self.cmd(tag, 'LOGIN "%s" "%s"' % (name, password))[-1]

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
