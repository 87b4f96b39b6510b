"""A newcomer's first run: scripts/run.sh (what `make run` runs) on a fresh
workspace with the registry's "Domain" unset, and on it again (README.md's
own steps over it are test_readme.py); what a host name without a domain
puts on the wire; and local mail while every remote look-up waits for a name
server that never answers."""

import os
import poplib
import re
import resource
import signal
import smtplib
import socket
import stat
import subprocess
import time
import unittest

import pexpect

from harness import BIN, Suite, connects, free_port, wait_for
from sink import Sink
from test_sending import RELAY, start_suite

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "..", "..", "scripts", "run.sh")
MAKEFILE = os.path.join(HERE, "..", "..", "Makefile")
TCPIP = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"


def host_has_domain():
    """Whether the server finds a fully qualified name without the registry."""
    name = socket.gethostname()
    if "." in name:
        return True
    try:
        if "." in socket.gethostbyname_ex(name)[0]:
            return True
    except OSError:
        pass
    with open("/etc/resolv.conf") as f:
        return any(re.match(r"\s*(search|domain)\s+\S", line) for line in f)


def qlmreg(suite, *args):
    return subprocess.run([os.path.join(BIN, "qlmreg"), *args], env=suite.env,
                          capture_output=True, text=True, timeout=30)


