"""The SMTP receiver end to end: real clients and raw sockets against the
server, checking the message files in "Router" and the log records."""

import os
import pty
import re
import resource
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BIN, Suite, wait_for

VERSION = "Quillon Mail 2.0 DO23"
ID = r"[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{4}"
DATE = (r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
        r" \d{4} \d\d:\d\d:\d\d [+-]\d{4}")
TCPIP_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"


class Client:
    """A raw SMTP client that always ends its lines with CR LF."""

    def __init__(self, port, source=None):
        self.sock = socket.create_connection(
            ("127.0.0.1", port), timeout=30,
            source_address=(source, 0) if source else None)
        self.file = self.sock.makefile("rb")
        self.greeting = self.reply()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def reply(self):
        lines = []
        while True:
            line = self.file.readline()
            if not line:
                raise EOFError("connection closed")
            if not line.endswith(b"\r\n"):
                raise AssertionError("reply line without CR LF: %r" % line)
            lines.append(line[:-2].decode())
            if len(line) < 6 or line[3:4] != b"-":
                return lines

    def cmd(self, line):
        self.send((line if isinstance(line, bytes) else line.encode()) + b"\r\n")
        return self.reply()

    def at_end(self):
        try:
            return self.file.read() == b""
        except OSError:
            return True

    def close(self):
        self.file.close()
        self.sock.close()


# A remote recipient whose message stays in "Router": the router asks the
# name service about its domain, which never answers here, and tries it
# later.
WAITING = "someone@waiting.example"


class SmtpSuite(Suite):
    """The server with host parameters that give it a fully qualified name
    where the system has none, and optionally a file size limit."""

    def __init__(self, config=None):
        super().__init__(config)
        self.set_registry({"Hostname": "mx", "Domain": "example.test"}, TCPIP_KEY)
        self.host = None

    def start_limited(self, file_size):
        """Starts the console server with RLIMIT_FSIZE: a write past the
        limit fails (SIGXFSZ ignored), as on a full disk."""
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        self.mode = "console"
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([os.path.join(BIN, "qlmserv")], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                     start_new_session=True, preexec_fn=limit)
        os.close(slave)
        self.wait_port("smtp")

    def client(self, source=None):
        c = Client(self.port("smtp"), source)
        m = re.fullmatch(r"220 (\S+) %s SMTP ready" % re.escape(VERSION), c.greeting[0])
        if m is None or len(c.greeting) != 1:
            raise AssertionError("bad greeting %r" % c.greeting)
        self.host = m.group(1)
        return c

    def router_files(self, ext=".821"):
        return self.files("Router", ext=ext)

    def in_flight(self):
        """The message files being written in "Router": without a name yet,
        or under a ".tmp" one where the system can't make them so."""
        return self.router_files(".tmp") + self.unnamed_files("Router")

    def wait_files(self, count):
        return wait_for(lambda: len(self.router_files()) == count and self.router_files(),
                        what="%d message files" % count)

    def read_only_file(self):
        files = self.wait_files(1)
        with open(files[0], "rb") as f:
            return f.read()


def split_message(test, data):
    """The envelope lines, the "Received:" field's lines and the rest."""
    test.assertTrue(data.endswith(b"\r\n.\r\n"), data[-40:])
    lines = data.split(b"\r\n")
    data_at = lines.index(b"DATA") if b"DATA" in lines else [l.upper() for l in lines].index(b"DATA")
    envelope = lines[:data_at + 1]
    field = [lines[data_at + 1]]
    i = data_at + 2
    while lines[i].startswith(b"\t"):
        field.append(lines[i])
        i += 1
    return envelope, field, b"\r\n".join(lines[i:])


