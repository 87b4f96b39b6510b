import hashlib
import os
import poplib
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest

from harness import Suite, free_port, wait_for
from pop3_support import (Raw, message_file, put, received_field, signed_index, simple_message,
                          store_name, unstuffed)

GREETING = re.compile(r"^\+OK Quillon Mail 2\.0 DO23 POP3 ready (<\d+\.\d+\.\d+@[^<>]*>)$")

# A message as a client hands it over: header, empty line, a body with lines
# that begin with dots, an empty line and a line longer than the readers'
# 1023-character pieces.
MESSAGE = (received_field("0a0a_0b0b_0c0c_0d0d_0e0e") +
           b"From: Sender <sender@example.org>\r\n"
           b"To: user@example.net\r\n"
           b"Subject: dots and long lines\r\n"
           b"\r\n"
           b"first line\r\n"
           b".a line that begins with a dot\r\n"
           b"..two dots\r\n"
           b".\r\n"
           b"\r\n" +
           b"L" * 1500 + b"\r\n"
           b"last line\r\n")
RETURN_PATH = b"Return-Path: <sender@example.org>\r\n"
EXPECTED = RETURN_PATH + MESSAGE


def reason_logged(suite, reason, user=None):
    def match(r):
        return r.get("Reason") == reason and (user is None or r.get("User name") == user)
    suite.wait_log("Security", match)
    suite.wait_log("Pop3Operations", lambda r: match(r) and r.get("Event") == "POP3 login refused")


class Pop3Case(unittest.TestCase):
    """One running server for the class.  The mailboxes (name: password) are
    made before it starts, so that the delivery index knows them at once;
    each test uses mailboxes of its own."""

    MAILBOXES = {}

    @classmethod
    def setUpClass(cls):
        cls.pop3 = free_port()
        cls.suite = Suite({"Pop3InboundPort": cls.pop3, "WorkPollInterval": 1})
        cls.boxes = {}
        for name, password in dict(cls.MAILBOXES, probe="Clear: secret").items():
            cls.boxes[name] = cls.suite.make_mailbox(name, users=[name], password=password)
        cls.suite.start("console", wait_port="smtp")
        cls.suite.ports["pop3-setting"] = cls.pop3
        cls.suite.wait_port("pop3-setting")
        # Nothing here can log in before the delivery index resolves the
        # user names; a probe login waits for it.
        def probe_logs_in():
            with Raw(cls.pop3) as c:
                ok = c.login("probe", "secret") == "+OK"
                c.cmd("QUIT")
                return ok
        try:
            wait_for(probe_logs_in, 30, 0.5, "the delivery index")
            cls.unresolved = False
        except AssertionError:
            cls.unresolved = True

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    def setUp(self):
        if self.unresolved:
            self.fail("the delivery index resolved no user names within 30 s")

    def mailbox(self, name, messages=()):
        box = self.boxes[name]
        for i, m in enumerate(messages):
            put(box, store_name(i + 1), message_file(m))
        return box

    def raw(self):
        return Raw(self.pop3)


