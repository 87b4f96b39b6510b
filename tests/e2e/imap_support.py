"""A raw line client of the IMAP server, for the tests and the benchmark,
and the suite as a user starts it with mailboxes for IMAP clients."""

import socket
import unittest

import test_admin_commands
from harness import Suite, wait_for

IMAP_TYPE = "IMAP: Internet Message Access Protocol"


class Admin(test_admin_commands.Client):
    """An administration session that signs off as a client should."""

    def close(self):
        try:
            self.ask("QUIT")
        except OSError:
            pass
        super().close()


def admin_session(suite):
    """An administration session logged in as "Boss"."""
    c = Admin(suite)
    assert c.ask("LOGIN CLEAR boss bosspw") == "+OK Boss"
    return c


def start_with_imap_mailboxes(names, config=None):
    """The suite as a user starts it: the administrator "Boss" (password
    "bosspw"), the mail server and the IMAP server, and an IMAP mailbox for
    each of names, made over the administration protocol with the user name
    of the mailbox and the password "pw-<name>"."""
    s = Suite(config or {"WorkPollInterval": 1})
    s.make_mailbox("Boss", users=["boss"], password="Clear: bosspw",
                   attributes={"Privileges": "Administration"})
    s.start("console")
    s.start_imap()

    def admin_serves():
        with Admin(s) as c:
            return c.ask("LOGIN CLEAR boss bosspw") == "+OK Boss"
    wait_for(admin_serves, 30, 0.5, "the administrator in the delivery index")
    with admin_session(s) as c:
        for name in names:
            assert c.ask("CREATE MAILBOX " + name) == "+OK Mailbox created"
            c.dialogue("SET MAILBOX " + name, "Usernames: " + name,
                       "Password: Clear: pw-" + name, "ClientType: " + IMAP_TYPE)
    return s


def start_with_raw_mailboxes(names):
    """The mail server and the IMAP server on a fresh workspace, with an IMAP
    mailbox for each of names (user name the mailbox's, password
    "pw-<name>") made as files, once the first of them logs in."""
    s = Suite({"WorkPollInterval": 1})
    for name in names:
        s.make_mailbox(name, users=[name], password="Clear: pw-" + name,
                       attributes={"ClientType": IMAP_TYPE})
    s.start("console")
    s.start_imap()

    def serves():
        with RawImap(s.imap_port()) as c:
            return c.login(names[0], "pw-" + names[0]).startswith("L OK")
    wait_for(serves, 30, 0.5, "the IMAP server")
    return s


class RawMailboxCase(unittest.TestCase):
    """One suite for the class, started with start_with_raw_mailboxes on
    the class's MAILBOXES; raw() is a client closed at the test's end."""

    MAILBOXES = ()

    @classmethod
    def setUpClass(cls):
        cls.suite = start_with_raw_mailboxes(cls.MAILBOXES)

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    def raw(self):
        c = RawImap(self.suite.imap_port())
        self.addCleanup(c.close)
        return c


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
