"""The web server of the real mail server: raw HTTP/1.0 requests and their
exact answers, bad requests, templates, and form actions handled by the stub
URL mapper through the HTTP API library."""

import email.utils
import http.client
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import BIN, Suite, wait_for

PAGES = os.path.join(os.path.dirname(__file__), "http_pages")
SERVER = b"Server: Quillon-Mail-Admininstration-HTTPD-DO23/2.0\r\n"


def error_page(status, message):
    return (b"<HTML><HEAD><TITLE>Http Error - %s</TITLE></HEAD>\r\n"
            b"<BODY><H1>Http Error - %s</H1><P>\r\n%s\r\n<P></BODY></HTML>\r\n"
            % (status, status, message))


def error_reply(status, message, uri=b""):
    return (b"HTTP/1.0 " + status + b"\r\n" + SERVER + b"Content-Type: text/html\r\n"
            b"URI: <" + uri + b">\r\n\r\n" + error_page(status, message))


FORBIDDEN = b"403 Forbidden", b"Cannot access requested URL"
BAD_URI = b"400 Bad Request", b"Invalid URI in request"
BAD_ACTION = b"400 Bad Request", b"Invalid Action in request"


def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b": ")
        headers[name.decode()] = value.decode()
    return lines[0], headers, body


def listening_side_state(port, client_port):
    """The state of the server's side of a loopback connection in
    /proc/net/tcp ("01" established, "03" its handshake answered but not
    yet handed to the listening socket), "" when it shows none."""
    local, remote = "0100007F:%04X" % port, "0100007F:%04X" % client_port
    with open("/proc/net/tcp") as table:
        for line in table:
            fields = line.split()
            if fields[1:3] == [local, remote]:
                return fields[3]
    return ""


class WebServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.suite = s = Suite()
        shutil.copytree(PAGES, s.path("Http"))
        with open(s.path("Http", "file.txt"), "wb") as f:
            f.write(b"0123456789abcdef" * 256)
        for name, data in (("empty.txt", b""), ("pic.GIF", b"GIF89a"), ("data.bin", b"\0\1")):
            with open(s.path("Http", name), "wb") as f:
                f.write(data)
        with open(s.path("secret.txt"), "w") as f:
            f.write("outside\n")
        s.make_mailbox("Boss", users=["boss"], password="Clear: bosspw",
                       attributes={"Privileges": "Administration"})
        os.makedirs(s.path("Http", "stub"))
        shutil.copy(os.path.join(BIN, "stub.dll"), s.path("Http", "stub", "stub.dll"))
        s.start("console", wait_port="nwd-mbadmin-h")
        # The mapper is not running yet: parallel first calls start it once.
        threads = [threading.Thread(target=cls.post, args=(b"Action=stub/login",))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with open(s.path("stub-inits")) as f:
            cls.inits = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    @classmethod
    def raw(cls, data, timeout=20):
        """Sends data and returns everything the server sends back."""
        with socket.create_connection(("127.0.0.1", cls.suite.port("nwd-mbadmin-h")),
                                      timeout=timeout) as c:
            c.sendall(data)
            reply = b""
            while True:
                try:
                    chunk = c.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    return reply
                reply += chunk
        return reply

    @classmethod
    def post(cls, body, uri=b"/result.htm", content_type=b"application/x-www-form-urlencoded"):
        return cls.raw(b"POST " + uri + b" HTTP/1.0\r\nContent-Type: " + content_type +
                       b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    def assert_serves(self):
        status, _, body = split(self.raw(b"GET /index.htm HTTP/1.0\r\n\r\n"))
        self.assertEqual((status, body), (b"HTTP/1.0 200 OK", b"Welcome \n"))

    # -- statuses and texts -------------------------------------------------
    def test_error_pages_byte_for_byte(self):
        cases = [
            (b"PUT / HTTP/1.0\r\n\r\n", error_reply(
                b"501 Not Implemented", b"Requested method not implemented by this server")),
            (b"GET index.htm HTTP/1.0\r\n\r\n", error_reply(*BAD_URI)),
            (b"GET http://host HTTP/1.0\r\n\r\n", error_reply(*BAD_URI)),
            (b"GETX / HTTP/1.0\r\n\r\n", error_reply(*BAD_URI)),
            (b"GET / HTTP/2.0\r\n\r\n", error_reply(
                b"400 Bad Request", b"Unsupported HTTP protocol version", b"/")),
            # A request that names no HTTP version gets a bare page.
            (b"GET / FTP/1.0\r\n\r\n", error_page(
                b"400 Bad Request", b"Unsupported HTTP protocol version")),
            (b"GET /missing.txt HTTP/1.0\r\n\r\n", error_reply(*FORBIDDEN, b"/missing.txt")),
            (b"GET /empty.txt HTTP/1.0\r\n\r\n", error_reply(*FORBIDDEN, b"/empty.txt")),
            (b"HEAD /missing.htm HTTP/1.0\r\n\r\n", error_reply(*FORBIDDEN, b"/missing.htm")),
            (b"GET /missing.txt\r\n", error_page(*FORBIDDEN)),
            (b"POST /page.htm HTTP/1.0\r\nContent-Type: text/plain\r\n\r\n",
             error_reply(b"400 Bad Request", b"Invalid content type", b"/page.htm")),
            (b"POST /page.htm HTTP/1.0\r\nContent-Length: 4197\r\n\r\n",
             error_reply(b"400 Bad Request", b"Content length too long for this server",
                         b"/page.htm")),
            (b"POST /page.htm HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n",
             error_reply(b"400 Bad Request", b"Content length too long for this server",
                         b"/page.htm")),
            (b"POST /page.htm HTTP/1.0\r\n\r\nAction=stub\r\n", b""),   # no length, no body
            (b"GET /page.htm?Action=stub HTTP/1.0\r\n\r\n",
             error_reply(*BAD_ACTION, b"/page.htm")),
            (b"GET /page.htm?Action=stub/ HTTP/1.0\r\n\r\n",
             error_reply(*BAD_ACTION, b"/page.htm")),
        ]
        # A body that ends early is answered and logged.
        failures = self.inbound_failures()
        with socket.create_connection(("127.0.0.1", self.suite.port("nwd-mbadmin-h")),
                                      timeout=20) as c:
            c.sendall(b"POST /page.htm HTTP/1.0\r\nContent-Length: 10\r\n\r\na=1")
            c.shutdown(socket.SHUT_WR)
            reply = c.makefile("rb").read()
        self.assertEqual(reply, error_reply(b"500 Internal Server Error",
                                            b"Error in server whilst reading file", b"/page.htm"))
        wait_for(lambda: self.inbound_failures() > failures, 10, what="the logged failure")
        # So is a request line cut short, without an answer.
        failures = self.inbound_failures()
        with socket.create_connection(("127.0.0.1", self.suite.port("nwd-mbadmin-h")),
                                      timeout=20) as c:
            c.sendall(b"GET / HT")
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(c.makefile("rb").read(), b"")
        wait_for(lambda: self.inbound_failures() > failures, 10, what="the logged failure")
        for request, expected in cases:
            reply = self.raw(request)
            if expected:
                self.assertEqual(reply, expected, request)
            else:
                self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"), (request, reply))

    def test_templates_files_and_their_headers(self):
        status, h, body = split(self.raw(b"get / http/1.0\r\n\r\n"))
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertEqual(body, b"Welcome \n")
        self.assertEqual(set(h), {"Server", "Expires", "Content-Type", "URI"})
        self.assertEqual((h["Content-Type"], h["URI"]), ("text/html", "</>"))
        expires = email.utils.parsedate_to_datetime(h["Expires"]).timestamp()
        self.assertLess(abs(expires - (time.time() - 86400)), 10)
        self.assertTrue(h["Expires"].endswith(" GMT"))

        cases = [   # request, status line, content type, body
            (b"GET /page.html?a=1&b=2&A=3 HTTP/1.0", b"200 OK", "text/html", b"Page 3|2\n"),
            (b"GET http://example.test/page.htm?a=x%2By+z HTTP/1.0", b"200 OK", "text/html",
             b"Page x+y z|\n"),
            (b"GET /sub/inner.HTM HTTP/1.0", b"200 OK", "text/html", b"inner\n"),
            (b"GET /HOME.HTM HTTP/1.0", b"200 OK", "text/html", b"Welcome \n"),
            (b"GET /pic.GIF HTTP/1.0", b"200 OK", "image/gif", b"GIF89a"),
            (b"GET /data.bin HTTP/1.0", b"200 OK", "application/octet-stream", b"\0\1"),
            (b"GET /file.txt HTTP/1.0", b"200 OK", "text/plain", b"0123456789abcdef" * 256),
        ]
        for request, want_status, want_type, want_body in cases:
            status, h, body = split(self.raw(request + b"\r\n\r\n"))
            self.assertEqual((status, h.get("Content-Type"), body),
                             (b"HTTP/1.0 " + want_status, want_type, want_body), request)
        # Bare requests get bare bodies.
        self.assertEqual(self.raw(b"GET /page.htm?a=q\r\n"), b"Page q|\n")
        self.assertEqual(self.raw(b"GET /file.txt HTTP/0.9\r\n\r\n"), b"0123456789abcdef" * 256)

    def test_static_file_dates_and_not_modified(self):
        status, h, body = split(self.raw(b"HEAD /file.txt HTTP/1.0\r\n\r\n"))
        self.assertEqual((status, body), (b"HTTP/1.0 200 OK", b""))
        self.assertEqual(h["Content-Length"], "4096")
        modified = h["Last-Modified"]
        mtime = os.stat(self.suite.path("Http", "file.txt")).st_mtime
        self.assertEqual(modified, email.utils.formatdate(int(mtime), usegmt=True))
        not_modified = (b"HTTP/1.0 304 Not Modified\r\n" + SERVER + b"URI: </file.txt>\r\n\r\n")
        rfc850 = time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(mtime + 5))
        for since in (modified, rfc850):
            reply = self.raw(b"GET /file.txt HTTP/1.0\r\nIf-Modified-Since: %s\r\n\r\n"
                             % since.encode())
            self.assertEqual(reply, not_modified, since)
        earlier = email.utils.formatdate(int(mtime) - 60, usegmt=True)
        reply = self.raw(b"GET /file.txt HTTP/1.0\r\nIf-Modified-Since: %s\r\n\r\n"
                         % earlier.encode())
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 OK\r\n"))

    def test_real_clients(self):
        port = self.suite.port("nwd-mbadmin-h")
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        c.request("POST", "/page.htm", body="a=%3Cb%3E&b=two",
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        self.assertEqual((r.status, r.reason, r.read()),
                         (200, "OK", b"Page &lt;b&gt;|two\n"))
        c.close()
        out = subprocess.run(["curl", "-s", "-o", "-", "-w", "%{http_code}",
                              "http://127.0.0.1:%d/file.txt" % port],
                             capture_output=True, timeout=60)
        self.assertEqual(out.stdout, b"0123456789abcdef" * 256 + b"200")

    # -- bad requests ---------------------------------------------------------
    def test_bad_requests_leave_the_server_serving(self):
        long_tail = b"X-Long: " + b"a" * 1015 + b"Content-Length: 99\r\n"
        cases = [
            (b"GET / HTTP/1.0\r\nX-Big: " + b"x" * 102400 + b"\r\n\r\n",
             b"Request header too long for this server"),
            (b"GET / HTTP/1.0\r\n" + b"X-Many: y\r\n" * 10000 + b"\r\n",
             b"Request header too long for this server"),
            (b"GET /" + b"a" * 5000 + b" HTTP/1.0\r\n\r\n", b"Invalid URI in request"),
            (b"GET /page.htm?a=1 HTTP/1.0\r\n" + long_tail + b"\r\n", b"Page 1|\n"),
            (b"GET /page.htm?a=%G1&b=2 HTTP/1.0\r\n\r\n", b"Page |\n"),
            (b"GET /page.htm?a=%4 HTTP/1.0\r\n\r\n", b"Page |\n"),
            (b"GET /page.htm?a=%00&b=2 HTTP/1.0\r\n\r\n", b"Page |\n"),
            (b"POST /page.htm HTTP/1.0\r\nContent-Length: 5\r\n\r\na=%G1", b"Page |\n"),
            (b"POST /page.htm HTTP/1.0\r\nContent-Length: 4\r\n\r\na=%4", b"Page |\n"),
            (b"POST /page.htm HTTP/1.0\r\nContent-Length: 5\r\n\r\na=%00", b"Page |\n"),
            (b"GET ../secret.txt HTTP/1.0\r\n\r\n", b"Invalid URI in request"),
            (b"GET /a/../b HTTP/1.0\r\n\r\n", b"Cannot access requested URL"),
            (b"GET /../secret.txt HTTP/1.0\r\n\r\n", b"Cannot access requested URL"),
            (b"GET /..\\secret.txt HTTP/1.0\r\n\r\n", b"Cannot access requested URL"),
            (b"GET /%2e%2e/secret.txt HTTP/1.0\r\n\r\n", b"Cannot access requested URL"),
            (b"GET /.x HTTP/1.0\r\n\r\n", b"Cannot access requested URL"),
            (b"GET /sub//inner.htm HTTP/1.0\r\n\r\n", b"Cannot access requested URL"),
            (b"GET http://h/../secret.txt HTTP/1.0\r\n\r\n", b"Cannot access requested URL"),
        ]
        for request, expected in cases:
            reply = self.raw(request)
            self.assertIn(expected, reply, request[:80])
            self.assertNotIn(b"outside", reply)
            self.assert_serves()

    def test_silent_connections_close_and_do_not_stop_service(self):
        port = self.suite.port("nwd-mbadmin-h")
        failures = self.inbound_failures()
        silent = []
        try:
            for _ in range(1000):
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=90))
            self.assert_serves()
            started = time.monotonic()
            self.assertEqual(silent[-1].recv(100), b"")
            elapsed = time.monotonic() - started
            self.assertGreater(elapsed, 50)
            self.assertLess(elapsed, 75)
        finally:
            for c in silent:
                c.close()
        for _ in range(20):   # closed before their first byte
            socket.create_connection(("127.0.0.1", port)).close()
        self.assert_serves()
        self.assertEqual(self.inbound_failures(), failures, self.http_failures())

    def test_a_connection_is_taken_up_once_its_request_begins(self):
        # Until its first bytes arrive, the system holds a new connection
        # for the server (for a second at most, then hands it over all the
        # same): no thread of the server waits on it meanwhile.
        port = self.suite.port("nwd-mbadmin-h")
        seen = False
        for _ in range(20):   # a look later than that second tells nothing
            connected = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
                state = listening_side_state(port, c.getsockname()[1])
                if time.monotonic() - connected < 0.8:
                    self.assertEqual(state, "03")   # answered, not handed over
                    seen = True
                c.sendall(b"GET /index.htm HTTP/1.0\r\n\r\n")
                self.assertTrue(c.makefile("rb").read().startswith(b"HTTP/1.0 200 OK\r\n"))
            if seen:
                break
        self.assertTrue(seen)

    def http_failures(self):
        return [r for r in self.suite.log_records("Errors")
                if ("Module", "Http Receiver") in r and ("Error", "Inbound connection failed") in r]

    def inbound_failures(self):
        return len(self.http_failures())

    # -- templates --------------------------------------------------------------
    def test_values_are_shown_as_text(self):
        for query, shown in ((b"v=%24value%28X%29&X=secret", b"$value(X)"),
                             (b"v=%3Cb%3E", b"&lt;b&gt;"),
                             (b"v=%24inline%28stub%2Fpairs%29", b"$inline(stub/pairs)")):
            status, _, body = split(self.raw(b"GET /show.htm?" + query + b" HTTP/1.0\r\n\r\n"))
            self.assertEqual(body, b"shown: " + shown + b"\n", query)

    def test_self_including_page_stops_at_sixteen_files(self):
        fds = os.path.join("/proc", str(self.suite.proc.pid), "fd")
        self.assert_serves()
        before = len(os.listdir(fds))
        _, _, body = split(self.raw(b"GET /self.htm HTTP/1.0\r\n\r\n"))
        self.assertEqual(body, b"A\n" * 16 + b"B\n" * 16)
        wait_for(lambda: len(os.listdir(fds)) <= before, 10, what="open files back")

    # -- mapper calls -------------------------------------------------------------
    def test_form_action_calls_the_mapper(self):
        self.assertEqual(self.inits, "init\n")
        _, _, body = split(self.post(b"Action=stub/login&a=b"))
        self.assertEqual(body, b"got login?Action=&amp;a=b&amp;ProxyAddress=[127.0.0.1]\n"
                               b"items \ncount \n")
        _, _, body = split(self.raw(b"GET /result.htm?Action=stub/pairs%3Fignored HTTP/1.0\r\n\r\n"))
        self.assertEqual(body, b"got \nitems one\ntwo&lt;\ncount \n")
        counts = []
        for _ in range(2):
            _, _, body = split(self.post(b"Action=stub/count"))
            counts.append(int(body.split(b"count ")[1]))
        self.assertEqual(counts[1], counts[0] + 1)
        with open(self.suite.path("stub-inits")) as f:
            self.assertEqual(f.read(), "init\n")

    def test_bad_actions_are_refused_at_once(self):
        for action in (b"../x", b"..%2Fx%2Flogin", b"nosuch/login", b"stub%2Ffail",
                       b"stub/log%0D%0Ain",
                       b"a%20b/login", b"x" * 65 + b"/login"):
            started = time.monotonic()
            reply = self.raw(b"GET /result.htm?Action=" + action + b" HTTP/1.0\r\n\r\n")
            self.assertEqual(reply, error_reply(*BAD_ACTION, b"/result.htm"), action)
            self.assertLess(time.monotonic() - started, 1.5, action)
        # A mapper that keeps answering with an action is stopped.
        reply = self.raw(b"GET /result.htm?Action=stub/chain HTTP/1.0\r\n\r\n")
        self.assertEqual(reply, error_reply(*BAD_ACTION, b"/result.htm"))

    def test_inline_pieces_arrive_as_they_come(self):
        with socket.create_connection(("127.0.0.1", self.suite.port("nwd-mbadmin-h")),
                                      timeout=20) as c:
            c.sendall(b"GET /stream.htm HTTP/1.0\r\n\r\n")
            data, seen = b"", {}
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
                for piece in (b"piece1", b"piece3"):
                    if piece in data and piece not in seen:
                        seen[piece] = time.monotonic()
        self.assertEqual(split(data)[2], b"<p>piece1\npiece2\npiece3</p>\n")
        self.assertGreater(seen[b"piece3"] - seen[b"piece1"], 0.8)

    def test_vanished_browser_cancels_the_call(self):
        cancelled = self.suite.path("stub-cancelled")
        c = socket.create_connection(("127.0.0.1", self.suite.port("nwd-mbadmin-h")))
        c.sendall(b"GET /result.htm?Action=stub/slow HTTP/1.0\r\n\r\n")
        wait_for(lambda: os.path.exists(self.suite.path("stub-slow")), 20, what="the slow call")
        c.close()
        started = time.monotonic()
        wait_for(lambda: os.path.exists(cancelled), 40, what="the cancelled call")
        self.assertLess(time.monotonic() - started, 25)

    # -- self-test ------------------------------------------------------------------
    def admin(self):
        """A logged-in administration connection and its reader."""
        def login():
            c = socket.create_connection(("127.0.0.1", self.suite.port("nwd-mbadmin")),
                                         timeout=120)
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"LOGIN CLEAR boss bosspw\r\n")
            if f.readline().startswith(b"+OK"):
                return c, f
            f.close()
            c.close()
            return None
        return wait_for(login, 30, 0.5, "an administration login")

    def test_server_self_test_reaches_every_address(self):
        c, f = self.admin()
        with c, f:
            c.sendall(b"TEST SERVER\r\n")
            reply = f.readline()
            self.assertTrue(reply.startswith(b"+OK"), reply)
            report = []
            while True:
                line = f.readline().rstrip(b"\r\n").decode()
                if line == ".":
                    break
                report.append(line)
        start = next(i for i, l in enumerate(report)
                     if l.strip() == "Checking Quillon Mail HTTP service")
        depth = len(report[start]) - len(report[start].lstrip())
        inner = []
        for line in report[start + 1:]:
            if len(line) - len(line.lstrip()) <= depth:
                break
            inner.append(line.strip())
        tries = [i for i, l in enumerate(inner) if l.startswith("Trying connection to ")]
        self.assertTrue(tries, report)
        for i in tries:
            self.assertEqual(inner[i + 1], "PASS", report)
        self.assertEqual(inner[-1], "PASS", report)


if __name__ == "__main__":
    unittest.main()
