"""The administration server of the real mail server, driven by a client on
loopback: greeting and challenge, the commands before and after login, the
lock-out, and event-log records written and read over the protocol."""

import hashlib
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from harness import BIN, Suite, wait_for

CHALLENGE = re.compile(r"<(\d+)\.(\d+)\.(\d+)@([^>]*)>$")
SIGN_OFF = "+OK Administration server signing off"
REMOTE_LOGIN = "-InappropriateRequest Remote users must log in first"
REMOTE_PROXY = "-InappropriateRequest Remote users cannot claim proxy"
REFUSED = "-NoSubscription Login refused"


class Client:
    """One connection to the administration port, from the address given."""

    def __init__(self, suite, source="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.settimeout(20)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", suite.port("nwd-mbadmin")))
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        data = self.file.readline()
        if not data:
            return None
        assert data.endswith(b"\r\n"), data
        return data[:-2].decode()

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def ask(self, command):
        self.send(command)
        return self.line()

    def lines(self):
        out = []
        while True:
            line = self.line()
            out.append(line)
            if line in (".", None):
                return out

    def challenge(self):
        return CHALLENGE.search(self.greeting).group(0)

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def log_client(suite, log, *records):
    """Writes records (lists of (name, value)) through a log-client program."""
    args = [os.path.join(BIN, "log_client"), log]
    for i, record in enumerate(records):
        if i:
            args.append("--")
        args += ["%s=%s" % (k, v) for k, v in record]
    out = subprocess.run(args, env=suite.env, capture_output=True, text=True, timeout=60,
                         stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr


class AdminServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.suite = Suite()
        s = cls.suite
        s.make_mailbox("Boss", users=["boss", "Boss@example.test"], password="Clear: S3cret",
                       attributes={"Privileges": "Monitor"})
        s.make_mailbox("Digest", users=["digest"], password="MD5: md5secret")
        s.make_mailbox("Target", users=["target"], password="Clear: rightpw")
        s.make_mailbox("Proxied", users=["proxied"], password="Clear: rightpw")
        s.make_mailbox("Plain", users=["plain"], password="Clear: plainpw")
        s.start("console", wait_port="nwd-mbadmin")
        # The self-test's probes take greetings (and their counter) too.
        s.wait_self_test()
        cls.index = cls.wait_index()

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    @classmethod
    def wait_index(cls):
        """Whether the delivery index of this build serves the mailboxes."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with Client(cls.suite) as c:
                if c.ask("LOOKUP boss") == "+OK Boss":
                    return True
            time.sleep(0.5)
        return False

    def need_index(self):
        if not self.index:
            self.fail("the delivery index served no login names within 30 s")

    def records(self, log, **fields):
        return [dict(r) for r in self.suite.log_records(log)
                if all(dict(r).get(k) == v for k, v in fields.items())]

    # -- before login -----------------------------------------------------
    def test_greeting_carries_the_challenge(self):
        with Client(self.suite) as a, Client(self.suite) as b:
            for c in (a, b):
                self.assertTrue(c.greeting.startswith("+OK Quillon Mail 2.0 DO23 Admin <"), c.greeting)
            ma, mb = CHALLENGE.search(a.greeting), CHALLENGE.search(b.greeting)
            self.assertEqual(int(ma.group(1)), self.suite.proc.pid)
            self.assertLessEqual(abs(int(ma.group(2)) - time.time()), 5)
            self.assertEqual((int(ma.group(3)) + 1) % 1000, int(mb.group(3)))
            self.assertEqual(ma.group(4), mb.group(4))
            self.assertNotEqual(a.challenge(), b.challenge())

    def test_commands_before_login(self):
        cases = [
            ("  ", "+OK Command?  HELP for suggestions"),
            ("frobnicate", "-InappropriateRequest Command not recognized"),
            ("SHOW SERVER", "-InappropriateRequest Command out of sequence"),
            ("VERSION", "-InappropriateRequest Invalid operand"),
            ("VERSION 0", "<TooLow Your client must be updated to use this server"),
            ("Version 2", "+OK That version is acceptable"),
            ("VERSION 3", ">TooHigh This server must be updated for your client to use it"),
            ("LOOKUP nobody@nowhere", "-NoSuchObject Username does not exist"),
            ("PROXY ADDRESS 192.0.2.9", "+OK That address will be logged"),
            ("PROXY HOSTNAME far.example", "+OK That hostname will be logged"),
        ]
        with Client(self.suite) as c:
            for command, reply in cases:
                self.assertEqual(c.ask(command), reply, command)
            self.assertEqual(c.ask("HELP"), "+OK Help text ends with '.'")
            text = c.lines()
            self.assertIn("Proxy Address <IpAaddress>", text)
            self.assertIn("Login Clear <AdministratorName> <Password>", text)
            self.assertIn("Write Log <LogName>", text)
            self.assertNotIn("Logout", text)
            self.assertEqual(text[-3:], ["----Disconnect from the server", "Quit", "."])
            self.assertEqual(c.ask("quit"), SIGN_OFF)
            self.assertIsNone(c.line())
        with Client(self.suite) as c:
            self.assertEqual(c.ask("QuitNow"), SIGN_OFF)

    def test_remote_peers(self):
        # 127.0.0.2 is on the loopback network but not one of the host's addresses.
        with Client(self.suite, "127.0.0.2") as c:
            self.assertEqual(c.ask("WRITE LOG Security"), REMOTE_LOGIN)
            self.assertEqual(c.ask("LOOKUP boss"), REMOTE_LOGIN)
            self.assertEqual(c.ask("PROXY ADDRESS 10.1.1.1"), REMOTE_PROXY)
            self.assertEqual(c.ask("PROXY HOSTNAME h"), REMOTE_PROXY)
            self.assertEqual(c.ask("HELP"), "+OK Help text ends with '.'")
            text = c.lines()
            self.assertNotIn("Proxy Address <IpAaddress>", text)
            self.assertNotIn("Write Log <LogName>", text)
            self.assertEqual(c.ask("QUIT"), SIGN_OFF)

    def test_client_leaving_without_quit_is_an_error(self):
        # Other tests' connections may fail too (a reset, say): only the
        # records written after this one are looked at.
        before = len(self.suite.log_records("Errors"))
        with Client(self.suite) as c:
            c.ask("VERSION 1")
        def failed():
            for r in self.suite.log_records("Errors")[before:]:
                if (("Error", "Inbound connection failed") in r and
                        ("Error", "Peer has closed network connection") in r):
                    return r
            return None
        r = wait_for(failed, what="the record of the connection left without QUIT")
        self.assertIn(("Module", "Administration Receiver"), r)

    def test_log_client_records_reach_the_logs(self):
        log_client(self.suite, "Security", [("Event", "e2e security one"), ("Detail", "x")],
                   [("Event", "e2e security two")])
        log_client(self.suite, "Errors", [("Event", "e2e error")])
        for log, event in (("Security", "e2e security one"), ("Security", "e2e security two"),
                           ("Errors", "e2e error")):
            r = self.suite.wait_log(log, lambda r, e=event: r.get("Event") == e)
            self.assertRegex(r["Date"], r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
            self.assertTrue(r["Event-ID"])
        first = self.suite.log_records("Security")
        names = [k for k, _ in [r for r in first if dict(r).get("Event") == "e2e security one"][0]]
        self.assertEqual(names, ["Date", "Event-ID", "Event", "Detail"])

    def test_write_log_of_an_unknown_log(self):
        with Client(self.suite) as c:
            self.assertEqual(c.ask("WRITE LOG ../../x"), "-NoSuchObject Log does not exist")
            self.assertIsNone(c.line())

    # -- login --------------------------------------------------------------
    def test_login_clear_and_md5(self):
        self.need_index()
        with Client(self.suite) as c:
            self.assertEqual(c.ask("login clear BOSS s3CRET"), "+OK Boss")
            self.assertEqual(c.ask("LOGIN CLEAR boss S3cret"),
                             "-InappropriateRequest Command out of sequence")
            self.assertEqual(c.ask("READ MESSAGE Router/x.821"), "-InappropriateRequest Invalid operand")
            self.assertEqual(c.ask("DELETE LOG x"), "-InappropriateRequest Not yet implemented")
            self.assertEqual(c.ask("LOOKUP boss@example.test"), "+OK Boss")
            self.assertEqual(c.ask("LOGOUT"), "+OK Logged out")
            self.assertEqual(c.ask("SHOW SERVER"), "-InappropriateRequest Command out of sequence")
            digest = hashlib.md5((c.challenge() + "md5secret").encode()).hexdigest()
            self.assertEqual(c.ask("LOGIN MD5 digest " + digest.upper()), "+OK Digest")
            self.assertEqual(c.ask("TEST SERVER"), "-NoRight No privilege for attempted operation")
            self.assertEqual(c.ask("QUIT"), SIGN_OFF)
        with Client(self.suite) as c:
            wrong = hashlib.md5(("<1.2.3@x>" + "md5secret").encode()).hexdigest()
            self.assertEqual(c.ask("LOGIN MD5 digest " + wrong), REFUSED)
            self.assertEqual(c.ask("LOGIN CLEAR digest md5secret"), REFUSED)
        r = self.suite.wait_log("Security", lambda r: r.get("Mailbox name") == "Digest" and
                                r.get("Reason") == "Mailbox password type does not match")
        self.assertEqual(r["Event"], "Administration login refused")

    def test_lock_out_per_address_and_mailbox(self):
        self.need_index()
        with Client(self.suite, "127.0.0.2") as c:
            for pw in ("bad1", "bad2", "bad3"):
                self.assertEqual(c.ask("LOGIN CLEAR target " + pw), REFUSED)
            self.assertEqual(c.ask("LOGIN CLEAR target rightpw"), REFUSED)
        for log in ("Security", "AdministrationOperations"):
            r = self.suite.wait_log(log, lambda r: r.get("Reason") ==
                                    "Mailbox is locked out from this address")
            self.assertEqual((r["Event"], r["Host address"], r["User name"], r["Mailbox name"]),
                             ("Administration login refused", "127.0.0.2", "target", "Target"))
            self.assertEqual(len(self.records(log, **{"Mailbox name": "Target",
                                                      "Reason": "Password does not match"})), 3)
        with Client(self.suite, "127.0.0.3") as c:
            self.assertEqual(c.ask("LOGIN CLEAR target rightpw"), "+OK Target")
        with Client(self.suite, "127.0.0.2") as c:
            self.assertEqual(c.ask("LOGIN CLEAR target rightpw"), REFUSED)
        for log in ("Security", "AdministrationOperations", "Errors"):
            for record in self.suite.log_records(log):
                self.assertNotIn("bad2", repr(record))

    def test_proxy_address_takes_the_place_of_the_peer(self):
        self.need_index()
        with Client(self.suite) as c:
            self.assertEqual(c.ask("PROXY ADDRESS 192.0.2.50"), "+OK That address will be logged")
            self.assertEqual(c.ask("PROXY HOSTNAME web.example"), "+OK That hostname will be logged")
            for pw in ("w1", "w2", "w3"):
                self.assertEqual(c.ask("LOGIN CLEAR proxied " + pw), REFUSED)
            self.assertEqual(c.ask("LOGIN CLEAR proxied rightpw"), REFUSED)
        r = self.records("Security", **{"Mailbox name": "Proxied"})[-1]
        self.assertEqual((r["Host address"], r["Hostname"], r["Reason"]),
                         ("192.0.2.50", "web.example", "Mailbox is locked out from this address"))
        with Client(self.suite) as c:   # the real address is not locked
            self.assertEqual(c.ask("LOGIN CLEAR proxied rightpw"), "+OK Proxied")

    def test_read_log_old_then_live_records(self):
        self.need_index()
        # A writer's stream has no reply: its records are in the log only once
        # the server read them, so each one is awaited before the next is sent.
        for i in range(3):
            log_client(self.suite, "MessageOperations", [("Event", "old %d" % i)])
            self.suite.wait_log("MessageOperations", lambda r, e="old %d" % i: r.get("Event") == e)
        with Client(self.suite) as c:
            self.assertEqual(c.ask("LOGIN CLEAR boss S3cret"), "+OK Boss")
            self.assertEqual(c.ask("READ LOG MessageOperations 3600"),
                             "+OK '.'-separated log records follow - disconnect when done")
            events = []
            for _ in range(3):
                record = c.lines()
                events.append(dict(l.split(": ", 1) for l in record[:-1])["Event"])
            writer = threading.Thread(target=log_client, args=(self.suite, "MessageOperations") +
                                      tuple([("Event", "new %d" % i)] for i in range(10)))
            writer.start()
            for _ in range(10):
                record = c.lines()
                events.append(dict(l.split(": ", 1) for l in record[:-1])["Event"])
            writer.join()
        self.assertEqual(events, ["old %d" % i for i in range(3)] + ["new %d" % i for i in range(10)])

    def test_read_log_needs_monitor_and_the_session_goes_on(self):
        self.need_index()
        with Client(self.suite) as c:
            self.assertEqual(c.ask("LOGIN CLEAR plain plainpw"), "+OK Plain")
            self.assertEqual(c.ask("READ LOG Errors"), "-NoRight No privilege for attempted operation")
            self.assertEqual(c.ask("VERSION 1"), "+OK That version is acceptable")
            self.assertEqual(c.ask("WRITE LOG Errors"), "-NoRight No privilege for attempted operation")
            self.assertIsNone(c.line())


if __name__ == "__main__":
    unittest.main()