class FirstRun(unittest.TestCase):
    def setUp(self):
        self.suite = Suite(install=False)
        self.addCleanup(self.suite.close)

    def run_script(self):
        child = pexpect.spawn(RUN, [BIN, self.suite.workspace, self.suite.root],
                              env=self.suite.env, timeout=60, encoding="utf-8")

        def kill():
            # The script and the server it started share one process group.
            if child.isalive():
                try:
                    os.killpg(child.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            child.close(force=True)
        self.addCleanup(kill)
        return child

    def stop(self, child):
        child.send("\x03")
        child.expect(pexpect.EOF, timeout=30)
        child.wait()
        self.assertEqual((child.exitstatus, child.signalstatus), (0, None), child.before)

    def test_make_run_builds_every_program_the_script_runs(self):
        # The tests run in a build that has everything; `make run` on a
        # fresh checkout builds only its own targets.
        with open(MAKEFILE) as f:
            run = f.read().split("\nrun:", 1)[1].split("\n\n", 1)[0]
        targets = set(re.search(r"--target ([^\n]*)", run).group(1).split())
        with open(RUN) as f:
            programs = set(re.findall(r'"\$bin/(\w+)"', f.read()))
        self.assertTrue(programs)
        self.assertEqual(programs - targets, set())

    def test_a_fresh_workspace_gets_its_administrator_and_settings_once(self):
        no_domain = not host_has_domain()
        child = self.run_script()
        if no_domain:
            child.expect('"Domain" is now "localdomain"')
        child.expect(r"Administration login: Postmaster, password (\w+)")
        password = child.match.group(1)
        child.expect("Ctrl-C stops the server")
        if no_domain:
            self.assertEqual(qlmreg(self.suite, "get", TCPIP, "Domain").stdout, "localdomain\n")
        kept = self.suite.path("Postmaster.password")
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
        with open(kept) as f:
            self.assertEqual(f.read(), password + "\n")
        # Mail arrives at once with the defaults: no interval is set.
        with open(self.suite.path("_Configuration.dat"), "rb") as f:
            self.assertNotIn(b"WorkPollInterval", f.read())
        # The password shown administers.
        self.suite.wait_port("nwd-mbadmin")
        with socket.create_connection(("127.0.0.1", self.suite.port("nwd-mbadmin")),
                                      timeout=30) as c:
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"LOGIN CLEAR Postmaster %s\r\nCREATE MAILBOX alice\r\nQUIT\r\n"
                      % password.encode())
            self.assertEqual([f.readline() for _ in range(3)],
                             [b"+OK Postmaster\r\n", b"+OK Mailbox created\r\n",
                              b"+OK Administration server signing off\r\n"])
        self.stop(child)

        # A second run keeps the workspace: nothing is made or shown again.
        child = self.run_script()
        child.expect("Ctrl-C stops the server")
        self.assertNotIn("password", child.before)
        self.assertNotIn("localdomain", child.before)
        self.suite.wait_port("nwd-mbadmin")
        self.stop(child)
        with open(self.suite.path("_Configuration.dat"), "rb") as f:
            self.assertEqual(f.read().count(b"WorkPollInterval"), 0)

    def test_an_output_that_is_no_terminal_is_refused_before_anything_is_made(self):
        # Piped or redirected, the servers could not run in the console (they
        # would take themselves for services and end at once): the script
        # says so and fails, where it ended with 0 before.
        out = subprocess.run([RUN, BIN, self.suite.workspace, self.suite.root], env=self.suite.env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual((out.returncode, out.stdout), (1, ""), out.stderr)
        self.assertIn("start `make run` in a terminal, without redirecting or piping its output",
                      out.stderr)
        self.assertFalse(os.path.exists(self.suite.path("Mailboxes")))
        self.assertFalse(os.path.exists(self.suite.path("Postmaster.password")))


class WithoutDomain(unittest.TestCase):
    """A host name without a domain never leaves an empty name: replies and
    fields carry the host name alone, HELO the connection's address."""

    def test_no_empty_host_name_reaches_the_wire(self):
        sink_port = free_port()
        sink = Sink(RELAY, sink_port)
        self.addCleanup(sink.stop)
        suite = start_suite({"MailServerHost": "[%s]" % RELAY}, sink_port)
        self.addCleanup(suite.close)
        suite.stop()
        suite.make_mailbox("bob", users=["bob"], password="Clear: secret")
        # Started with a low open-file soft limit, which it raises.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
        try:
            suite.start(wait_port="inbound")
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        name = socket.getfqdn() if host_has_domain() else socket.gethostname().split(".")[0]

        with socket.create_connection(("127.0.0.1", suite.port("inbound")), timeout=30) as s:
            banner = s.recv(1024).decode()
        self.assertTrue(banner.startswith("220 %s " % name), banner)
        self.assertNotIn("  ", banner)
        # The login challenges of POP3 and administration end with the name.
        for service in ("pop3", "nwd-mbadmin"):
            with socket.create_connection(("127.0.0.1", suite.port(service)), timeout=30) as s:
                greeting = s.recv(1024).decode()
            self.assertRegex(greeting, r"<\d+\.\d+\.\d+@%s>" % re.escape(name), service)
        # Every connection costs a descriptor: the server takes all it may.
        with open("/proc/%d/limits" % suite.proc.pid) as f:
            files = next(line for line in f if line.startswith("Max open files")).split()
        self.assertEqual(files[3], files[4])

        with smtplib.SMTP("127.0.0.1", suite.port("inbound"), timeout=30) as c:
            # A bare local sender: its address gets the host's name.  The
            # relayed copy goes to the sink, the report and the local copy
            # to bob's mailbox.
            c.sendmail("bob", ["far@remote.test", "nobody"], b"Subject: no domain\r\n\r\nHello.\r\n")
            c.sendmail("bob", ["bob"], b"Subject: local\r\n\r\nHi.\r\n")
        at_name = b"@" + name.encode()

        mail, rcpts, data = sink.wait(lambda s: s.messages[0] if s.messages else None,
                                      what="the relayed message at the sink")
        self.assertEqual(mail, b"MAIL FROM:<bob%s>" % at_name)
        self.assertIn(b"\tby %s" % name.encode(), data)
        with sink.lock:
            commands = [c.decode() for c in sink.commands]
        # The HELO of the session that carried the message (the server's
        # self-test may have greeted the sink before).
        sending = commands.index(mail.decode())
        helo = [c for c in commands[:sending] if c.upper().startswith("HELO")][-1]
        if "." in name:
            self.assertEqual(helo, "HELO " + name)
        else:
            self.assertRegex(helo, r"^HELO \[127\.\d+\.\d+\.\d+\]$")

        def mailbox():
            p = poplib.POP3("127.0.0.1", suite.port("pop3"), timeout=20)
            try:
                p.user("bob")
                p.pass_("secret")
                n = p.stat()[0]
                return [b"\r\n".join(p.retr(i + 1)[1]) for i in range(n)] if n >= 2 else None
            finally:
                p.quit()
        texts = wait_for(mailbox, 30, interval=0.5, what="the report and the local copy")
        report = next(t for t in texts if b"nobody" in t)
        local = next(t for t in texts if b"Subject: local" in t)
        self.assertTrue(local.startswith(b"Return-Path: <bob%s>\r\n" % at_name), local[:200])
        self.assertIn(b"From: Postmaster%s\r\n" % at_name, report)
        for text in texts + [data]:
            self.assertNotRegex(text, rb"@[>\s]|by \s|from \s", text[:400])


class SilentNameServer(unittest.TestCase):
    """Remote look-ups that can't complete hold up no local mail."""

    POLL = 10

    def test_local_mail_is_delivered_while_remote_mail_waits_for_dns(self):
        port = free_port()
        suite = Suite({"WorkPollInterval": self.POLL, "SmtpInboundPort": port})
        self.addCleanup(suite.close)
        # A name server that takes every query and answers none.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", suite.port("domain")))
        self.addCleanup(silent.close)
        self.assertEqual(qlmreg(suite, "set", TCPIP, "NameServer", "127.0.0.1").returncode, 0)
        self.assertEqual(qlmreg(suite, "set", TCPIP, "Domain", "example.org").returncode, 0)
        suite.make_mailbox("bob", users=["bob"])
        suite.start(wait_port=None)
        wait_for(lambda: connects(port), what="the SMTP port")

        with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
            for i in range(40):
                c.sendmail("joe@example.org", ["u%d@d%d.remote.test" % (i, i)],
                           b"Subject: remote %d\r\n\r\nbody\r\n" % i)
            c.sendmail("joe@example.org", ["bob"], b"Subject: local\r\n\r\nbody\r\n")
        accepted = time.monotonic()
        wait_for(lambda: suite.files("Mailboxes", "bob"), 2 * self.POLL, interval=0.2,
                 what="the local message in its mailbox")
        self.assertLess(time.monotonic() - accepted, 2 * self.POLL)
        # The remote ones wait for a later pass.
        self.assertEqual(len(suite.files("Router")), 40)


if __name__ == "__main__":
    unittest.main()
