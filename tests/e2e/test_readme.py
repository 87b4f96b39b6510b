"""README.md as a newcomer follows it: every command block of README.md,
read from the file itself, runs as written, in the order of the file,
against a suite started as README says (scripts/run.sh, which `make run`
runs, for "Trying it"; the sample install for "Running the installer"),
and what README promises of each is checked.  A block that is not run is
named in NOT_RUN with the reason, and the reason is checked.

What the test changes, and only this:
- the standard ports: each suite gets free loopback ports through its
  platform root's services file, and where a command names 127.0.0.1 it
  gets the port of the service it speaks (with_ports below): in URLs and
  after swaks's --server "127.0.0.1:<port>", nc's port argument, a line
  "Port <port>" after mbsync's "Host 127.0.0.1", and "service <port>" after
  fetchmail's "poll 127.0.0.1".  A 127.0.0.1 in any other form fails the
  test, so that no block can reach a standard port;
- the folders /opt/quillon and /var/opt/quillon of the sample install
  become folders of the test's temporary directory;
- "<password>" in a session is the password that scripts/run.sh showed.
The blocks run in bash with HOME a folder of its own, QLM_ROOT the suite's
platform root, and a working directory that stands for the checkout: it
holds "workspace" (the suite's workspace) and "build/distribution" (a copy
of the build's distribution folder).  The interactive ones (a session
after nc, mutt) are typed as a person types them.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import pexpect

from harness import BIN, Suite, connects, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))
README = os.path.join(CHECKOUT, "README.md")
RUN = os.path.join(CHECKOUT, "scripts", "run.sh")
MAKEFILE = os.path.join(CHECKOUT, "Makefile")
DIST = os.path.join(BIN, "..", "distribution")
INSTALL_FOLDERS = ("/opt/quillon", "/var/opt/quillon")


class Block:
    def __init__(self, section, line, lines):
        self.section = section      # the "## " heading it is under
        self.line = line            # its first line's number in README.md
        self.lines = lines

    @property
    def text(self):
        return "\n".join(self.lines) + "\n"

    def __repr__(self):
        return "README.md:%d %r" % (self.line, self.lines[0])


def readme_blocks():
    """The fenced and indented code blocks of README.md.  An indented
    block goes on over blank lines while indented lines follow (its
    trailing blank lines are not part of it)."""
    with open(README) as f:
        lines = f.read().split("\n")
    blocks, section = [], None
    i = 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:]
        if line.startswith("```"):
            start, i = i, i + 1
            body = []
            while not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            blocks.append(Block(section, start + 2, body))
        elif line.startswith("    ") and previous_blank:
            start, body = i, []
            while i < len(lines) and (lines[i].startswith("    ") or lines[i].strip() == ""):
                body.append(lines[i][4:])
                i += 1
            while body and body[-1].strip() == "":
                body.pop()
            i -= 1
            blocks.append(Block(section, start + 1, body))
        previous_blank = line.strip() == ""
        i += 1
    return blocks


def makefile_recipe(target):
    with open(MAKEFILE) as f:
        text = f.read()
    m = re.search(r"^%s:[^\n]*\n((?:\t[^\n]*\n)+)" % re.escape(target), text, re.M)
    return m.group(1) if m else ""


# Blocks that are not run: each command, the reason, and the check of it.
NOT_RUN = {
    "make test": ("it builds and runs every test, this one among them",
                  lambda: "ctest" in makefile_recipe("test")),
    "make run": ("it takes the standard ports; its recipe runs scripts/run.sh, which this "
                 "test runs on free ports",
                 lambda: "scripts/run.sh" in makefile_recipe("run")),
    "make distribution": ("it builds in the checkout's build folder, and the build that runs "
                          "this test made the distribution folder too",
                          lambda: "--target distribution" in makefile_recipe("distribution")),
}

# The service of each URL scheme.
SCHEMES = {"pop": "pop3", "pop3": "pop3", "imap": "imap4", "smtp": "smtp"}


def with_ports(text, ports):
    """The block with the suite's ports in place of the standard ones."""
    def url(m):
        return "%s://%s127.0.0.1:%d/" % (m[1], m[2] or "", ports[SCHEMES[m[1]]])
    text = re.sub(r"\b(pop3|pop|imap|smtp)://([^/@\s']+@)?127\.0\.0\.1/", url, text)
    text = text.replace("http://127.0.0.1:1656/", "http://127.0.0.1:%d/" % ports["nwd-mbadmin-h"])
    text = re.sub(r"--server 127\.0\.0\.1(?=\s)", "--server 127.0.0.1:%d" % ports["smtp"], text)
    text = re.sub(r"^nc -C 127\.0\.0\.1 1655$", "nc -C 127.0.0.1 %d" % ports["nwd-mbadmin"], text,
                  flags=re.M)
    text = re.sub(r"^Host 127\.0\.0\.1$", "Host 127.0.0.1\nPort %d" % ports["imap4"], text,
                  flags=re.M)
    text = re.sub(r"\bpoll 127\.0\.0\.1(?=\s)", "poll 127.0.0.1 service %d" % ports["pop3"], text)
    # Every 127.0.0.1 left has one of the suite's ports.
    given = set(ports.values())
    for m in re.finditer(r"127\.0\.0\.1(:(\d+)| (\d+)$|\nPort (\d+)| service (\d+))?", text, re.M):
        port = next((g for g in m.groups()[1:] if g), None)
        if port is None or int(port) not in given:
            raise AssertionError("a form of 127.0.0.1 that the test does not know: "
                                 + text[max(0, m.start() - 40):m.end() + 20])
    return text


