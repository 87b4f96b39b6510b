"""Logged-in pages asked by many browsers at once are the same pages as
those asked alone: the Server page and the mailbox list, 32 requests at
once on one session and on 32 sessions, every page compared byte for byte
with the page the same session got when it asked alone."""

import difflib
import http.client
import re
import threading
import unittest
import urllib.parse

from harness import Suite

ADMIN_PASSWORD = "Adm1n-pw"
SID = re.compile(rb'name="Sid" value="([0-9a-f]+)"')
CLIENTS = 32
ROUNDS = 4          # requests of each client
PAGES = ("/server.htm", "/mailbox.htm")


def post(port, page, fields):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        c.request("POST", page, urllib.parse.urlencode(fields),
                  {"Content-Type": "application/x-www-form-urlencoded"})
        reply = c.getresponse()
        return reply.status, reply.read()
    finally:
        c.close()


def login(port):
    status, page = post(port, "/main.htm", {"Action": "qlmail/login", "Username": "admin",
                                            "Password": ADMIN_PASSWORD,
                                            "Hostname": "localhost", "Method": "Clear"})
    found = SID.search(page)
    assert status == 200 and found, page[:2000]
    return found.group(1).decode()


class WebConcurrencyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.suite = s = Suite({"SenderMaximumRetryInterval": "7200"})
        s.install_web()
        s.make_mailbox("Admin", users=["admin"], password="Clear: " + ADMIN_PASSWORD,
                       attributes={"Privileges": "Administration"})
        for i in range(12):
            s.make_mailbox("Box%02d" % i, users=["user%02d" % i],
                           attributes={"Note": "mailbox number %d" % i})
        s.start(wait_port="nwd-mbadmin-h")
        s.wait_port("nwd-mbadmin")
        cls.port = s.port("nwd-mbadmin-h")

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    def alone(self, sid, page):
        status, body = post(self.port, page, {"Sid": sid})
        self.assertEqual(status, 200)
        return body

    def crowd(self, sids, page, expected):
        """Every client asks the page ROUNDS times, all at once; the pages
        that differ from the page asked alone, as (client, length, reason)."""
        wrong = []
        guard = threading.Lock()
        start = threading.Barrier(len(sids))

        def client(n, sid):
            start.wait()
            for _ in range(ROUNDS):
                try:
                    status, body = post(self.port, page, {"Sid": sid})
                except OSError as e:
                    status, body = 0, repr(e).encode()
                if status != 200 or body != expected[sid]:
                    with guard:
                        wrong.append((n, status, len(body), body))

        threads = [threading.Thread(target=client, args=(n, sid)) for n, sid in enumerate(sids)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return wrong

    def check(self, sids, page):
        expected = {sid: self.alone(sid, page) for sid in sids}
        for sid, body in expected.items():
            # The page asked alone is whole: its settings and its forms.
            self.assertIn(b"</html>", body)
            self.assertNotIn(b'id="error"', body)
            if page == "/server.htm":
                self.assertIn(b">7200</textarea>", body)
            else:
                self.assertIn(b"Box11", body)
                self.assertIn(b"<option>POP3: Post Office Protocol</option>", body)
        wrong = self.crowd(sids, page, expected)
        detail = ""
        if wrong:
            n, status, length, body = wrong[0]
            diff = difflib.unified_diff(expected[sids[n]].decode("latin-1").splitlines(True),
                                        body.decode("latin-1").splitlines(True), n=0)
            detail = "first: client %d status %d, %d bytes (alone %d):\n%s" % (
                n, status, length, len(expected[sids[n]]), "".join(list(diff)[:30]))
        self.assertEqual(len(wrong), 0, "%d of %d pages differ; %s" % (
            len(wrong), len(sids) * ROUNDS, detail))

    def test_one_session(self):
        sid = login(self.port)
        for page in PAGES:
            with self.subTest(page=page):
                self.check([sid] * CLIENTS, page)

    def test_a_session_each(self):
        sids = [login(self.port) for _ in range(CLIENTS)]
        for page in PAGES:
            with self.subTest(page=page):
                self.check(sids, page)


if __name__ == "__main__":
    unittest.main()