class Clients(Pop3Case):
    """Common clients read the message as it was sent."""

    MAILBOXES = {"ann": "Clear: secret", "bea": "MD5: apop-secret", "cid": "MD5: secret",
                 "dan": "Clear: fetch pw", "eve": "Clear: secret"}

    def test_poplib_user_pass(self):
        box = self.mailbox("ann", messages=[MESSAGE])
        p = poplib.POP3("127.0.0.1", self.pop3, timeout=30)
        try:
            self.assertRegex(p.getwelcome().decode(), GREETING)
            p.user("ann")
            p.pass_("secret")
            count, total = p.stat()
            self.assertEqual((count, total), (1, len(EXPECTED)))
            reply, lines, octets = p.retr(1)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", EXPECTED)
            p.dele(1)
        finally:
            self.assertEqual(p.quit(), b"+OK POP3 server signing off")
        self.assertEqual(self.suite.files(box), [])

    def test_poplib_apop(self):
        self.mailbox("bea", messages=[MESSAGE])
        p = poplib.POP3("127.0.0.1", self.pop3, timeout=30)
        try:
            p.apop("bea", "apop-secret")
            self.assertEqual(b"\r\n".join(p.retr(1)[1]) + b"\r\n", EXPECTED)
        finally:
            p.quit()

    def test_curl(self):
        # curl answers a greeting with a challenge with APOP.
        self.mailbox("cid", messages=[MESSAGE])
        out = subprocess.run(["curl", "-s", "-S", "--max-time", "60",
                              "pop3://127.0.0.1:%d/1" % self.pop3, "-u", "cid:secret"],
                             capture_output=True, timeout=90, stdin=subprocess.DEVNULL)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, EXPECTED)

    @unittest.skipUnless(shutil.which("fetchmail"), "fetchmail is not installed")
    def test_fetchmail(self):
        second = received_field("0f0f_0f0f_0f0f_0f0f_0f0f") + b"Subject: two\r\n\r\n.\r\nend\r\n"
        box = self.mailbox("dan", messages=[MESSAGE, second])
        with tempfile.TemporaryDirectory(prefix="qlmfetch.") as home:
            rc = os.path.join(home, "fetchmailrc")
            with open(rc, "w") as f:
                f.write('poll 127.0.0.1 service %d protocol pop3 auth password\n'
                        '  user "dan" there with password "fetch pw" is "dan" here\n'
                        "  sslproto ''\n" % self.pop3)
            os.chmod(rc, 0o600)
            spool = os.path.join(home, "spool")
            os.mkdir(spool)
            # Each message to a file of its own, without fetchmail's own
            # header line.
            mda = "cat > %s/$$.msg" % spool
            env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
            out = subprocess.run(["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "--invisible",
                                  "--norewrite", "--pidfile", os.path.join(home, "pid"),
                                  "--mda", mda],
                                 env=env, capture_output=True, timeout=120,
                                 stdin=subprocess.DEVNULL)
            self.assertEqual(out.returncode, 0, out.stderr)
            got = []
            for name in os.listdir(spool):
                with open(os.path.join(spool, name), "rb") as f:
                    got.append(f.read().replace(b"\r\n", b"\n"))
        want = [m.replace(b"\r\n", b"\n") for m in (EXPECTED, RETURN_PATH + second)]
        self.assertEqual(sorted(got), sorted(want))
        # fetchmail deletes what it fetched.
        self.assertEqual(self.suite.files(box), [])

    def test_smtp_delivery_then_retrieval(self):
        box = self.mailbox("eve")
        body = b"Subject: by SMTP\r\n\r\n.dotted\r\nplain\r\n"
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=30) as smtp:
            smtp.sendmail("sender@example.org", ["eve"], body)
        wait_for(lambda: self.suite.files(box), timeout=30, what="delivery")
        p = poplib.POP3("127.0.0.1", self.pop3, timeout=30)
        try:
            p.user("eve")
            p.pass_("secret")
            lines = p.retr(1)[1]
        finally:
            p.quit()
        self.assertEqual(lines[0], b"Return-Path: <sender@example.org>")
        text = b"\r\n".join(lines[1:]) + b"\r\n"
        self.assertTrue(text.startswith(b"Received: "))
        self.assertTrue(text.endswith(body))