class Newcomer(unittest.TestCase):
    """Both sections in one run, as README orders them."""

    def setUp(self):
        self.blocks = readme_blocks()
        self.done = set()           # the blocks run or accounted for
        self.passwords = {}         # mailbox -> password, from the sessions

    # -- running blocks -------------------------------------------------------
    def environment(self, suite):
        home = os.path.join(suite.dir, "home")
        cwd = os.path.join(suite.dir, "checkout")
        if not os.path.isdir(cwd):
            os.makedirs(home)
            os.makedirs(os.path.join(cwd, "build"))
            os.symlink(suite.workspace, os.path.join(cwd, "workspace"))
        env = dict(suite.env, HOME=home, TERM="xterm", LANG="C.UTF-8")
        return env, home, cwd

    def shell(self, suite, block, text):
        env, _, cwd = self.environment(suite)
        out = subprocess.run(["bash", "-e", "-c", text], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(out.returncode, 0, "%r\n%s\n%s" % (block, out.stdout, out.stderr))
        return out.stdout

    def session(self, suite, block, password):
        """An administration session: the nc line run, the others typed."""
        self.assertTrue(block.lines[0].startswith("nc "), block)
        command = shlex.split(with_ports(block.lines[0], suite.ports))
        typed = "".join(line.replace("<password>", password) + "\n" for line in block.lines[1:])
        out = subprocess.run(command, input=typed, capture_output=True, text=True, timeout=60)
        replies = out.stdout.splitlines()
        self.assertFalse([r for r in replies if r[:1] in "-#"], "%r\n%s" % (block, out.stdout))
        self.assertIn("+OK Administration server signing off", replies, block)
        # The passwords that the mailboxes get, for the clients that ask.
        mailbox = None
        for line in block.lines[1:]:
            m = re.match(r"SET MAILBOX (\S+)$", line)
            mailbox = m.group(1) if m else mailbox
            m = re.match(r"Password: (?:Clear|MD5): (\S+)$", line)
            if m and mailbox:
                self.passwords[mailbox] = m.group(1)
        return replies

    def mutt(self, suite, block, what):
        """mutt in tmux, given the password it asks for; it must show the
        mailbox with a message that holds what."""
        env, home, cwd = self.environment(suite)
        command = with_ports(block.text.strip(), suite.ports)
        user = re.search(r"://(\w+)@", command).group(1)
        sock = os.path.join(suite.dir, "tmux.sock")

        def tmux(*args):
            return subprocess.run(["tmux", "-S", sock, *args], capture_output=True, env=env,
                                  timeout=30)

        def screen():
            return tmux("capture-pane", "-p", "-t", "mutt").stdout.decode(errors="replace")

        def wait_screen(predicate, what):
            def shown():
                s = screen()
                return s if predicate(s) else None
            try:
                return wait_for(shown, 60, 0.1, what)
            except AssertionError as e:
                raise AssertionError("%s; %r; the screen:\n%s" % (e, block, screen())) from None

        out = tmux("new-session", "-d", "-s", "mutt", "-x", "160", "-y", "40", "-c", cwd,
                   "%s; echo mutt-ended-$?; sleep 60" % command)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.addCleanup(tmux, "kill-server")
        asked = wait_screen(lambda s: "Password for %s@127.0.0.1:" % user in s or "Create it?" in s,
                            "mutt's first question")
        if "Create it?" in asked:
            tmux("send-keys", "-t", "mutt", "y")
            wait_screen(lambda s: "Password for" in s, "mutt's password prompt")
        tmux("send-keys", "-t", "mutt", self.passwords[user], "Enter")
        shown = wait_screen(lambda s: "Msgs:" in s and what in s, "the mailbox in mutt")
        self.assertNotIn("Encrypted connection unavailable", shown)
        tmux("send-keys", "-t", "mutt", "q")
        wait_screen(lambda s: "mutt-ended-0" in s, "mutt's end")
        tmux("kill-server")

    def account(self, block):
        self.done.add(block.line)

    # -- the make run section -------------------------------------------------
    def start_run_script(self, suite):
        # As the Makefile's run recipe: the web pages and the mapper first.
        suite.install_web()
        child = pexpect.spawn(RUN, [BIN, suite.workspace, suite.root], env=suite.env, timeout=60,
                              encoding="utf-8")

        def stop():
            if child.isalive():
                child.send("\x03")
                try:
                    child.expect(pexpect.EOF, timeout=30)
                except pexpect.TIMEOUT:
                    os.killpg(child.pid, signal.SIGKILL)
            child.close(force=True)
        self.addCleanup(stop)
        child.expect(r"Administration login: Postmaster, password (\w+)")
        password = child.match.group(1)
        child.expect("Ctrl-C stops the server")
        for service in ("nwd-mbadmin", "smtp", "pop3", "imap4", "nwd-mbadmin-h"):
            suite.wait_port(service)
        return password

    def try_it(self, blocks):
        suite = Suite(install=False)
        self.addCleanup(suite.close)
        password = self.start_run_script(suite)
        env, home, cwd = self.environment(suite)
        checked = set()
        for block in blocks:
            text = block.text
            if block.lines[0].startswith("nc "):
                replies = self.session(suite, block, password)
                if "CREATE MAILBOX alice" in text:
                    self.assertIn("+OK Done", replies)
                    made = time.monotonic()
                checked.add("session")
            elif block.lines[0].startswith("mutt "):
                self.mutt(suite, block, "bob@example.com" if "pop://" in text else " hi")
                checked.add("mutt " + ("pop" if "pop://" in text else "imap"))
            else:
                out = self.shell(suite, block, with_ports(text, suite.ports))
                if "swaks" in text:
                    # Delivered at once, read by the curl right after the
                    # swaks (no retry), and the mailbox usable at once.
                    self.assertIn("Return-Path: <bob@example.com>", out)
                    self.assertIn("hello", out)
                    # The first exchange that README explains.
                    self.assertRegex(out, r"-> EHLO \S+\n<\*\* 500 Command not recognized\n"
                                          r" -> HELO \S+\n<-  250 OK\n")
                    self.assertLess(time.monotonic() - made, 15)
                    checked.add("pop3")
                elif "fetchmail" in text:
                    self.assertIn("hello", read(os.path.join(home, "alice.txt")))
                    checked.add("fetchmail")
                elif "curl -T" in text:
                    self.assertIn("MESSAGES 1", out)
                    self.assertIn("hello", out)
                    checked.add("imap")
                elif "mbsync" in text:
                    inbox = os.path.join(home, "Mail", "carol", "INBOX")
                    texts = [read(os.path.join(d, n))
                             for d in (os.path.join(inbox, "new"), os.path.join(inbox, "cur"))
                             for n in os.listdir(d)]
                    self.assertTrue(any("Subject: hi" in t for t in texts), texts)
                    checked.add("mbsync")
                elif "DisableRemoteInboundConnections" in text:
                    self.only_this_host(suite, password)
                    checked.add("this host only")
            self.account(block)
        self.assertEqual(checked, {"session", "pop3", "mutt pop", "fetchmail", "imap",
                                   "mutt imap", "mbsync", "this host only"})
        self.web(suite, "Postmaster", password,
                 lambda base, sid: self.server_page(base, sid))

    def only_this_host(self, suite, password):
        """With the flag, local peers are still served, also after the
        listeners read it (30 seconds at most)."""
        with open(suite.path("_Configuration.dat"), "rb") as f:
            self.assertIn(b"\r\nDisableRemoteInboundConnections: 1\r\n", b"\r\n" + f.read())
        since = time.monotonic()
        while time.monotonic() - since < 32:
            for service, greeting in (("smtp", b"220 "), ("nwd-mbadmin", b"+OK ")):
                with socket.create_connection(("127.0.0.1", suite.port(service)), timeout=30) as c:
                    self.assertTrue(c.recv(100).startswith(greeting), service)
                    c.sendall(b"QUIT\r\n")
                    c.recv(100)
            time.sleep(2)

    # -- the web administration -----------------------------------------------
    def web(self, suite, user, password, then):
        base = "http://127.0.0.1:%d" % suite.port("nwd-mbadmin-h")

        def login():
            body = post(base, "/main.htm", {"Action": "qlmail/login", "Username": user,
                                            "Password": password, "Hostname": "localhost",
                                            "Method": "Clear"})
            m = re.search(r'name="Sid" value="([^"]+)"', body)
            return m.group(1) if m else None
        sid = wait_for(login, 30, 0.5, "a web login as " + user)
        then(base, sid)

    def server_page(self, base, sid):
        body = post(base, "/server.htm", {"Sid": sid})
        self.assertIn('id="attr-WorkPollInterval"', body)
        # Unset in a new workspace: the row says its 15 is the default, and
        # the note gives the IMAP server's own longest wait.
        self.assertIn('id="default-WorkPollInterval"', body)
        self.assertIn("the router and the sender take 15 seconds while it is unset, the IMAP server 180",
                      body)
        # The refusals as README quotes them, one per kind of setting.
        with open(README) as f:
            text = " ".join(f.read().split())
        for name, value, kind in (("WorkPollInterval", "soon", "a number of seconds"),
                                  ("RouterMaximumHops", "-5", "a whole number, 0 or more"),
                                  ("Pop3InboundPort", "notaport", "a port number from 1 to 65535 or a service name")):
            refusal = "-InappropriateRequest Value must be " + kind
            self.assertIn('"%s"' % refusal, text)
            page = post(base, "/server.htm", {"Action": "qlmail/set/server", "Sid": sid,
                                              "attributes": name, name: value, "Done": "saved"})
            self.assertIn('id="error">%s<' % refusal, page)
            self.assertNotIn("Saved.", page)
        # A mistyped page is refused as README says.
        with self.assertRaises(urllib.error.HTTPError) as refused:
            post(base, "/sever.htm", {"Sid": sid})
        self.assertEqual(refused.exception.code, 403)
        self.assertIn("Cannot access requested URL", refused.exception.read().decode())
        self.assertIn('"403 Forbidden" ("Cannot access requested URL"', text)

    # -- the installer section ------------------------------------------------
    def install(self, blocks):
        suite = Suite(install=False)
        self.addCleanup(self.stop_services, suite)
        env, home, cwd = self.environment(suite)
        shutil.copytree(DIST, os.path.join(cwd, "build", "distribution"), symlinks=True)
        folders = {f: os.path.join(suite.dir, f.strip("/")) for f in INSTALL_FOLDERS}
        workspace = os.path.join(folders["/var/opt/quillon"], "qlmail")
        checked = set()
        password = None

        def make_mailbox(base, sid):
            post(base, "/mailbox.htm", {"Action": "qlmail/create/mailbox", "Sid": sid,
                                        "attributes": "Password ConfirmPassword Usernames",
                                        "Mailbox": "erin", "Usernames": "", "Password": "pw-erin",
                                        "ConfirmPassword": "pw-erin", "Method": "Clear"})
        for block in blocks:
            text = block.text
            if block.lines[0].startswith("nc "):
                # The installed suite's Postmaster, with the password that
                # the answers file gave.
                replies = self.session(suite, block, "")
                self.assertIn("+OK Mailbox created", replies)
                self.assertTrue(os.path.isdir(os.path.join(workspace, "Mailboxes", "dave")))
                checked.add("session")
                self.account(block)
                continue
            stops = "qlmsc stop" in text
            if stops:
                # The web administration of the installed suite makes a
                # mailbox too, before README stops the servers.
                self.web(suite, "Postmaster", password, make_mailbox)
                wait_for(lambda: os.path.isdir(os.path.join(workspace, "Mailboxes", "erin")), 30,
                         what="the mailbox made on the web")
                checked.add("web")
            # In one pass, the longer name first: one folder's name holds
            # the other's.
            names = sorted(folders, key=len, reverse=True)
            text = re.sub("|".join(map(re.escape, names)), lambda m: folders[m[0]], text)
            self.shell(suite, block, with_ports(text, suite.ports))
            if stops:
                for name in ("QLM-IMAP", "Quillon Mail"):
                    self.assertIn("State: stopped", suite.qlmsc("query", name).stdout, name)
                for service in ("smtp", "pop3", "imap4", "nwd-mbadmin", "nwd-mbadmin-h"):
                    wait_for(lambda port=suite.port(service): not connects(port), 30,
                             what="the port of %s closed" % service)
                checked.add("stop")
            if "./install /B /A:answers.ini" in text:
                password = re.search(r"^1505=(.*)$", block.text, re.M).group(1)
                for name in ("Quillon Mail", "QLM-IMAP"):
                    wait_for(lambda: "State: running" in suite.qlmsc("query", name).stdout, 60,
                             what=name + " running")
                self.assertIn("Privileges: Administration\r\n",
                              read(os.path.join(workspace, "Mailboxes", "Postmaster",
                                                "_Configuration.dat")))
                # The installed POP3 and IMAP listeners take the services
                # database as SMTP does.
                for service in ("smtp", "pop3", "imap4", "nwd-mbadmin", "nwd-mbadmin-h"):
                    suite.wait_port(service, timeout=60)
                checked.add("install")
            self.account(block)
        self.assertEqual(checked, {"install", "session", "web", "stop"})

    def stop_services(self, suite):
        status = os.path.join(suite.root, "services.d")
        names = os.listdir(status) if os.path.isdir(status) else []
        for _ in range(len(names) + 1):
            for name in names:
                suite.qlmsc("stop", name)
        suite.close()

    # -- the whole file -------------------------------------------------------
    def test_every_block_of_readme_as_written(self):
        by_section = {}
        for block in self.blocks:
            commands = [l.split("#")[0].strip() for l in block.lines if l.strip()]
            if all(c in NOT_RUN for c in commands):
                for c in commands:
                    reason, check = NOT_RUN[c]
                    self.assertTrue(check(), "%r is not run because %s: that is no longer so"
                                    % (block, reason))
                self.account(block)
                continue
            by_section.setdefault(block.section, []).append(block)
        self.assertEqual(set(by_section), {"Trying it", "Running the installer"},
                         "a section whose blocks no part of this test runs")
        self.try_it(by_section["Trying it"])
        self.install(by_section["Running the installer"])
        self.assertEqual({b.line for b in self.blocks} - self.done, set())


def read(path):
    with open(path, newline="") as f:
        return f.read()


def post(base, page, fields):
    data = urllib.parse.urlencode(fields).encode()
    with urllib.request.urlopen(urllib.request.Request(base + page, data=data), timeout=60) as r:
        return r.read().decode(errors="replace")


if __name__ == "__main__":
    unittest.main()
