"""TEST SERVER and TEST DOMAIN over the administration protocol against the
running server: a loopback name server names the local host as its own mail
exchanger, "QLM-IMAP" is a service of the stand-in, the SMTP listener has a
port of its own and "smtp" (outbound) leads to a scripted server."""

import os
import smtplib
import socket
import threading
import unittest

import test_admin
import test_routing
from harness import DirectoryOpens, Suite, connects, free_port, wait_for
from sink import Sink

HOST = "mx.example.test"
SCRIPTED = "127.0.0.2"
PASSED = "+OK All tests passed"
FAILED = "#ObjectAccessFailed At least one test failed"


class Greeter:
    """Listens on a port of every address and greets each connection with
    one line, keeping the lines it is sent."""

    def __init__(self, port, greeting):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", port))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.greeting = greeting
        self.received = []
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(5)
                conn.sendall(self.greeting + b"\r\n")
                try:
                    self.received.append(conn.makefile("rb").readline())
                except OSError:
                    pass

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class SelfTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inbound, cls.pop3 = free_port(), free_port()
        cls.base_config = {"SmtpInboundPort": cls.inbound, "Pop3InboundPort": cls.pop3,
                           "WorkPollInterval": 1, "ConfigurationPollInterval": 1,
                           "SenderMinimumRetryInterval": 3600}
        cls.suite = s = Suite(cls.base_config)
        test_routing.set_host_parameters(s, {"Hostname": "mx", "Domain": "example.test",
                                             "NameServer": "127.0.0.1"})
        cls.dns = test_routing.NameServer(s.port("domain"), {
            HOST: [("MX", (10, HOST)), ("A", "127.0.0.1")],
            "remote.test": [("MX", (10, "[%s]" % SCRIPTED))],
            "wall.example.test": [],
        })
        cls.sink = Sink(SCRIPTED, s.port("smtp"))
        out = s.qlmsc("create", "QLM-IMAP", "/bin/true", "--start", "disabled")
        assert out.returncode == 0, out.stderr
        s.make_mailbox("Boss", users=["boss"], password="Clear: bosspw",
                       attributes={"Privileges": "Administration"})
        s.make_mailbox("DeadLetters", attributes={"FinalDestination": "1"})
        # The web server's home page, which its probe asks for.
        os.makedirs(s.path("Http"), exist_ok=True)
        with open(s.path("Http", "index.htm"), "w") as f:
            f.write("<html><body>Quillon Mail</body></html>\n")
        s.start("console", wait_port=None)
        for port in (cls.inbound, cls.pop3, s.port("nwd-mbadmin")):
            wait_for(lambda p=port: connects(p), what="port %d" % port)

        def logged_in():
            with test_admin.Client(s) as c:
                return c.ask("LOGIN CLEAR boss bosspw") == "+OK Boss"
        wait_for(logged_in, 30, 0.5, "the delivery index")
        s.wait_self_test()   # the reaper's own run, before the tests count descriptors

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()
        cls.sink.stop()
        cls.dns.stop()

    def setUp(self):
        self.suite.write_config(self.base_config)

    def configure(self, **values):
        config = dict(self.base_config)
        config.update(values)
        self.suite.write_config(config)

    def run_test(self, command):
        """The report's lines and the final reply."""
        with test_admin.Client(self.suite) as c:
            self.assertEqual(c.ask("LOGIN CLEAR boss bosspw"), "+OK Boss")
            self.assertEqual(c.ask(command), "+OK Test report ends with '.'")
            lines = c.lines()
            self.assertEqual(lines[-1], ".")
            return lines[:-1], c.line()

    def addresses(self):
        with test_admin.Client(self.suite) as c:
            c.ask("LOGIN CLEAR boss bosspw")
            self.assertEqual(c.ask("SHOW ENVIRONMENT"), test_admin_commands_prompt())
            c.send("Addresses")
            self.assertEqual(c.line(), "+OK Values end with '.'")
            values = []
            while True:
                line = c.line()
                if line == ".":
                    break
                values.extend(line.split())
            return values

    def probe_lines(self, depth, inner):
        pad = "    " * depth
        lines = []
        for a in self.addresses():
            lines.append(pad + "Trying connection to %s..." % a)
            lines.extend(pad + "    " + line for line in inner)
        return lines

    def smtp_block(self, depth):
        pad = "    " * depth
        return ([pad + "Checking Quillon Mail SMTP service",
                 pad + "    Checking response from local server"] +
                self.probe_lines(depth + 2, ["PASS"]) +
                [pad + "        PASS", pad + "    PASS"])

    def errors(self):
        return [dict(r) for r in self.suite.log_records("Errors")]

    def test_whole_report_passes(self):
        lines, verdict = self.run_test("TEST SERVER")
        version = lines[0][len("Checking "):]
        self.assertTrue(version.startswith("Quillon Mail "), lines[0])
        golden = [
            "Checking " + version,
            "    Checking host environment",
            "        Checking hostname",
            "            PASS",
            "        Checking domain name",
            "            Fully-qualified domain name: " + HOST,
            "            PASS",
            "        PASS",
            "    Checking router environment",
            "        Checking local host's DNS server addresses",
            "            PASS",
            "        Checking DNS servers",
            "            Checking DNS server [127.0.0.1]...",
            "                PASS",
            "            PASS",
            "        Checking local host's MX records",
            "            PASS",
            "        PASS",
        ] + self.smtp_block(1) + [
            "    Checking Quillon Mail POP3 service",
        ] + self.probe_lines(2, ["PASS"]) + [
            "        PASS",
            "    Checking Quillon Mail IMAP service",
            "        IMAP service is disabled - to re-enable, use Control Panel|Services",
            "        PASS",
            "    Checking Quillon Mail administration service",
        ] + self.probe_lines(2, ["PASS"]) + [
            "        PASS",
            "    Checking Quillon Mail HTTP service",
        ] + self.probe_lines(2, ["PASS"]) + [
            "        PASS",
            "    PASS",
        ]
        self.assertEqual(lines, golden)
        self.assertEqual(verdict, PASSED)

    def test_failures(self):
        busy_port = free_port()
        busy = Greeter(busy_port, b"-ERR busy")
        self.addCleanup(busy.stop)
        imap_port = free_port()
        s = self.suite
        rejected = ["Server rejected connection.  Response was:", "    '-ERR busy'", "FAIL"]
        unreachable = ["Unable to connect to server:", "please see the Errors log for details.", "FAIL"]
        no_dns = [
            "    Checking router environment",
            "        Checking local host's DNS server addresses",
            "            The local host does not appear to be using DNS (the",
            "            Domain Name Service).  If this is intentional, please",
            "            run Quillon Mail server setup and change the routing method",
            "            to use a remote mail server host, not DNS.  Otherwise,",
            "            please check the local TCP/IP and DNS configuration.",
            "            FAIL",
            "        FAIL",
        ]
        firewall = [
            "        Checking the firewall domain",
            "            DNS contains no MX records (mail routing instructions)",
            "            or A records (addresses) for your firewall.  This means",
            "            that mail cannot be sent via your firewall, and",
            "            communication outside your organization may not be",
            "            possible.  Please check that you do actually need a",
            "            firewall and check that you have given the right name for",
            "            it: the name you've given is 'wall.example.test'.",
            "            If you are not sure of your firewall's name, please",
            "            consult your network administrator or Internet service",
            "            provider.",
            "            FAIL",
            "        FAIL",
        ]
        cases = [
            # name, configuration, set-up and undo, expected lines, expected record
            ("POP3 port busy", {"Pop3InboundPort": busy_port}, None,
             ["    Checking Quillon Mail POP3 service"] + self.probe_lines(2, rejected) +
             ["        FAIL"], None),
            ("IMAP enabled without a listener", {"ImapInboundPort": imap_port},
             (("change", "QLM-IMAP", "manual"), ("change", "QLM-IMAP", "disabled")),
             ["    Checking Quillon Mail IMAP service"] + self.probe_lines(2, unreachable) +
             ["        FAIL"], "Can't connect to target host"),
            ("no name servers", {}, (("dns", ""), ("dns", "127.0.0.1")),
             no_dns, "DNS server addresses are not set up"),
            ("firewall without records", {"FirewallHost": "wall.example.test"}, None,
             firewall, "DNS contains no MX or A records for firewall"),
        ]
        pid = s.proc.pid
        self.run_test("TEST SERVER")   # every log file is open once
        baseline = descriptors(pid)
        for name, config, change, expected, record in cases:
            with self.subTest(name):
                self.configure(**config)
                if change:
                    self.apply(change[0])
                before = len(self.errors())
                lines, verdict = self.run_test("TEST SERVER")
                if change:
                    self.apply(change[1])
                self.assertEqual(verdict, FAILED)
                joined = "\n".join(lines)
                self.assertIn("\n".join(expected), joined)
                if record:
                    new = self.errors()[before:]
                    found = [r for r in new if record in r.values()]
                    self.assertTrue(found, new)
                    if record == "DNS server addresses are not set up":
                        self.assertEqual(found[0]["Suggestion"], "Check TCP/IP and DNS configuration")
                    if record.startswith("DNS contains no MX or A"):
                        self.assertEqual(found[0]["Firewall name"], "wall.example.test")
                self.assertEqual(lines[-1], "    FAIL")
        self.suite.write_config(self.base_config)
        wait_for(lambda: descriptors(pid) <= baseline, what="the probes' descriptors closed")

    def apply(self, change):
        kind, *args = change
        if kind == "change":
            # The stand-in has no change command: delete and create again.
            self.suite.qlmsc("delete", args[0])
            out = self.suite.qlmsc("create", args[0], "/bin/true", "--start", args[1])
            self.assertEqual(out.returncode, 0, out.stderr)
        else:
            registry = os.path.join(self.suite.root, "registry")
            with open(registry) as f:
                text = f.read()
            with open(registry, "w") as f:
                f.write(text.replace("sz NameServer=%s\n" % ("127.0.0.1" if args[0] == "" else ""),
                                     "sz NameServer=%s\n" % args[0]))

    def test_mail_server_host_passes_the_router_and_never_fails(self):
        # Nothing listens on "smtp" of 127.0.0.1: the relay is out of reach.
        self.configure(MailServerHost="[127.0.0.1]")
        lines, verdict = self.run_test("TEST SERVER")
        start = lines.index("    Checking router environment")
        self.assertEqual(lines[start:start + 2], ["    Checking router environment", "        PASS"])
        start = lines.index("        Checking access to your mail server host")
        self.assertEqual(lines[start:start + 14], [
            "        Checking access to your mail server host",
            "            Trying connection to [127.0.0.1]...",
            "                Unable to connect to server:",
            "                please see the Errors log for details.",
            "                FAIL",
            "            Unable to contact your mail server ([127.0.0.1]).",
            "            If your computer is not currently connected",
            "            to the Internet, this is to be expected,",
            "            so this test will not be reported as a failure.",
            "            If you believe your computer should currently",
            "            be connected to the Internet, you should",
            "            find out why your mail server is inaccessible.",
            "            PASS",
            "        PASS",
        ])
        self.assertEqual(verdict, PASSED)

    def test_domain_served_here(self):
        lines, verdict = self.run_test("TEST DOMAIN " + HOST)
        self.assertEqual(lines, ["Checking access to domain " + HOST,
                                 "    Domain is served by the local host."] +
                         self.smtp_block(1) + ["    PASS"])
        self.assertEqual(verdict, PASSED)

    def test_domain_that_does_not_exist(self):
        lines, verdict = self.run_test("TEST DOMAIN nowhere.test")
        self.assertEqual(lines, ["Checking access to domain nowhere.test",
                                 "    Domain does not exist.", "    FAIL"])
        self.assertEqual(verdict, FAILED)

    def test_domain_reached_clears_the_wait_of_its_mail(self):
        s, sink = self.suite, self.sink
        sink.greeting = b"421 not now"
        # Counted before the message goes in: its attempt may reach the sink
        # before sendmail returns.
        connections = sink.connections
        with smtplib.SMTP("127.0.0.1", self.inbound, timeout=30) as c:
            c.sendmail("boss@" + HOST, ["someone@remote.test"], b"Subject: waiting\r\n\r\nHi.\r\n")
        sink.wait(lambda k: k.connections > connections, what="the refused attempt")
        scans = DirectoryOpens(s.path("Domains"))
        self.addCleanup(scans.close)
        s.wait_log("SmtpOperations", lambda r: r.get("Event") == "Outbound SMTP connection rejected")
        # The sender now waits for an hour: the next scan of the targets, 10 s
        # after the attempt started, leaves the target alone.
        wait_for(lambda: scans.opened() >= 1 or sink.connections > connections + 1, 60, 0.1,
                 "the next scan of the targets")
        refused = sink.connections
        self.assertEqual(refused, connections + 1)
        self.assertEqual(sink.messages, [])

        sink.greeting = b"220 sink ready"
        lines, verdict = self.run_test("TEST DOMAIN remote.test")
        self.assertEqual(lines, ["Checking access to domain remote.test",
                                 "    Trying connection to [%s]..." % SCRIPTED,
                                 "        PASS",
                                 "    At least one serving host responded.",
                                 "    PASS"])
        self.assertEqual(verdict, PASSED)
        sink.wait(lambda k: k.messages, what="the waiting message")
        # The test's own connection and the delivery: no attempt in between.
        self.assertEqual(sink.connections, refused + 2)


def test_admin_commands_prompt():
    return "+OK <Attribute>[: <MaxValues>]?  '.' to finish, 'Attributes' to list"


if __name__ == "__main__":
    unittest.main()