class Replies(Pop3Case):
    MAILBOXES = dict({n: "Clear: secret" for n in
                      ("fay", "gil", "hal", "ida", "jan", "kim", "lou", "max", "ned", "rex", "sal",
                       "tia")},
                     ola="MD5: md5 secret", pam=None, quin="Clear: hidden-word")

    def session(self, steps):
        """Runs (command, expected reply) pairs on one connection."""
        with self.raw() as c:
            self.assertRegex(c.greeting, GREETING)
            for command, expected in steps:
                self.assertEqual(c.cmd(command), expected, command)
        return c

    def test_authorization_replies(self):
        self.mailbox("fay")
        self.session([
            ("STAT", "-ERR Command out of sequence"),
            ("RETR 1", "-ERR Command out of sequence"),
            ("HELO", "-ERR Command not recognized"),
            ("PASS secret", "-ERR Login refused"),           # no USER yet
            ("USER nobody-here", "+OK"),
            ("PASS secret", "-ERR Login refused"),
            ("APOP fay 0123", "-ERR Login refused"),        # shorter than a digest
            ("user fay", "+OK"),
            ("PASS SECRET", "-ERR Login refused"),           # case counts
            ("pass secret", "+OK"),
            ("USER fay", "-ERR Mailbox already locked"),
            ("quit", "+OK POP3 server signing off"),
        ])
        reason_logged(self.suite, "Mailbox does not exist", "nobody-here")
        reason_logged(self.suite, "MD5 digest not presented")
        reason_logged(self.suite, "Password does not match", "fay")
        self.suite.wait_log("Pop3Operations", lambda r: r.get("Event") == "POP3 login" and
                            r.get("Mailbox") == "fay" and r.get("Host address") == "127.0.0.1")

    def test_transaction_replies(self):
        small = received_field("1234_0000_0000_0000_0001") + b"Subject: s\r\n\r\nbody\r\n"
        box = self.mailbox("gil", messages=[MESSAGE, small])
        names = [os.path.basename(p) for p in self.suite.files(box)]
        total = len(EXPECTED) + len(RETURN_PATH + small)
        with self.raw() as c:
            self.assertEqual(c.login("gil", "secret"), "+OK")
            steps = [
                ("STAT", "+OK 2 %d" % total),
                ("LIST 2", "+OK 2 %d" % len(RETURN_PATH + small)),
                ("LIST 3", "-ERR No such message"),
                ("LIST 0", "-ERR No such message"),
                ("LIST x", "-ERR No such message"),
                ("UIDL 1", "+OK 1 " + names[0]),
                ("NOOP", "+OK"),
                ("RETR", "-ERR No such message"),
                ("RETR 3", "-ERR No such message"),
                ("TOP 1", "-ERR No such message"),
                ("TOP 1 x", "-ERR No such message"),
                ("DELE 1", "+OK Message will be deleted when you QUIT"),
                ("DELE 1", "-ERR Message is already marked for delete"),
                ("LIST 1", "-ERR Message is marked for delete"),
                ("UIDL 1", "-ERR Message is marked for delete"),
                ("RETR 1", "-ERR Message is marked for delete"),
                ("STAT", "+OK 1 %d" % len(RETURN_PATH + small)),
                ("PASS secret", "-ERR Mailbox already locked"),
                ("APOP gil 0123", "-ERR Mailbox already locked"),
                ("WHAT", "-ERR Command not recognized"),
            ]
            for command, expected in steps:
                self.assertEqual(c.cmd(command), expected, command)
            self.assertEqual(c.multi("LIST"), ("+OK Responses finish with '.'",
                                               ["2 %d" % len(RETURN_PATH + small)]))
            self.assertEqual(c.multi("UIDL"), ("+OK Responses finish with '.'", ["2 " + names[1]]))
            self.assertEqual(c.cmd("RSET"), "+OK Any messages marked for delete are now not so marked")
            self.assertEqual(c.multi("UIDL")[1], ["1 " + names[0], "2 " + names[1]])
            self.assertEqual(c.cmd("QUIT"), "+OK POP3 server signing off")
        self.assertEqual(len(self.suite.files(box)), 2)

    def test_sizes_are_the_octets_sent(self):
        box = self.mailbox("hal", messages=[MESSAGE])
        # Line ends of every kind and a last line without one.
        put(box, store_name(2), b"MAIL FROM:<x@y>\nRCPT TO:<hal>\rDATA\n\rSubject: ends\r\n\n"
                                b"lf\ncr\r..lfcr\n\rno end")
        with self.raw() as c:
            self.assertEqual(c.login("hal", "secret"), "+OK")
            sizes = [int(l.split()[1]) for l in c.multi("LIST")[1]]
            for n, size in enumerate(sizes, 1):
                self.assertEqual(c.cmd("RETR %d" % n), "+OK Message ends with '.'")
                text = unstuffed(c.raw_multi())
                self.assertEqual(len(text), size, n)
            self.assertEqual(text, b"Return-Path: <x@y>\r\nSubject: ends\r\n\r\nlf\r\ncr\r\n"
                                   b".lfcr\r\nno end\r\n")

    def test_top(self):
        self.mailbox("ida", messages=[MESSAGE])
        header, body = EXPECTED.split(b"\r\n\r\n", 1)
        body_lines = body.split(b"\r\n")[:-1]
        with self.raw() as c:
            self.assertEqual(c.login("ida", "secret"), "+OK")
            for lines in (0, 1, 4, 6, 100):
                self.assertEqual(c.cmd("TOP 1 %d" % lines), "+OK Message ends with '.'")
                want = header + b"\r\n\r\n" + b"".join(l + b"\r\n" for l in body_lines[:lines])
                self.assertEqual(unstuffed(c.raw_multi()), want, lines)
            self.assertEqual(c.cmd("QUIT"), "+OK POP3 server signing off")

    def test_second_session_finds_the_mailbox_locked(self):
        box = self.mailbox("jan", messages=[MESSAGE])
        with self.raw() as first:
            self.assertEqual(first.login("jan", "secret"), "+OK")
            self.assertTrue(os.path.exists(os.path.join(box, "_Lock.tmp")))
            with self.raw() as second:
                self.assertEqual(second.login("jan", "secret"),
                                 "-ERR Mailbox is locked - try again later")
                self.assertEqual(second.cmd("STAT"), "-ERR Command out of sequence")
            self.assertEqual(first.cmd("QUIT"), "+OK POP3 server signing off")
        self.assertFalse(os.path.exists(os.path.join(box, "_Lock.tmp")))
        with self.raw() as again:
            self.assertEqual(again.login("jan", "secret"), "+OK")
            self.assertEqual(again.cmd("STAT"), "+OK 1 %d" % len(EXPECTED))

    def test_deletion_happens_at_quit_only(self):
        box = self.mailbox("kim", messages=[MESSAGE, MESSAGE, MESSAGE])
        files = self.suite.files(box)
        # DELE, RSET, QUIT keeps every file.
        self.session([("USER kim", "+OK"), ("PASS secret", "+OK"),
                      ("DELE 2", "+OK Message will be deleted when you QUIT"),
                      ("RSET", "+OK Any messages marked for delete are now not so marked"),
                      ("QUIT", "+OK POP3 server signing off")])
        self.assertEqual(self.suite.files(box), files)
        # A connection that drops after DELE deletes nothing.
        with self.raw() as c:
            c.login("kim", "secret")
            self.assertEqual(c.cmd("DELE 1"), "+OK Message will be deleted when you QUIT")
        wait_for(lambda: not os.path.exists(os.path.join(box, "_Lock.tmp")), what="release")
        self.assertEqual(self.suite.files(box), files)
        # DELE, QUIT: the file is gone by the time QUIT is answered.
        with self.raw() as c:
            c.login("kim", "secret")
            self.assertEqual(c.cmd("DELE 2"), "+OK Message will be deleted when you QUIT")
            self.assertEqual(c.cmd("QUIT"), "+OK POP3 server signing off")
            self.assertEqual(self.suite.files(box), [files[0], files[2]])
        self.suite.wait_log("Pop3Operations", lambda r: r.get("Event") == "POP3 message deleted"
                            and r.get("Mailbox") == "kim"
                            and r.get("Received-ID") == "0a0a_0b0b_0c0c_0d0d_0e0e")
        with self.raw() as c:
            c.login("kim", "secret")
            self.assertEqual(c.multi("UIDL")[1], ["1 " + os.path.basename(files[0]),
                                                  "2 " + os.path.basename(files[2])])

    def test_lockout_after_repeated_failures(self):
        self.mailbox("lou")
        self.mailbox("max")
        with self.raw() as c:
            for wrong in ("one", "two", "three"):
                self.assertEqual(c.login("lou", wrong), "-ERR Login refused")
            # The right password is refused while the lock lasts.
            self.assertEqual(c.login("lou", "secret"), "-ERR Login refused")
        reason_logged(self.suite, "Mailbox is locked out from this address", "lou")
        # One wrong password tried three times counts once.
        with self.raw() as c:
            for _ in range(3):
                self.assertEqual(c.login("max", "same wrong"), "-ERR Login refused")
            self.assertEqual(c.login("max", "secret"), "+OK")

    def test_apop(self):
        self.mailbox("ned")
        self.mailbox("ola")
        self.mailbox("pam")
        with self.raw() as c:
            challenge = GREETING.match(c.greeting).group(1)
            digest = hashlib.md5((challenge + "secret").encode()).hexdigest()
            self.assertEqual(c.cmd("APOP ned " + digest), "-ERR Login refused")
            good = hashlib.md5((challenge + "md5 secret").encode()).hexdigest()
            self.assertEqual(c.cmd("APOP ola " + "0" * 32), "-ERR Login refused")
            self.assertEqual(c.cmd("APOP pam " + good), "-ERR Login refused")
            # PASS against an "MD5:" password is refused too.
            self.assertEqual(c.login("ola", "md5 secret"), "-ERR Login refused")
            self.assertEqual(c.cmd("APOP ola " + good.upper()), "+OK")
        reason_logged(self.suite, "Password type does not match", "ned")
        reason_logged(self.suite, "Password type does not match", "ola")
        reason_logged(self.suite, "Password does not match", "ola")
        reason_logged(self.suite, "Mailbox has no password", "pam")
        self.suite.wait_log("Pop3Operations", lambda r: r.get("Event") == "POP3 Login" and
                            r.get("Mailbox") == "ola")

    def test_no_password_in_logs(self):
        self.mailbox("quin")
        with self.raw() as c:
            self.assertEqual(c.login("quin", "wrong-guess-word"), "-ERR Login refused")
            self.assertEqual(c.login("quin", "hidden-word"), "+OK")
            c.cmd("QUIT")
        self.suite.wait_log("Pop3Operations", lambda r: r.get("Event") == "POP3 login" and
                            r.get("Mailbox") == "quin")
        for log in os.listdir(self.suite.path("Logs")):
            for r in self.suite.log_records(log):
                for _, value in r:
                    self.assertNotIn("hidden-word", value)
                    self.assertNotIn("wrong-guess-word", value)

    def test_bad_file_goes_to_dead_letters(self):
        box = self.mailbox("rex", messages=[MESSAGE])
        bad = put(box, store_name(9), b"RCPT TO:<rex>\r\nDATA\r\nSubject: no sender\r\n\r\n.\r\n")
        with self.raw() as c:
            self.assertEqual(c.login("rex", "secret"), "+OK")
            self.assertEqual(c.cmd("STAT"), "+OK 1 %d" % len(EXPECTED))
        self.assertFalse(os.path.exists(bad))
        dead = self.suite.files("Mailboxes", "DeadLetters")
        moved = []
        for path in dead:
            with open(path, "rb") as f:
                moved.append(f.read())
        self.assertTrue(any(m.startswith(b"RCPT TO:<rex>") for m in moved))

    def test_log_records_of_a_session(self):
        self.mailbox("sal", messages=[MESSAGE])
        with self.raw() as c:
            c.login("sal", "secret")
            self.assertEqual(c.cmd("RETR 1"), "+OK Message ends with '.'")
            c.raw_multi()
            c.cmd("QUIT")
        login = self.suite.wait_log("Pop3Operations", lambda r: r.get("Event") == "POP3 login"
                                    and r.get("Mailbox") == "sal")
        cid = login["Connection-ID"]
        for event in ("POP3 connection", "POP3 message retrieved", "POP3 connection ended"):
            r = self.suite.wait_log("Pop3Operations", lambda r: r.get("Event") == event and
                                    r.get("Connection-ID") == cid)
            self.assertEqual(r["Host address"], "127.0.0.1")
        r = self.suite.wait_log("Pop3Operations", lambda r: r.get("Event") == "POP3 message retrieved"
                                and r.get("Connection-ID") == cid)
        self.assertEqual(r["Received-ID"], "0a0a_0b0b_0c0c_0d0d_0e0e")
        self.assertEqual(r["User name"], "sal")

    def test_records_of_a_message_without_received_id_carry_it_empty(self):
        self.mailbox("tia", messages=[b"Subject: no Received field\r\n\r\nbody\r\n"])
        with self.raw() as c:
            c.login("tia", "secret")
            self.assertEqual(c.cmd("RETR 1"), "+OK Message ends with '.'")
            c.raw_multi()
            c.cmd("DELE 1")
            c.cmd("QUIT")
        for event in ("POP3 message retrieved", "POP3 message deleted"):
            r = self.suite.wait_log("Pop3Operations", lambda r: r.get("Event") == event
                                    and r.get("Mailbox") == "tia")
            self.assertIn("Received-ID", r, event)
            self.assertEqual(r["Received-ID"], "", event)


