"""A port that another program holds, as the console shows it: each server
in the console says once on its standard error, per listener, that its port
could not be bound and that it keeps trying (and it does: once the port is
free it is served), and scripts/run.sh (what `make run` runs) gives its
ready line only after every listener of both servers has tried its port,
naming those that could not bind."""

import os
import re
import socket
import unittest

import test_admin
import test_first_run
import test_readme
import test_selftest
from harness import Suite, connects, wait_for


def hold(port):
    """A listening socket on the port, as another server would hold it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen()
    return s


def console_line(name, port):
    return ("%s: can't listen on port %d (Address already in use); still trying\r\n"
            % (name, port)).encode()


class ServerConsole(unittest.TestCase):
    def setUp(self):
        self.suite = Suite()
        self.addCleanup(self.suite.close)

    def bind_failures(self, message):
        return [r for r in self.suite.log_records("Errors") if ("Error", message) in r]

    def test_mail_server_says_once_which_port_is_taken_and_keeps_trying(self):
        s = self.suite
        held = hold(s.port("smtp"))
        self.addCleanup(held.close)
        s.env["QLM_FIRST_BINDS"] = s.path("first-binds")
        s.start("console", wait_port="nwd-mbadmin")
        # The report is written once every listener has tried its port.
        wait_for(lambda: os.path.exists(s.path("first-binds")), what="the first binds' report")
        with open(s.path("first-binds"), "rb") as f:
            self.assertEqual(f.read(), console_line("SMTP Listener", s.port("smtp"))[:-2] + b"\n")
        # The listener tries again after 5 s (a second record in the Errors
        # log), and says nothing more on the console.
        message = "Can't listen for connections: will try again later"
        wait_for(lambda: len(self.bind_failures(message)) >= 2, 30, 0.2, "a second bind attempt")
        self.assertEqual(s.console_output(), console_line("SMTP Listener", s.port("smtp")))
        # Once the other program has gone, the port is served.
        held.close()
        wait_for(lambda: connects(s.port("smtp")), 40, 0.2, "the SMTP port once free")
        self.assertEqual(s.console_output(), b"")

    def test_self_test_says_another_program_holds_the_port(self):
        # Another mail server on the ports of SMTP and POP3, which greets
        # as ours would: the self-test fails those services and says why,
        # over the protocol and on the Test page.
        s = self.suite
        s.install_web()
        s.make_mailbox("Boss", users=["boss"], password="Clear: bosspw",
                       attributes={"Privileges": "Administration"})
        for service, greeting in (("smtp", b"220 other.example ESMTP"), ("pop3", b"+OK other")):
            other = test_selftest.Greeter(s.port(service), greeting)
            self.addCleanup(other.stop)
        s.env["QLM_FIRST_BINDS"] = s.path("first-binds")
        s.start("console", wait_port="nwd-mbadmin-h")
        wait_for(lambda: os.path.exists(s.path("first-binds")), what="the first binds' report")
        held = ["Another program holds port %d:",
                "this server can't listen there; it tries again until the port is free.", "FAIL"]
        with test_admin.Client(s) as c:
            self.assertEqual(c.ask("LOGIN CLEAR boss bosspw"), "+OK Boss")
            self.assertEqual(c.ask("TEST SERVER"), "+OK Test report ends with '.'")
            report = c.lines()
            verdict = c.line()
        self.assertEqual(verdict, test_selftest.FAILED)
        for service, title, depth in (("smtp", "Checking Quillon Mail SMTP service", 4),
                                      ("pop3", "Checking Quillon Mail POP3 service", 3)):
            start = report.index("    " + title)
            pad = "    " * depth
            inner = report[start:start + 8]
            self.assertIn(pad + held[0] % s.port(service), inner, report)
            at = inner.index(pad + held[0] % s.port(service))
            self.assertEqual(inner[at + 1:at + 3], [pad + held[1], pad + held[2]])
        # The administration service, which this server holds, passes.
        start = report.index("    Checking Quillon Mail administration service")
        self.assertEqual(report[start + 2].strip(), "PASS")
        page = test_readme.post("http://127.0.0.1:%d" % s.port("nwd-mbadmin-h"), "/test.htm",
                                {"Sid": self.web_login(s), "Run": "1"})
        self.assertIn(held[0] % s.port("smtp"), page)
        self.assertIn(held[0] % s.port("pop3"), page)

    def test_self_test_says_another_program_holds_the_web_port(self):
        s = self.suite
        s.make_mailbox("Boss", users=["boss"], password="Clear: bosspw",
                       attributes={"Privileges": "Administration"})
        other = test_selftest.Greeter(s.port("nwd-mbadmin-h"), b"HTTP/1.0 200 OK")
        self.addCleanup(other.stop)
        s.env["QLM_FIRST_BINDS"] = s.path("first-binds")
        s.start("console", wait_port="nwd-mbadmin")
        wait_for(lambda: os.path.exists(s.path("first-binds")), what="the first binds' report")
        with test_admin.Client(s) as c:
            self.assertEqual(c.ask("LOGIN CLEAR boss bosspw"), "+OK Boss")
            self.assertEqual(c.ask("TEST SERVER"), "+OK Test report ends with '.'")
            report = c.lines()
        start = report.index("    Checking Quillon Mail HTTP service")
        self.assertEqual(report[start + 2:start + 5],
                         ["            Another program holds port %d:" % s.port("nwd-mbadmin-h"),
                          "            this server can't listen there; it tries again until the port is free.",
                          "            FAIL"])

    @staticmethod
    def web_login(s):
        body = test_readme.post("http://127.0.0.1:%d" % s.port("nwd-mbadmin-h"), "/main.htm",
                                {"Action": "qlmail/login", "Username": "boss", "Password": "bosspw",
                                 "Hostname": "localhost", "Method": "Clear"})
        return re.search(r'name="Sid" value="([^"]+)"', body).group(1)

    def test_imap_server_says_which_port_is_taken(self):
        s = self.suite
        s.start("console", wait_port="nwd-mbadmin")   # which writes the IMAP server's logs
        s.install_imap()
        held = hold(s.imap_port())
        self.addCleanup(held.close)
        s.env["QLM_FIRST_BINDS"] = s.path("first-binds")
        s.start_imap(wait=False)
        wait_for(lambda: os.path.exists(s.path("first-binds")), what="the first binds' report")
        seen = []

        def whole_line():
            seen.append(s.imap_output())
            return b"\n" in b"".join(seen)
        wait_for(whole_line, what="the console line")
        self.assertEqual(b"".join(seen), console_line("IMAP Listener", s.imap_port()))


class MakeRun(unittest.TestCase):
    def setUp(self):
        self.suite = Suite(install=False)
        self.addCleanup(self.suite.close)

    # The script run as test_first_run runs it (text, not bytes).
    run_script = test_first_run.FirstRun.run_script
    stop = test_first_run.FirstRun.stop

    def test_ready_line_names_the_listeners_that_could_not_bind(self):
        s = self.suite
        smtp, imap = s.port("smtp"), s.imap_port()
        for port in (smtp, imap):
            self.addCleanup(hold(port).close)
        child = self.run_script()
        child.expect(r"Ctrl-C stops the server\.([^\r\n]*)\r\n")
        before = child.before
        # Both servers' own lines came first.
        self.assertIn(console_line("SMTP Listener", smtp).decode(), before)
        self.assertIn(console_line("IMAP Listener", imap).decode(), before)
        named = re.findall(r"(\w+) Listener \(port (\d+)\)", child.match.group(1))
        self.assertEqual(sorted(named), sorted([("SMTP", str(smtp)), ("IMAP", str(imap))]))
        # The other listeners bound: they answer at once.
        for service in ("pop3", "nwd-mbadmin", "nwd-mbadmin-h"):
            self.assertTrue(connects(s.port(service)), service)
        self.stop(child)

    def test_ready_line_names_none_when_every_port_is_bound(self):
        child = self.run_script()
        child.expect(r"Ctrl-C stops the server\.([^\r\n]*)\r\n")
        self.assertEqual(child.match.group(1), "")
        self.assertNotIn("can't listen", child.before)
        # Every listener of both servers had tried its port: all answer.
        for service in ("smtp", "pop3", "nwd-mbadmin", "nwd-mbadmin-h", "imap4"):
            self.assertTrue(connects(self.suite.port(service)), service)
        self.stop(child)

if __name__ == "__main__":
    unittest.main()
