"""The servers at their descriptor limit: started with a low limit on open
files and reached by more clients than it allows, each server greets every
connection it serves and tells every other one at once to come back later
(no connection waits accepted and never greeted, none is closed without a
word, the administration server's included); once the clients leave, new
ones are served again; and a LOGIN the IMAP server cannot check is answered
as a failure at the server, never as a refused login."""

import resource
import select
import socket
import time
import unittest

from harness import Suite, wait_for
from imap_support import IMAP_TYPE

LIMIT = 96          # open files of the limited server
CLIENTS = 150       # connections at once: more than the limit allows
ANSWER_WAIT = 20.0  # seconds a client waits for its first line


def limited():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def first_line(sock, seconds=ANSWER_WAIT):
    """The first line a server sends, b"" when it closes without one, None
    when nothing comes within seconds."""
    deadline = time.monotonic() + seconds
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            chunk = sock.recv(512)
        except socket.timeout:
            return None
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    return data.split(b"\n")[0] + b"\n"


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=ANSWER_WAIT)


# kind: (port's service, greeting start, "try later" line)
LINE_SERVERS = {
    "smtp": ("smtp", b"220 ", b"421 mx.example.test Service not available, closing transmission channel\r\n"),
    "pop3": ("pop3", b"+OK ", b"-ERR Too many connections - try again later\r\n"),
    "imap": ("imap4", b"* OK ",
             b"* BYE #ServerResourceUnavailable Too many connections - try again later\r\n"),
    "admin": ("nwd-mbadmin", b"+OK ",
              b"#ServerResourceUnavailable Too many connections - try again later\r\n"),
}


class DescriptorLimit(unittest.TestCase):
    def setUp(self):
        self.suite = Suite({"WorkPollInterval": 1})
        self.suite.set_registry({"Hostname": "mx", "Domain": "example.test"})
        self.clients = []

    def tearDown(self):
        self.close_clients()
        self.suite.close()

    def close_clients(self):
        for c in self.clients:
            c.close()
        self.clients = []

    def start(self, kind):
        s = self.suite
        if kind == "imap":
            s.make_mailbox("ann", users=["ann"], password="Clear: pw-ann",
                           attributes={"ClientType": IMAP_TYPE})
            s.start("console")
            s.install_imap()
            s.start_imap(preexec=limited)
        else:
            s.start("console", preexec=limited)
            s.wait_port("nwd-mbadmin-h" if kind == "http" else LINE_SERVERS[kind][0])

    def crowd(self, kind):
        """Opens CLIENTS connections one after the other, each read up to its
        first line: the greeted ones are kept open.  The first lines seen."""
        service, greeting, busy = LINE_SERVERS[kind]
        port = self.suite.port(service)
        lines = []
        for i in range(CLIENTS):
            c = connect(port)
            line = first_line(c)
            self.assertIsNotNone(line, "connection %d waits ungreeted" % i)
            self.assertTrue(line.startswith(greeting) or line == busy,
                            "connection %d: %r" % (i, line))
            lines.append(line)
            if line.startswith(greeting):
                self.clients.append(c)
            else:
                c.close()
        return lines

    def served_again(self, kind):
        service, greeting, _ = LINE_SERVERS[kind]

        def greeted():
            with connect(self.suite.port(service)) as c:
                line = first_line(c) or b""
                return line.startswith(greeting)
        wait_for(greeted, 30, 0.2, "a greeting once the clients had left")

    def check_line_server(self, kind):
        self.start(kind)
        busy = LINE_SERVERS[kind][2]
        lines = self.crowd(kind)
        turned_away = lines.count(busy)
        self.assertGreater(turned_away, 0, "the limit was never reached")
        self.assertGreater(len(lines) - turned_away, 0, "nobody was served")
        self.close_clients()
        self.served_again(kind)

    def test_smtp(self):
        self.check_line_server("smtp")

    def test_pop3(self):
        self.check_line_server("pop3")

    def test_imap(self):
        self.check_line_server("imap")

    def test_admin(self):
        self.check_line_server("admin")

    def login(self, c):
        """The tagged answer to a LOGIN with the right password."""
        c.sendall(b"a LOGIN ann pw-ann\r\n")
        while True:
            line = first_line(c, 60)
            self.assertIsNotNone(line, "LOGIN got no answer")
            if line == b"" or line.startswith(b"a ") or line.startswith(b"* BYE"):
                return line

    def test_imap_login_that_cannot_be_checked_is_a_server_failure(self):
        # Both servers at their limit: the IMAP server full of sessions, the
        # administration server full of idle connections, so that LOGIN's
        # look-up of the name gets no connection.
        s = self.suite
        s.make_mailbox("ann", users=["ann"], password="Clear: pw-ann",
                       attributes={"ClientType": IMAP_TYPE})
        s.start("console", preexec=limited)
        s.install_imap()
        s.start_imap(preexec=limited)
        lines = self.crowd("imap")
        self.assertIn(LINE_SERVERS["imap"][2], lines)
        sessions = self.clients
        self.clients = []
        admin = []
        while True:
            c = connect(s.port("nwd-mbadmin"))
            line = first_line(c)
            self.assertIsNotNone(line, "administration connection %d waits ungreeted" % len(admin))
            if not line.startswith(b"+OK "):
                self.assertEqual(line, LINE_SERVERS["admin"][2], "told to come back later")
                c.close()
                break
            admin.append(c)
        self.clients = admin + sessions
        self.assertEqual(self.login(sessions[0]),
                         b"a NO #ServerResourceUnavailable Operation failed due to problem at "
                         b"server system\r\n")
        # Once the administration server has room again, the same password
        # logs in.
        for c in admin:
            c.close()
        self.clients = sessions
        answers = []

        def logged_in():
            answers.append(self.login(sessions[1]))
            return answers[-1].startswith(b"a OK")
        wait_for(logged_in, 60, 0.5, "a login once the administration server had room")
        for reply in answers:
            self.assertNotIn(b"Login refused", reply)

    def test_http(self):
        self.start("http")
        port = self.suite.port("nwd-mbadmin-h")
        # Connections that have begun a request and wait take the server's
        # descriptors, until it answers the next ones with its server error
        # at once.  (One that has sent nothing is not taken up yet.)
        held = []
        for _ in range(CLIENTS):
            held.append(connect(port))
            held[-1].sendall(b"GET /")
        self.clients = held
        request = b"GET /missing.txt HTTP/1.0\r\n\r\n"
        with connect(port) as probe:
            probe.sendall(request)
            status = first_line(probe)
        self.assertEqual(status, b"HTTP/1.0 500 Internal Server Error\r\n")
        # Every connection is being served or has had that answer: none was
        # closed without a word.
        turned_away = 0
        for i, c in enumerate(held):
            ready, _, _ = select.select([c], [], [], 0)
            if ready:
                self.assertEqual(first_line(c), b"HTTP/1.0 500 Internal Server Error\r\n",
                                 "held connection %d" % i)
                turned_away += 1
        self.assertGreater(turned_away, 0)
        self.assertLess(turned_away, CLIENTS)
        self.close_clients()

        def served():
            with connect(port) as c:
                c.sendall(request)
                return first_line(c) == b"HTTP/1.0 403 Forbidden\r\n"
        wait_for(served, 30, 0.2, "a served request once the clients had left")


if __name__ == "__main__":
    unittest.main()
