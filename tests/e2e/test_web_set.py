"""Setting an attribute through the web administration's form is one
change.  Three browsers (HTTP clients, each with a session of its own)
posting the form for one attribute at once leave exactly one browser's
whole value, round after round; a server killed (SIGKILL) while such sets
run leaves every attribute, after the restart, with the value of the last
acknowledged set or with the whole value of the set that was under way."""

import http.client
import os
import random
import re
import signal
import threading
import time
import unittest
import urllib.parse

from harness import Suite

ADMIN_PASSWORD = "Adm1n-pw"
SID = re.compile(rb'name="Sid" value="([0-9a-f]+)"')
ATTRIBUTES = ("Note", "Usernames")   # one kept in the attribute file, one a list file


class Browser:
    """A browser's session: it logs in and posts the attribute forms as the
    mailbox page sends them."""

    def __init__(self, suite):
        self.port = suite.port("nwd-mbadmin-h")
        page = self.post("/main.htm", {"Action": "qlmail/login", "Username": "admin",
                                       "Password": ADMIN_PASSWORD, "Hostname": "localhost",
                                       "Method": "Clear"})
        found = SID.search(page)
        assert found, page[:2000]
        self.sid = found.group(1).decode()

    def post(self, page, fields):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            c.request("POST", page, urllib.parse.urlencode(fields),
                      {"Content-Type": "application/x-www-form-urlencoded"})
            reply = c.getresponse()
            return reply.read()
        finally:
            c.close()

    def set(self, attribute, values, page="/mailbox.htm"):
        """Posts the form of one attribute; True when the page says it is saved."""
        body = self.post(page, {"Action": "qlmail/set/mailbox", "Sid": self.sid,
                                "mailbox": "Target", "attributes": attribute,
                                attribute: "\r\n".join(values), "Done": "saved"})
        return b'id="notice">Saved.<' in body and b'id="error"' not in body


class WebSetTest(unittest.TestCase):
    def setUp(self):
        self.suite = s = Suite()
        s.install_web()
        s.make_mailbox("Admin", users=["admin"], password="Clear: " + ADMIN_PASSWORD,
                       attributes={"Privileges": "Administration"})
        s.make_mailbox("Target", users=["t-start"], attributes={"Note": "start"})
        self.start()

    def tearDown(self):
        self.suite.close()

    def start(self):
        self.suite.start(wait_port="nwd-mbadmin-h")
        self.suite.wait_port("nwd-mbadmin")

    def kill(self):
        """Ends the server at once, as a power cut would."""
        proc = self.suite.proc
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        self.suite.stop()

    def values(self, attribute):
        """The attribute's values as the files hold them."""
        directory = self.suite.path("Mailboxes", "Target")
        if attribute == "Usernames":
            path, prefix = os.path.join(directory, "_Usernames.dat"), b""
        else:
            path, prefix = os.path.join(directory, "_Configuration.dat"), attribute.encode() + b": "
        try:
            with open(path, "rb") as f:
                lines = f.read().split(b"\r\n")
        except FileNotFoundError:
            return []
        return [line[len(prefix):].decode() for line in lines if line and line.startswith(prefix)]

    @staticmethod
    def stored(attribute, values):
        """The values as the server keeps them: a list file is sorted."""
        return sorted(values, key=str.lower) if attribute == "Usernames" else list(values)

    def test_three_browsers_at_once_leave_one_whole_value(self):
        browsers = [Browser(self.suite) for _ in range(3)]
        rounds = 40
        for n in range(rounds):
            attribute = ATTRIBUTES[n % 2]
            wanted = [["b%d-r%d-%d" % (b, n, i) for i in range(4)] for b in range(3)]
            barrier = threading.Barrier(3)
            acknowledged = [False] * 3

            def run(b):
                barrier.wait()
                acknowledged[b] = browsers[b].set(attribute, wanted[b])
            threads = [threading.Thread(target=run, args=(b,)) for b in range(3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(acknowledged, [True] * 3, "round %d" % n)
            now = self.values(attribute)
            self.assertIn(now, [self.stored(attribute, w) for w in wanted],
                          "round %d: %s holds a mix" % (n, attribute))

    def test_a_killed_server_leaves_old_or_new_whole_values(self):
        seed = int(os.environ.get("QLM_TEST_SEED", time.time()))
        rng = random.Random(seed)
        # The form goes to a short page, so that the time of a request is
        # mostly the set's: the kills land all over it.
        page = "/main.htm"
        browser = Browser(self.suite)
        last = {"Note": ["start"], "Usernames": ["t-start"]}
        started = time.monotonic()
        self.assertTrue(browser.set("Note", ["warm-up"], page))
        span = time.monotonic() - started
        last["Note"] = ["warm-up"]
        kills = 20
        for k in range(kills):
            # A few acknowledged sets, then one under way when the server dies.
            for i in range(rng.randrange(3)):
                attribute = ATTRIBUTES[(k + i) % 2]
                values = ["k%d-s%d-%d" % (k, i, j) for j in range(3)]
                self.assertTrue(browser.set(attribute, values, page), (k, i, seed))
                last[attribute] = values
            attribute = ATTRIBUTES[k % 2]
            flying = ["k%d-f-%d" % (k, j) for j in range(3)]
            outcome = {}

            def run():
                try:
                    outcome["saved"] = browser.set(attribute, flying, page)
                except OSError:
                    outcome["saved"] = False
            t = threading.Thread(target=run)
            t.start()
            time.sleep(rng.uniform(0, 1.5 * span))
            self.kill()
            t.join()
            self.start()
            for name in ATTRIBUTES:
                now = self.values(name)
                allowed = [self.stored(name, last[name])]
                if name == attribute:
                    allowed = [self.stored(name, flying)] if outcome["saved"] else \
                        allowed + [self.stored(name, flying)]
                self.assertIn(now, allowed, "kill %d: %s (QLM_TEST_SEED=%d)" % (k, name, seed))
            if self.values(attribute) == self.stored(attribute, flying):
                last[attribute] = flying
            browser = Browser(self.suite)


if __name__ == "__main__":
    unittest.main()
