"""The installer's wizard in a terminal and from an answers file: a person reads and accepts the
licence, mistypes the server name and the password confirmation, types a
password longer than the field takes, goes back and on, and cancels on the
summary; a host whose name has no domain is told how to give it one.
Nothing is installed."""

import os
import shlex
import shutil
import subprocess
import unittest

from harness import BIN, Suite

try:
    import pexpect
except ImportError:  # the Debian package python3-pexpect
    pexpect = None

TCPIP_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"


def make_distribution(suite, domain="example.test"):
    dist = suite.path("dist")
    os.makedirs(dist)
    shutil.copy(os.path.join(BIN, "lumetra.dll"), dist)
    with open(os.path.join(dist, "license.txt"), "w") as f:
        for i in range(30):
            f.write("Licence line %d\n" % i)
    with open(os.path.join(dist, "install.ini"), "w") as f:
        f.write("[destinations]\n0=quillon|-1\n13=|-1\n14=|-1\n20=bin|0\n"
                "[groups]\ncore=Core|t|1|1|1\n")
    if domain:
        suite.set_registry({"Hostname": "mx", "Domain": domain}, TCPIP_KEY)
    else:
        suite.set_registry({"Hostname": "qlm-nodomain"}, TCPIP_KEY)
    return dist

# The report line of a host name without a domain, and its remedy.
NO_DOMAIN = ("This computer's host name is not fully qualified. Give it a domain, for example "
             "\"localdomain\" with: ./qlmreg set "
             "'SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters' Domain localdomain (in the "
             "distribution folder), then start the installer again.")
NOTHING_INSTALLED = ("Nothing was installed: this computer does not meet the installer's "
                     "requirements (the environment report says why).")
PASSWORD_TOO_LONG = ('The field 1505 "Postmaster password" of the window "Server" (316) takes at '
                     'most 14 characters, not 19: nothing was typed.')


