"""A fresh install from the distribution folder on a temporary root, typed
into the wizard in a terminal, then an unattended upgrade over it: the mail
servers run and take mail afterwards, the fresh install's Postmaster
administers with the server page's password, and the upgrade keeps the
mailboxes, their messages and the settings.  (README.md's own sample
install is test_readme.py.)"""

import configparser
import glob
import os
import smtplib
import socket
import subprocess
import unittest

import pexpect

from harness import BIN, Suite, wait_for

DIST = os.path.join(BIN, "..", "distribution")
TCPIP_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"

FRESH = """[301]
button=next
[314]
1536=click
button=ok
[317]
1191=Example Corporation
1540=Head Office
button=next
[316]
1541=MAIL1
1505=pm-secret
1506=pm-secret
button=next
[328]
button=next
[302]
1513={prog}
1515={data}
button=next
[313]
button=finish
[307]
button=ok
[360]
button=ok
"""

UPGRADE = """[301]
button=next
[314]
1536=click
button=ok
[319]
button=ok
[380]
button=finish
[307]
button=ok
[360]
button=ok
"""


class InstallerRun(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(os.path.join(DIST, "install.ini")),
                        "build the target distribution")
        self.suite = Suite(install=False)
        self.suite.set_registry({"Hostname": "mx", "Domain": "example.test"}, TCPIP_KEY)
        self.prog = self.suite.path("opt", "quillon")
        self.data = self.suite.path("var", "quillon")
        self.workspace = os.path.join(self.data, "qlmail")

    def tearDown(self):
        # Every service the install made, dependents before what they need.
        status = os.path.join(self.suite.root, "services.d")
        names = os.listdir(status) if os.path.isdir(status) else []
        for _ in range(len(names) + 1):
            for name in names:
                self.suite.qlmsc("stop", name)
        self.suite.close()

    def install_in_terminal(self, answers):
        """Types the answers of an answers file into the wizard, window by
        window, as a person would; the run's last line and its status."""
        ini = configparser.ConfigParser()
        ini.optionxform = str
        ini.read_string(answers.format(prog=self.prog, data=self.data))
        child = pexpect.spawn(os.path.join(DIST, "install"), env=self.suite.env,
                              encoding="utf-8", timeout=300)
        try:
            while True:
                if child.expect([r"== .* \((\d+)\) ==", pexpect.EOF]) == 1:
                    break
                section = ini[child.match.group(1)]
                for key, value in section.items():
                    if key == "button":
                        continue
                    child.expect_exact("> ")
                    child.sendline(key)
                    if value != "click":
                        child.expect_exact("text: ")
                        child.sendline(value)
                child.expect_exact("> ")
                child.sendline(section["button"])
        finally:
            child.close()
        lines = [l for l in child.before.splitlines() if l.strip()]
        return child.exitstatus, lines[-1] if lines else ""

    def install(self, answers):
        path = self.suite.path("answers.ini")
        with open(path, "w") as f:
            f.write(answers.format(prog=self.prog, data=self.data))
        os.chmod(path, 0o600)
        return subprocess.run([os.path.join(DIST, "install"), "/B", "/A:" + path],
                              env=self.suite.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=300)

    def running(self, name):
        out = self.suite.qlmsc("query", name)
        return out.returncode == 0 and "running" in out.stdout

    def send_to(self, mailbox, text):
        def connected():
            try:
                return smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=10)
            except OSError:
                return None
        smtp = wait_for(connected, timeout=60, what="the SMTP listener")
        try:
            code, _ = smtp.helo("client.example.test")
            self.assertEqual(code, 250)
            refused = smtp.sendmail("sender@example.test", [mailbox],
                                    "Subject: %s\r\n\r\n%s\r\n" % (text, text))
            self.assertEqual(refused, {})
        finally:
            smtp.quit()

    def administer(self, password, mailbox):
        """LOGIN CLEAR as Postmaster and a new mailbox: the replies."""
        def connected():
            try:
                return socket.create_connection(("127.0.0.1", self.suite.port("nwd-mbadmin")), 10)
            except OSError:
                return None
        with wait_for(connected, timeout=60, what="the administration listener") as c:
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"LOGIN CLEAR Postmaster %s\r\nCREATE MAILBOX %s\r\nQUIT\r\n"
                      % (password.encode(), mailbox.encode()))
            return [f.readline().decode().rstrip("\r\n") for _ in range(3)]

    def messages(self, mailbox):
        return glob.glob(os.path.join(self.workspace, "Mailboxes", mailbox, "*.821"))

    def test_fresh_install_then_upgrade(self):
        status, last = self.install_in_terminal(FRESH)
        self.assertEqual(status, 0, last)
        self.assertEqual(last, "The installation is complete: the mail servers are running. "
                               "Administer them as Postmaster with the password given on the "
                               "Server page.")
        for name in ("Quillon Mail", "QLM-IMAP"):
            wait_for(lambda: self.running(name), timeout=60, what=name + " running")
        self.assertEqual(self.administer("pm-secret", "frank"),
                         ["+OK Postmaster", "+OK Mailbox created",
                          "+OK Administration server signing off"])
        self.send_to("postmaster", "first")
        wait_for(lambda: self.messages("Postmaster"), timeout=60, what="the postmaster's message")

        # A further mailbox with a message, and a setting of its own.
        alice = os.path.join(self.workspace, "Mailboxes", "alice")
        os.makedirs(alice)
        with open(os.path.join(alice, "_Usernames.dat"), "w") as f:
            f.write("alice\r\n")
        with open(os.path.join(alice, "_Configuration.dat"), "w") as f:
            f.write("Password: Clear: alice-secret\r\n")
        with open(os.path.join(alice, "00000001.821"), "w") as f:
            f.write("MAIL FROM:<sender@example.test>\r\nRCPT TO:<alice>\r\n\r\n"
                    "Subject: kept\r\n\r\nkept\r\n")
        kept = {p: open(p).read() for p in self.messages("alice")}
        settings = open(os.path.join(alice, "_Configuration.dat")).read()

        out = self.install(UPGRADE)
        self.assertEqual(out.returncode, 0, out.stderr)
        for path, text in kept.items():
            self.assertEqual(open(path).read(), text)
        self.assertEqual(open(os.path.join(alice, "_Configuration.dat")).read(), settings)
        for name in ("Quillon Mail", "QLM-IMAP"):
            wait_for(lambda: self.running(name), timeout=60, what=name + " running again")
        # The Postmaster still administers with its password.
        self.assertEqual(self.administer("pm-secret", "grace"),
                         ["+OK Postmaster", "+OK Mailbox created",
                          "+OK Administration server signing off"])
        before = len(self.messages("Postmaster"))
        self.send_to("postmaster", "after the upgrade")
        wait_for(lambda: len(self.messages("Postmaster")) > before, timeout=60,
                 what="the message after the upgrade")


if __name__ == "__main__":
    unittest.main()
