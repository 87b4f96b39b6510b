"""A gateway built on the client API, against the running server: it
settles a message sent over SMTP (accept, reject, redirect, retry), writes
a new one that POP3 reads, and registers and starts as a service."""

import os
import poplib
import pty
import re
import smtplib
import subprocess
import time
import unittest

import test_routing
from harness import BIN, Suite, free_port, wait_for

HOST = "mx.example.test"
GATEWAY = os.path.join(BIN, "api_gateway")

MESSAGE = (b"From: sender@" + HOST.encode() + b"\r\n"
           b"To: gw1@" + HOST.encode() + b"\r\n"
           b"Subject: to the gateway\r\n"
           b"\r\n"
           b"first line\r\n"
           b".a line that begins with a dot\r\n" +
           b"G" * 1500 + b"\r\n"
           b"last line\r\n")


def pop3_messages(port, user):
    """Every message of the mailbox, as bytes with CR LF line ends."""
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    try:
        p.user(user)
        p.pass_("secret")
        count, _ = p.stat()
        return [b"\r\n".join(p.retr(i + 1)[1]) + b"\r\n" for i in range(count)]
    finally:
        p.quit()


def header_and_body(message):
    head, _, body = message.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pop3 = free_port()
        cls.suite = Suite({"WorkPollInterval": "1", "ConfigurationPollInterval": "2",
                           "Pop3InboundPort": cls.pop3})
        s = cls.suite
        test_routing.set_host_parameters(s, {"Hostname": "mx", "Domain": "example.test",
                                             "NameServer": "127.0.0.1"})
        cls.dns = test_routing.NameServer(s.port("domain"), {HOST: [("A", "127.0.0.1")]})
        cls.gw = s.make_mailbox("gw", users=["gw1", "gw2", "gw3", "gw4"],
                                attributes={"ClientType": "Gate: test gateway"})
        for name in ("sender", "local", "reader"):
            s.make_mailbox(name, users=[name], password="Clear: secret")
        s.start()
        s.ports["pop3-setting"] = cls.pop3
        s.wait_port("pop3-setting")

        def indexed():
            path = s.path("Mailboxes", "_Mailboxes.idx")
            if not os.path.exists(path):
                return False
            with open(path, "rb") as f:
                return b"gw:Gate:" in f.read()
        wait_for(indexed, 30, what="the mailbox index listing gw")

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()
        cls.dns.stop()

    def run_gateway(self, out):
        """The gateway in a pseudo-terminal; its console output."""
        env = dict(self.suite.env, GATE_OUT=out, GATE_REDIRECT="<local@%s>" % HOST,
                   GATE_FROM="<gw@%s>" % HOST, GATE_TO="<reader@%s>" % HOST)
        master, slave = pty.openpty()
        proc = subprocess.Popen([GATEWAY], env=env, stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=slave, start_new_session=True)
        os.close(slave)
        output = b""
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            proc.wait(30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
        return proc.returncode, output.decode(errors="replace")

    def record(self, **fields):
        return self.suite.wait_log("MessageOperations",
                                   lambda r: all(r.get(k) == v for k, v in fields.items()), 30)

    def test_gateway_settles_every_recipient_and_writes_a_message(self):
        s = self.suite
        names = ["gw%d@%s" % (i, HOST) for i in range(1, 5)]
        with smtplib.SMTP("127.0.0.1", s.port("smtp"), timeout=30) as c:
            c.sendmail("sender@" + HOST, names, MESSAGE)
        wait_for(lambda: s.files(self.gw), 30, what="the message in gw")
        original = s.files(self.gw)

        out = os.path.join(s.dir, "gateway.out")
        code, console = self.run_gateway(out)
        self.assertEqual(code, 0, console)
        self.assertIn("gateway done", console)
        written_id = re.search(r"written (\S+)", console).group(1)

        # What the gateway read: every field and line as sent, the server's
        # "Received:" field aside.
        with open(out, encoding="utf-8") as f:
            items = [line.rstrip("\n").split("\t", 2) for line in f]
        fields = [(i[1], i[2]) for i in items if i[0] == "F" and i[1] != "Received"]
        self.assertEqual(fields, [("From", "sender@" + HOST), ("To", "gw1@" + HOST),
                                  ("Subject", "to the gateway")])
        lines, current = [], ""
        for kind, ends, text in (i for i in items if i[0] == "L"):
            current += text
            if ends == "1":
                lines.append(current)
                current = ""
        self.assertEqual(lines, ["first line", ".a line that begins with a dot", "G" * 1500,
                                 "last line"])

        # Rejected: the report in the sender's mailbox with term and reason.
        def report():
            return [m for m in pop3_messages(self.pop3, "sender") if b"Undeliverable mail" in m]
        reports = wait_for(report, 30, what="the report")
        self.assertIn(b"Unable to deliver mail to the following recipient(s):\r\n\r\n<" +
                      names[1].encode() + b">:\r\n\tgateway term:\r\n\tgateway reason\r\n",
                      reports[0])
        self.assertIn(b"The rejected message follows:\r\n\r\n", reports[0])
        self.assertTrue(reports[0].endswith(MESSAGE), reports[0][-200:])

        # Redirected: the whole message for the local user.
        redirected = wait_for(lambda: pop3_messages(self.pop3, "local"), 30, what="redirection")
        self.assertEqual(len(redirected), 1)
        self.assertIn(b" API redirector)\r\n", redirected[0])
        self.assertIn(b"\tfor <" + names[2].encode() + b">", redirected[0])
        self.assertTrue(redirected[0].endswith(MESSAGE))

        # Retried: one new file in gw with only that recipient.
        left = s.files(self.gw)
        self.assertEqual(len(left), 1)
        self.assertNotEqual(left, original)
        with open(left[0], "rb") as f:
            retry = f.read()
        envelope = retry.split(b"DATA\r\n", 1)[0]
        self.assertEqual(envelope, b"MAIL FROM:<sender@" + HOST.encode() + b">\r\nRCPT TO:<" +
                         names[3].encode() + b">\r\n")
        self.assertTrue(retry.endswith(MESSAGE.replace(b"\r\n.", b"\r\n..") + b".\r\n"))

        # The records of the settled message.
        rid = self.record(Event="Recipient accepted by client")["Received-ID"]
        self.assertEqual(self.record(Event="Recipient accepted by client",
                                     **{"Received-ID": rid})["Recipient"], "<%s>" % names[0])
        rejected = self.record(Event="Recipient non-delivered by client", **{"Received-ID": rid})
        self.assertEqual((rejected["Recipient"], rejected["Offending address term"],
                          rejected["Reason"], rejected["Mailbox"]),
                         ("<%s>" % names[1], "gateway term", "gateway reason", "gw"))
        self.assertEqual(self.record(Event="Recipient redirected by client",
                                     **{"Received-ID": rid})["Recipient"], "<%s>" % names[2])
        self.record(Event="Message accepted by client", **{"Received-ID": rid})
        self.record(Event="Recipient submitted by client", Recipient="<reader@%s>" % HOST,
                    **{"Received-ID": written_id})
        self.record(Event="Message submitted by client", **{"Received-ID": written_id})

        # The written message: the "API" field, the subject folded, the long
        # line split, the dot line as written.
        written = wait_for(lambda: pop3_messages(self.pop3, "reader"), 30, what="written message")
        self.assertEqual(len(written), 1)
        head, body = header_and_body(written[0])
        self.assertIn(" API)", b"\r\n".join(head).decode())
        self.assertIn(b"\tid " + written_id.encode() + b";", head)
        subject = head.index(next(h for h in head if h.startswith(b"Subject: ")))
        folded = head[subject:subject + 4]
        self.assertTrue(all(h.startswith(b"\t") for h in folded[1:3]), folded)
        self.assertLessEqual(len(folded[0]), 72)
        self.assertTrue(all(len(h) <= 73 and h.endswith(b" ") for h in folded[:2]), folded)
        sent = "".join("subject%d " % (i % 10) for i in range(30))[:200].encode()
        self.assertEqual(folded[0][len(b"Subject: "):] + folded[1][1:] + folded[2][1:], sent)
        self.assertEqual(folded[3], b"To: <reader@" + HOST.encode() + b">")
        self.assertEqual(body, b"first line\r\n.begins with a dot\r\n" + b"w" * 72 + b"\r\n" +
                         b"w" * 28 + b"\r\n")

        # Started in a console: its type is listed, no service was made.
        with open(s.path("_ClientTypes.dat"), "rb") as f:
            self.assertIn(b"Gate: test gateway\r\n", f.read())
        self.assertNotEqual(s.qlmsc("query", "Gate").returncode, 0)

    def test_start_outside_console_and_service_fails(self):
        s = self.suite
        out = subprocess.run([GATEWAY], env=s.env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 1)
        self.suite.wait_log("Errors", lambda r: r.get("Error") == "Failed to start service" and
                            r.get("Service name") == "Gate" and
                            r.get("Service description") == "test gateway")
        with open(s.path("Gate.log")) as f:
            self.assertIn("Can't connect to Service Control Manager", f.read())


class GatewayService(unittest.TestCase):
    """Registered and started through the service stand-in (root only)."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("registering a client type needs root")
        self.suite = Suite({"WorkPollInterval": "1"})
        self.addCleanup(self.suite.close)

    def tool(self, *args, stdin=None):
        return subprocess.run([os.path.join(BIN, "qlmacct"), *args], env=self.suite.env,
                              input=stdin, capture_output=True, text=True, timeout=60)

    def gateway(self, *args):
        return subprocess.run([GATEWAY, *args], env=self.suite.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def password(self, service):
        with open(os.path.join(self.suite.root, "services.d", service, "password")) as f:
            return f.read()

    def test_register_start_stop_and_deregister(self):
        s = self.suite
        self.assertEqual(self.tool("add", "mailuser", "--password-stdin", stdin="secret\n")
                         .returncode, 0)
        out = self.gateway("register", GATEWAY)
        self.assertEqual(out.returncode, 0, out.stderr)
        query = s.qlmsc("query", "Gate").stdout
        for expected in ("test gateway", "auto", "Quillon Mail", ".\\mailuser"):
            self.assertIn(expected, query)
        with open(s.path("_ClientTypes.dat"), "rb") as f:
            self.assertIn(b"Gate: test gateway\r\n", f.read())
        secret = self.password("Gate")
        self.assertEqual(self.password("Quillon Mail"), secret)
        self.assertEqual(self.tool("check", "mailuser", stdin=secret + "\n").returncode, 0)
        self.assertNotEqual(self.tool("check", "mailuser", stdin="secret\n").returncode, 0)

        started = time.monotonic()
        out = s.qlmsc("start", "Gate")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("running", s.qlmsc("query", "Quillon Mail").stdout)

        def logged():
            path = s.path("Gate.log")
            if not os.path.exists(path):
                return False
            with open(path) as f:
                return "Gate started" in f.read()
        wait_for(logged, 20, what="Gate.log")
        self.assertLess(time.monotonic() - started, 10)
        query = s.qlmsc("query", "Gate").stdout
        self.assertIn("running", query)
        pid = int(re.search(r"Pid: (\d+)", query).group(1))
        out = s.qlmsc("stop", "Gate")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("stopped", s.qlmsc("query", "Gate").stdout)

        def ended():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                return True
        # The program decides to end once its service stopped.
        wait_for(ended, 10, what="the gateway to end")
        s.qlmsc("stop", "Quillon Mail")

        out = self.gateway("deregister")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotEqual(s.qlmsc("query", "Gate").returncode, 0)
        with open(s.path("_ClientTypes.dat"), "rb") as f:
            self.assertNotIn(b"Gate:", f.read())


if __name__ == "__main__":
    unittest.main()