@unittest.skipIf(pexpect is None, "python3-pexpect is not installed")
class InstallerInTerminal(unittest.TestCase):
    def setUp(self):
        self.suite = Suite(install=False)

    def tearDown(self):
        self.suite.close()

    def test_walk_then_cancel_installs_nothing(self):
        s = self.suite
        dist = make_distribution(s)
        prog, data = s.path("prog"), s.path("data")
        child = pexpect.spawn(os.path.join(BIN, "install"), ["/D:" + dist], env=s.env,
                              encoding="utf-8", timeout=30)
        try:
            def page(caption_id):
                child.expect_exact("(%d) ==" % caption_id)
                child.expect_exact("> ")

            def edit(control, text, secret=False):
                child.sendline(str(control))
                child.expect_exact("text: ")
                child.sendline(text)
                child.expect_exact("> ")

            # A sentence of the template shows as written, with no colon.
            child.expect_exact("(301) ==\r\n  1530 Welcome to Quillon Mail Setup. Choose next to go on.\r\n")
            child.expect_exact("> ")
            child.sendline("next")
            # The licence shows its first page; OK comes once its end was shown.
            child.expect_exact("(314) ==")
            child.expect_exact("| Licence line 0")
            child.expect_exact("Buttons: cancel")
            child.expect_exact("> ")
            child.sendline("1536")
            child.expect_exact("| Licence line 29")
            child.expect_exact("Buttons: ok cancel")
            child.expect_exact("> ")
            child.sendline("ok")

            page(317)
            edit(1191, "Example Corp")
            child.sendline("next")

            page(316)
            child.sendline("1541")
            child.expect_exact("text: ")
            child.sendline("Mail#Server")
            child.expect_exact("\a")
            child.expect_exact("1541 Server name: MailServer\r\n")
            child.expect_exact("> ")
            # A password longer than the field is refused whole, with the limit.
            child.sendline("1505")
            child.expect_exact("text: ")
            child.sendline("postmaster-password")
            child.expect_exact(PASSWORD_TOO_LONG)
            child.expect_exact("1505 Postmaster password: \r\n")
            child.expect_exact("> ")
            edit(1505, "pw1", secret=True)
            edit(1506, "pw2", secret=True)
            self.assertNotIn("pw2", child.before)
            child.sendline("next")
            child.expect_exact("[47105]")
            child.expect_exact("> ")
            child.sendline("ok")
            page(316)
            edit(1506, "pw1", secret=True)
            child.sendline("next")

            # The test button without its accelerator mark.
            child.expect_exact("(328) ==")
            child.expect_exact("  1529 [Test]")
            child.expect_exact("> ")
            child.sendline("next")
            page(302)
            edit(1513, prog)
            edit(1515, data)
            child.sendline("back")
            page(328)
            child.sendline("next")
            page(302)
            child.sendline("next")

            child.expect_exact("(313) ==")
            child.expect_exact("    Server Name\r\n    +\tMailServer\r\n")
            child.expect_exact("> ")
            child.sendline("cancel")
            child.expect_exact("[5]")
            child.expect_exact("> ")
            child.sendline("no")
            page(313)
            child.sendline("cancel")
            child.expect_exact("[5]")
            child.expect_exact("> ")
            child.sendline("yes")
            page(308)
            child.sendline("ok")
            child.expect_exact("The installation did not finish.")
            child.expect(pexpect.EOF)
        finally:
            child.close()
        self.assertEqual(child.exitstatus, 1)
        self.assertFalse(os.path.exists(prog))
        self.assertFalse(os.path.exists(data))
        self.assertFalse(os.path.exists(os.path.join(s.root, "windir", "tarn.log")))
        self.assertFalse(os.path.exists(os.path.join(s.root, "scm")))

    def test_a_host_without_a_domain_is_told_how_to_give_it_one(self):
        s = self.suite
        dist = make_distribution(s, domain=None)
        licence = "[301]\nbutton=next\n[314]\n1536=click\nbutton=ok\n"
        # In a terminal: the report names the remedy; after it the run says
        # that nothing was installed.
        child = pexpect.spawn(os.path.join(BIN, "install"), ["/D:" + dist], env=s.env,
                              encoding="utf-8", timeout=30)
        try:
            child.expect_exact("(301) ==")
            child.expect_exact("> ")
            child.sendline("next")
            child.expect_exact("(314) ==")
            child.expect_exact("> ")
            child.sendline("1536")
            child.expect_exact("> ")
            child.sendline("ok")
            child.expect_exact("== Environment Report (321) ==")
            child.expect_exact("    " + NO_DOMAIN + "\r\n")
            child.expect_exact("> ")
            child.sendline("ok")
            child.expect_exact(NOTHING_INSTALLED)
            child.expect(pexpect.EOF)
        finally:
            child.close()
        self.assertEqual(child.exitstatus, 1)
        # From an answers file, with or without an answer for the report.
        out = self.run_answers(dist, licence + "[321]\nbutton=ok\n")
        self.assertEqual(out.returncode, 1)
        self.assertIn(NOTHING_INSTALLED + "\n", out.stderr)
        self.assertIn(NO_DOMAIN, out.stderr)
        out = self.run_answers(dist, licence)
        self.assertEqual(out.returncode, 1)
        self.assertIn('No answer for the window "Environment Report" (321).', out.stderr)
        self.assertIn(NO_DOMAIN, out.stderr)
        # With the domain that the report gives, the checks pass.
        remedy = subprocess.run(shlex.split(NO_DOMAIN.split("with: ")[1].split(" (in")[0]),
                                cwd=BIN, env=s.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(remedy.returncode, 0, remedy.stderr)
        out = self.run_answers(dist, licence)
        self.assertIn('"Directory Organisation" (317)', out.stderr)
        self.assertNotIn("(321)", out.stderr)

    def run_answers(self, dist, text, mode=0o600):
        path = self.suite.path("answers.ini")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return subprocess.run([os.path.join(BIN, "install"), "/B", "/D:" + dist, "/A:" + path],
                              env=self.suite.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def test_answers_file_runs_unattended_and_never_waits(self):
        dist = make_distribution(self.suite)
        walk = ("[301]\nbutton=next\n[314]\n1536=click\nbutton=ok\n"
                "[317]\n1191=Example Corp\nbutton=next\n"
                "[316]\n1541=MAIL1\n1505=pw\n1506=pw\nbutton=next\n")
        # The answers run out on the mail route page: the run ends naming it.
        out = self.run_answers(dist, walk)
        self.assertEqual(out.returncode, 1)
        self.assertIn('"Mail Route" (328)', out.stderr)
        # A refused answer is not given again.
        out = self.run_answers(dist, walk.replace("1506=pw", "1506=other") + "[text 47105]\nbutton=ok\n")
        self.assertEqual(out.returncode, 1)
        self.assertIn("(316) were used already", out.stderr)
        # A password longer than the field takes ends the run with the limit.
        out = self.run_answers(dist, walk.replace("=pw\n", "=postmaster-password\n"))
        self.assertEqual(out.returncode, 1)
        self.assertIn(PASSWORD_TOO_LONG, out.stderr)
        # Others may not read a password.
        out = self.run_answers(dist, walk, mode=0o644)
        self.assertEqual(out.returncode, 1)
        self.assertIn("can be read by others", out.stderr)
        # Cancelled on the summary: nothing installed, status 1.
        out = self.run_answers(dist, walk + "[328]\nbutton=next\n[302]\n1513=%s\n1515=%s\nbutton=next\n"
                               "[313]\nbutton=cancel\n[text 5]\nbutton=yes\n[308]\nbutton=ok\n"
                               % (self.suite.path("prog"), self.suite.path("data")))
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertEqual(out.stdout, "")
        self.assertFalse(os.path.exists(self.suite.path("prog")))

    def test_without_terminal_or_answers_it_says_so(self):
        s = self.suite
        dist = make_distribution(s)
        out = subprocess.run([os.path.join(BIN, "install"), "/D:" + dist], env=s.env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 1)
        self.assertIn("/A:<file>", out.stderr)


if __name__ == "__main__":
    unittest.main()