class Index(Pop3Case):
    COUNT = 2000
    MAILBOXES = {"tom": "Clear: secret", "ivy": "Clear: secret"}

    def test_large_mailbox_is_listed_from_its_index(self):
        box = self.mailbox("tom")
        sizes = {}
        for i in range(self.COUNT):
            m, _ = simple_message(i)
            put(box, store_name(i), message_file(m))
            sizes[store_name(i)] = len(RETURN_PATH + m)
        with self.raw() as c:
            self.assertEqual(c.login("tom", "secret"), "+OK")
            uidl = c.multi("UIDL")[1]
            self.assertEqual(uidl, ["%d %s" % (n + 1, store_name(n)) for n in range(self.COUNT)])
            self.assertEqual(c.cmd("QUIT"), "+OK POP3 server signing off")
        with open(os.path.join(box, "_Messages.idx"), "rb") as f:
            index = f.read()
        lines = index.splitlines()
        self.assertEqual(len(lines), self.COUNT + 1)   # and the check line
        self.assertTrue(lines[-1].startswith(b"0: _Check: "), lines[-1])
        self.assertFalse(os.path.exists(os.path.join(box, "_Messages.tmp")))

        # Some files replaced by longer ones: they are measured again.  A new
        # file is measured, and a file gone from the directory leaves the
        # list.
        for i in range(0, self.COUNT, 7):
            m, _ = simple_message(i, body_size=600)
            put(box, store_name(i), message_file(m))
            sizes[store_name(i)] = len(RETURN_PATH + m)
        os.remove(os.path.join(box, store_name(5)))
        newcomer, _ = simple_message(99999)
        put(box, store_name(self.COUNT + 10), message_file(newcomer))
        del sizes[store_name(5)]
        sizes[store_name(self.COUNT + 10)] = len(RETURN_PATH + newcomer)
        with self.raw() as c:
            self.assertEqual(c.login("tom", "secret"), "+OK")
            listed = [l.split() for l in c.multi("LIST")[1]]
            uidl = [l.split() for l in c.multi("UIDL")[1]]
            c.cmd("QUIT")
        names = [store_name(i) for i in list(range(self.COUNT)) + [self.COUNT + 10] if i != 5]
        self.assertEqual([u[1] for u in uidl], names)
        self.assertEqual([int(l[1]) for l in listed], [sizes[n] for n in names])


    def test_an_index_naming_a_message_twice_brings_nothing_down(self):
        """An index that names a message on two lines, its check line intact
        (as a hand-edited or restored one may): the login is served, each
        message listed once as it measures, and the server goes on serving
        POP3 and SMTP."""
        box = self.mailbox("ivy")
        names = [store_name(i) for i in range(3)]
        sizes = []
        for i, name in enumerate(names):
            m, _ = simple_message(i, body_size=100 * i)
            put(box, name, message_file(m))
            sizes.append(len(RETURN_PATH + m))
        with self.raw() as c:
            self.assertEqual(c.login("ivy", "secret"), "+OK")
            c.cmd("QUIT")
        with open(os.path.join(box, "_Messages.idx"), "rb") as f:
            lines = f.read().splitlines(keepends=True)
        since = int(lines[-1].split()[2])
        entries = lines[0] + b"999: " + names[0].encode() + b": \r\n" + b"".join(lines[1:-1])
        with open(os.path.join(box, "_Messages.idx"), "wb") as f:
            f.write(signed_index(entries, since))
        for login in range(2):
            with self.raw() as c:
                self.assertEqual(c.login("ivy", "secret"), "+OK", login)
                self.assertEqual(c.cmd("STAT"), "+OK 3 %d" % sum(sizes), login)
                self.assertEqual(c.multi("LIST")[1], ["%d %d" % (n + 1, s) for n, s in enumerate(sizes)],
                                 login)
                self.assertEqual(c.multi("UIDL")[1], ["%d %s" % (n + 1, s) for n, s in enumerate(names)],
                                 login)
                self.assertEqual(c.cmd("QUIT"), "+OK POP3 server signing off", login)
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=30) as smtp:
            self.assertEqual(smtp.noop()[0], 250)


if __name__ == "__main__":
    unittest.main()