class ReceiveTest(unittest.TestCase):
    def setUp(self):
        self.suite = SmtpSuite(self.config())
        self.addCleanup(self.suite.close)
        self.start()
        self.clients = []

    def config(self):
        return {}

    def start(self):
        self.suite.start()

    def tearDown(self):
        for c in self.clients:
            c.close()

    def client(self, source=None):
        c = self.suite.client(source)
        self.clients.append(c)
        return c

    def check_received(self, field, helo=None, peer_name="localhost"):
        """The receiver's field, exactly; returns its identifier."""
        H = self.suite.host
        first = "Received: from %s[127.0.0.1]" % (peer_name + " " if peer_name else "")
        pattern = [re.escape(first)]
        if helo is not None:
            pattern.append(re.escape("\t(HELO %s)" % helo))
        pattern += [re.escape("\tby %s (%s listener)" % (H, VERSION)),
                    "\tid (%s);" % ID, "\t" + DATE]
        text = [line.decode() for line in field]
        self.assertEqual(len(text), len(pattern), text)
        ident = None
        for line, p in zip(text, pattern):
            m = re.fullmatch(p, line)
            self.assertIsNotNone(m, "%r does not match %r" % (line, p))
            if m.groups() and m.group(1) and re.fullmatch(ID, m.group(1)):
                ident = m.group(1)
        return ident

    def message_record(self, ident):
        return self.suite.wait_log(
            "SmtpOperations",
            lambda r: r.get("Event") == "Message received" and r.get("Received-ID") == ident)


class RealClients(ReceiveTest):
    BODY = ("Subject: test\r\nFrom: a@example.com\r\n\r\nfirst line\r\n.starts with a dot\r\n"
            "..two dots\r\n.\r\nlast\r\n")
    STUFFED = (b"Subject: test\r\nFrom: a@example.com\r\n\r\nfirst line\r\n..starts with a dot\r\n"
               b"...two dots\r\n..\r\nlast\r\n.\r\n")

    def check_file(self, mail, rcpts, helo):
        data = self.suite.read_only_file()
        envelope, field, rest = split_message(self, data)
        self.assertEqual(envelope, [mail] + rcpts + [envelope[-1]])
        self.assertEqual(envelope[-1].upper(), b"DATA")
        ident = self.check_received(field, helo=helo)
        self.assertEqual(rest, self.STUFFED)
        record = self.message_record(ident)
        self.assertEqual(record["Host address"], "127.0.0.1")
        self.assertEqual(record["Hostname"], "localhost")
        self.assertRegex(record["Connection-ID"], ID)
        self.assertNotEqual(record["Connection-ID"], ident)

    def test_python_smtplib(self):
        self.client().close()   # learns the host name
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), local_hostname="client.example") as s:
            refused = s.sendmail("a@example.com", ["bob@example.org", "carol@" + self.suite.host],
                                 self.BODY)
            self.assertEqual(refused, {})
        self.check_file(b"mail FROM:<a@example.com>",
                        [b"rcpt TO:<bob@example.org>", b"rcpt TO:<carol@%s>" % self.suite.host.encode()],
                        "client.example")

    def test_curl(self):
        self.client().close()
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        body = os.path.join(d, "body.txt")
        with open(body, "w", newline="") as f:
            f.write(self.BODY)
        out = subprocess.run(
            ["curl", "-sS", "--max-time", "60", "smtp://127.0.0.1:%d/client.example" % self.suite.port("smtp"),
             "--mail-from", "a@example.com", "--mail-rcpt", "bob@example.org", "-T", body],
            capture_output=True, text=True, timeout=90)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.check_file(b"MAIL FROM:<a@example.com>", [b"RCPT TO:<bob@example.org>"], "client.example")

    @unittest.skipIf(shutil.which("swaks") is None, "swaks is not installed")
    def test_swaks(self):
        self.client().close()
        out = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.suite.port("smtp")),
             "--protocol", "SMTP", "--helo", "client.example", "--from", "a@example.com",
             "--to", "bob@example.org", "--data", "-"],
            input=self.BODY.replace("\r\n", "\n")[:-1], capture_output=True, text=True, timeout=90)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.check_file(b"MAIL FROM:<a@example.com>", [b"RCPT TO:<bob@example.org>"], "client.example")


