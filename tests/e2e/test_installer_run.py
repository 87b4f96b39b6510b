"""An unattended install from the distribution folder on a temporary root,
then an upgrade over it: the mail servers run and take mail afterwards, and
the upgrade keeps the mailboxes, their messages and the settings."""

import glob
import os
import smtplib
import subprocess
import unittest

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

    def messages(self, mailbox):
        return glob.glob(os.path.join(self.workspace, "Mailboxes", mailbox, "*.821"))

    def test_fresh_install_then_upgrade(self):
        out = self.install(FRESH)
        self.assertEqual(out.returncode, 0, out.stderr)
        for name in ("Quillon Mail", "QLM-IMAP"):
            wait_for(lambda: self.running(name), timeout=60, what=name + " running")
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
        before = len(self.messages("Postmaster"))
        self.send_to("postmaster", "after the upgrade")
        wait_for(lambda: len(self.messages("Postmaster")) > before, timeout=60,
                 what="the message after the upgrade")


if __name__ == "__main__":
    unittest.main()