class CommandTable(ReceiveTest):
    COMMAND_STATE = [
        ("FROB", "500 Command not recognized"),
        ("EHLO client.example", "500 Command not recognized"),
        ("RCPT TO:<bob@example.org>", "503 Command out of sequence"),
        ("DATA", "503 Command out of sequence"),
        ("SEND FROM:<a@example.com>", "502 Command not implemented"),
        ("SOML FROM:<a@example.com>", "502 Command not implemented"),
        ("SAML FROM:<a@example.com>", "502 Command not implemented"),
        ("TURN", "502 Command not implemented"),
        ("EXPN staff", "502 Command not implemented"),
        ("RSET", "250 OK"),
        ("VRFY bob", "252 Cannot VRFY, but will take message and attempt delivery"),
        ("HELP", "214 Try MAIL <originator> or QUIT"),
        ("noop", "250 OK"),
        ("helo client.example", "250 OK"),
        ("DEBUG", "500 Command not recognized"),
        ("WIZ", "500 Command not recognized"),
    ]
    RECIPIENTS_STATE = [
        ("FROB", "500 Command not recognized"),
        ("MAIL FROM:<c@example.com>", "503 Command out of sequence"),
        ("SEND FROM:<a@example.com>", "503 Command out of sequence"),
        ("SOML FROM:<a@example.com>", "503 Command out of sequence"),
        ("SAML FROM:<a@example.com>", "503 Command out of sequence"),
        ("TURN", "503 Command out of sequence"),
        ("EXPN staff", "502 Command not implemented"),
        ("VRFY bob", "252 Cannot VRFY, but will take message and attempt delivery"),
        ("HELP", "214 Try RCPT <recipient>, DATA or RSET"),
        ("NOOP", "250 OK"),
        # Stored as sent; a waiting domain keeps the file in "Router" (a
        # recipient the router cannot take would be reported at once).
        ("rcpt to:<Someone@Waiting.EXAMPLE>", "250 OK"),
        ("DEBUG", "500 Command not recognized"),
        ("WIZ please", "500 Command not recognized"),
    ]

    def test_every_command_in_both_states(self):
        c = self.client()
        for line, expected in self.COMMAND_STATE:
            self.assertEqual(c.cmd(line), [expected], line)
        self.assertEqual(c.cmd("MAIL FROM:<a@example.com>"), ["250 OK"])
        for line, expected in self.RECIPIENTS_STATE:
            self.assertEqual(c.cmd(line), [expected], line)
        # Still the same transaction: DATA with the one recipient stored.
        self.assertEqual(c.cmd("DATA"), ["354 Start mail input; end with <CRLF>.<CRLF>"])
        c.send("Subject: x\r\n\r\nbody\r\n.\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        self.assertEqual(c.cmd("QUIT"), ["221 %s closing connection" % self.suite.host])
        self.assertTrue(c.at_end())
        data = self.suite.read_only_file()
        envelope, field, rest = split_message(self, data)
        self.assertEqual(envelope, [b"MAIL FROM:<a@example.com>",
                                    b"rcpt to:<Someone@Waiting.EXAMPLE>", b"DATA"])
        self.check_received(field, helo="client.example")
        self.assertEqual(rest, b"Subject: x\r\n\r\nbody\r\n.\r\n")

    def test_debug_and_wiz_write_security_records(self):
        c = self.client()
        c.cmd("DEBUG")
        c.cmd("MAIL FROM:<>")
        c.cmd("wiz  magic words")
        c.cmd("QUIT")
        for command in ("DEBUG", "wiz  magic words"):
            r = self.suite.wait_log("Security", lambda r, w=command: r.get("Command") == w)
            self.assertEqual(r["Event"], "Suspicious SMTP command received")
            self.assertEqual(r["Host address"], "127.0.0.1")
            self.assertEqual(r["Hostname"], "localhost")
            self.assertRegex(r["Connection-ID"], ID)
        ident = r["Connection-ID"]
        for event in ("Inbound SMTP connection", "Inbound SMTP connection ended"):
            record = self.suite.wait_log("SmtpOperations", lambda r, e=event: r.get("Event") == e
                                         and r.get("Connection-ID") == ident)
            self.assertEqual((record["Hostname"], record["Host address"]), ("localhost", "127.0.0.1"))

    def test_rset_quit_helo_and_lost_connection_leave_no_file(self):
        def open_transaction():
            c = self.client()
            self.assertEqual(c.cmd("MAIL FROM:<a@example.com>"), ["250 OK"])
            self.assertEqual(c.cmd("RCPT TO:<bob@example.org>"), ["250 OK"])
            self.assertEqual(len(self.suite.in_flight()), 1)
            return c
        c = open_transaction()
        self.assertEqual(c.cmd("RSET"), ["250 OK"])
        self.assertEqual(self.suite.in_flight(), [])
        self.assertEqual(c.cmd("RCPT TO:<bob@example.org>"), ["503 Command out of sequence"])
        c = open_transaction()
        self.assertEqual(c.cmd("HELO other.example"), ["250 OK"])
        self.assertEqual(self.suite.in_flight(), [])
        self.assertEqual(c.cmd("RCPT TO:<bob@example.org>"), ["503 Command out of sequence"])
        c = open_transaction()
        self.assertEqual(c.cmd("QUIT"), ["221 %s closing connection" % self.suite.host])
        self.assertTrue(c.at_end())
        self.assertEqual(self.suite.in_flight(), [])
        # Dropped in the middle of the data.
        c = open_transaction()
        c.cmd("DATA")
        c.send("Subject: cut off\r\n\r\nhalf a mess")
        c.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(c.at_end())
        wait_for(lambda: self.suite.in_flight() == [], what="the file to go")
        self.assertEqual(self.suite.router_files(), [])

    def test_data_without_recipients_and_long_body_lines(self):
        c = self.client()
        c.cmd("HELO [127.0.0.1]")
        self.assertEqual(c.cmd("MAIL FROM:<>"), ["250 OK"])
        self.assertEqual(c.cmd("DATA"), ["354 Start mail input; end with <CRLF>.<CRLF>"])
        c.send("Subject: nobody\r\n\r\n.\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        # The router takes a file without recipients at once: the stored
        # form is looked at in a file that waits for a remote recipient
        # (the name service here never answers, so it stays).
        self.assertEqual(c.cmd("MAIL FROM:<>"), ["250 OK"])
        self.assertEqual(c.cmd("RCPT TO:<" + WAITING + ">"), ["250 OK"])
        self.assertEqual(c.cmd("DATA"), ["354 Start mail input; end with <CRLF>.<CRLF>"])
        # A "." that is a piece of a long line, not a line start, and a long
        # line without a line end before the final ".".
        long_dot = "x" * 1023 + "."
        c.send("Subject: long\r\n\r\n" + long_dot + "\r\n" + "y" * 3000 + "\r\n..\r\n.\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        data = self.suite.read_only_file()
        envelope, field, rest = split_message(self, data)
        self.assertEqual(envelope, [b"MAIL FROM:<>", b"RCPT TO:<" + WAITING.encode() + b">", b"DATA"])
        self.check_received(field)   # HELO of the bracketed address: no HELO line
        self.assertEqual(rest, ("Subject: long\r\n\r\n" + long_dot + "\r\n" + "y" * 3000 +
                                "\r\n..\r\n.\r\n").encode())

    def test_no_helo_with_known_peer_name(self):
        c = self.client()
        self.assertEqual(c.cmd("MAIL FROM:<>"), ["250 OK"])
        c.cmd("RCPT TO:<" + WAITING + ">")
        self.assertEqual(c.cmd("DATA"), ["354 Start mail input; end with <CRLF>.<CRLF>"])
        c.send("Subject: no helo\r\n\r\nbody\r\n.\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        envelope, field, rest = split_message(self, self.suite.read_only_file())
        self.check_received(field, helo="")   # "(HELO " directly followed by ")"

    def test_helo_is_one_word(self):
        c = self.client()
        c.cmd("HELO evil id 1111_2222_3333_4444_5555; x")
        c.cmd("MAIL FROM:<a@example.com>")
        c.cmd("RCPT TO:<" + WAITING + ">")
        c.cmd("DATA")
        c.send("\r\n.\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        envelope, field, rest = split_message(self, self.suite.read_only_file())
        ident = self.check_received(field, helo="evil")
        self.message_record(ident)


class TimeoutSetting(ReceiveTest):
    def config(self):
        return {"SmtpTimeoutCommand": 1}

    def test_idle_connection_is_closed_after_the_command_timeout(self):
        c = self.client()
        self.assertEqual(c.cmd("NOOP"), ["250 OK"])
        self.assertTrue(c.at_end())   # closed by the server, without a reply


class ReturnPath(ReceiveTest):
    def start(self):
        # The delivery index is built from the mailbox tree at start and
        # then once a poll interval: the mailbox must be there first.
        self.suite.make_mailbox("bob", users=["bob"])
        self.suite.start()

    def test_domain_without_dot(self):
        c = self.client()
        self.assertEqual(c.cmd("MAIL FROM:<user@host>"), [
            "501-Syntax error in return path",
            "501-You must use a fully-qualified domain name:",
            "501 'MAIL FROM:<user@example.com>', not 'MAIL FROM:<user@host>'"])
        self.assertEqual(c.cmd("MAIL FROM: <user@>  "), [
            "501-Syntax error in return path",
            "501-You must use a fully-qualified domain name:",
            "501 'MAIL FROM:<user@example.com>', not 'MAIL FROM:<user@host>'"])
        self.assertEqual(c.cmd("RCPT TO:<bob@example.org>"), ["503 Command out of sequence"])
        self.assertEqual(self.suite.in_flight(), [])

    def test_stored_as_received(self):
        for line in ("MAIL FROM:<>", "mail from:\t<@relay.example:a@b.example>\t> ",
                     "MAIL", "MAIL FROM:<@first>"):
            c = self.client()
            if line == "MAIL FROM:<@first>":
                # "@" first does not count: a bare local name, not a user.
                self.assertEqual(self.local_name_reply(c, "@first")[-1],
                                 "550 If your mail were non-delivered you would never hear about it", line)
                c.cmd("QUIT")
                continue
            reply = c.cmd(line)
            self.assertEqual(reply, ["250 OK"], line)
            c.cmd("RCPT TO:<" + WAITING + ">")
            c.cmd("DATA")
            c.send(".\r\n")
            self.assertEqual(c.reply(), ["250 OK"])
            c.cmd("QUIT")
            data = self.suite.read_only_file()
            self.assertEqual(data.split(b"\r\n")[0], line.encode())
            os.unlink(self.suite.router_files()[0])

    def local_name_reply(self, c, name):
        """The reply to a bare local name, waiting while the delivery index
        is not yet loaded ("452")."""
        def ask():
            r = c.cmd("MAIL FROM:<%s>" % name)
            return None if r == ["452 Failed to look up address"] else r
        return wait_for(ask, what="the delivery index")

    def test_bare_local_name(self):
        self.suite.make_mailbox("bob", users=["bob"])
        c = self.client()
        self.assertEqual(self.local_name_reply(c, "nosuchuser"), [
            "550-That address does not exist",
            "550 If your mail were non-delivered you would never hear about it"])
        reply = self.local_name_reply(c, "bob")
        self.assertEqual(reply, ["250 OK"])
        c.cmd("RCPT TO:<" + WAITING + ">")
        c.cmd("DATA")
        c.send(".\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        self.assertEqual(self.suite.read_only_file().split(b"\r\n")[0],
                         b"MAIL FROM:<bob@%s>" % self.suite.host.encode())


class Relaying(ReceiveTest):
    UNTRUSTED = "127.0.0.2"
    REMOTE = ["RCPT TO:<bob@example.org>", "RCPT TO: bob@example.org",
              "RCPT TO:<@%(H)s:bob@example.org>", "RCPT TO:<@%(H)s,@other.example:bob@%(H)s>",
              "RCPT TO:@relay.example:bob@%(H)s", "RCPT TO:<\"bob@%(H)s\"@example.org>",
              "RCPT TO:<bob@%(H)s.>"]
    LOCAL = ["RCPT TO:<bob@%(H)s>", "RCPT TO:<BOB@%(HU)s>", "RCPT TO:<bob>", "RCPT TO:<bob@[127.0.0.1]>",
             "RCPT TO:<\"a@example.org\"@%(H)s>", "RCPT TO:<bob@%(SHORT)s>"]

    def config(self):
        # With a relay host the router knows every other domain is remote
        # without asking the name service.
        return {"MailServerHost": "smarthost.example"}

    def lines(self, table):
        H = self.suite.host
        short = socket.gethostname().split(".")[0]
        return [t % {"H": H, "HU": H.upper(), "SHORT": short} for t in table]

    def test_untrusted_peer(self):
        c = self.client(self.UNTRUSTED)
        c.cmd("HELO client.example")
        self.assertEqual(c.cmd("MAIL FROM:<a@example.com>"), ["250 OK"])
        local = self.lines(self.LOCAL)
        for line in self.lines(self.REMOTE):
            self.assertEqual(c.cmd(line), ["550 Relaying denied"], line)
        for line in local:
            self.assertEqual(c.cmd(line), ["250 OK"], line)
        c.cmd("DATA")
        c.send(".\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        envelope = self.suite.read_only_file().split(b"\r\n")
        self.assertEqual(envelope[1:1 + len(local)], [l.encode() for l in local])
        self.assertEqual(envelope[1 + len(local)], b"DATA")

    def test_trusted_peers(self):
        # A local peer (127.0.0.1 is one of the host's addresses) relays.
        c = self.client()
        c.cmd("MAIL FROM:<a@example.com>")
        for line in self.lines(self.REMOTE):
            self.assertEqual(c.cmd(line), ["250 OK"], line)
        # So does an address listed in "SmtpRelayAddresses", from the next
        # session on.
        self.suite.write_config({"SmtpRelayAddresses": "10.9.9.9  %s" % self.UNTRUSTED})
        c = self.client(self.UNTRUSTED)
        c.cmd("MAIL FROM:<a@example.com>")
        self.assertEqual(c.cmd("RCPT TO:<bob@example.org>"), ["250 OK"])


class LongLines(ReceiveTest):
    def test_long_command_lines(self):
        c = self.client()
        # Exactly 1023 characters is a line; longer ones get one reply.
        self.assertEqual(c.cmd("NOOP " + "x" * 1018), ["250 OK"])
        self.assertEqual(c.cmd("NOOP " + "x" * 1019), ["500 Line too long"])
        self.assertEqual(c.cmd("MAIL FROM:<" + "a" * 5000 + "@example.com>"), ["500 Line too long"])
        self.assertEqual(self.suite.in_flight(), [])
        self.assertEqual(c.cmd("MAIL FROM:<a@example.com>"), ["250 OK"])
        self.assertEqual(c.cmd("RCPT TO:<" + "b" * 3000 + "@example.org>"), ["500 Line too long"])
        self.assertEqual(c.cmd("RCPT"), ["250 OK"])
        self.assertEqual(c.cmd("RCPT TO:<c@example.org>"), ["250 OK"])
        self.assertEqual(c.cmd("DATA"), ["354 Start mail input; end with <CRLF>.<CRLF>"])
        c.send(".\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        envelope = self.suite.read_only_file().split(b"\r\n")[:4]
        self.assertEqual(envelope, [b"MAIL FROM:<a@example.com>", b"RCPT",
                                    b"RCPT TO:<c@example.org>", b"DATA"])


class WriteFailure(ReceiveTest):
    LIMIT = 256 * 1024

    def start(self):
        self.suite.start_limited(self.LIMIT)

    def test_discarding_after_a_failed_write(self):
        c = self.client()
        c.cmd("MAIL FROM:<a@example.com>")
        c.cmd("RCPT TO:<bob@example.org>")
        c.cmd("DATA")
        line = "z" * 998 + "\r\n"
        c.send("Subject: big\r\n\r\n" + line * (2 * self.LIMIT // len(line)) + ".\r\n")
        self.assertEqual(c.reply(), ["452 Failed to write message file"])
        self.assertEqual(self.suite.in_flight(), [])
        self.assertEqual(self.suite.router_files(), [])
        error = self.suite.wait_log("Errors", lambda r: r.get("Error") == "Can't write file")
        self.assertEqual(error["Module"], "SMTP Receiver")
        self.assertTrue(error["Filename"].startswith(self.suite.path("Router") + os.sep), error)
        # Back in state Command: the next message goes through.
        self.assertEqual(c.cmd("RCPT TO:<bob@example.org>"), ["503 Command out of sequence"])
        c.cmd("MAIL FROM:<a@example.com>")
        c.cmd("RCPT TO:<" + WAITING + ">")
        c.cmd("DATA")
        c.send("small\r\n.\r\n")
        self.assertEqual(c.reply(), ["250 OK"])
        self.suite.wait_files(1)


if __name__ == "__main__":
    unittest.main()
