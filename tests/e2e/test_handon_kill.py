"""A message the router hands on whole (the file itself moved into a mailbox
or a relay's target directory) reaches its reader or its peer once, with
the mail server killed (SIGKILL) at the instant that matters: right after
the flush of the directory it was handed into, before the server's next
step. Each consumer of that directory takes the message meanwhile: the IMAP
server's fetcher in its own process while the mail server is down; the
sender and POP3 after the restart, while the test sets whatever the kill
left in "Router" aside so that they come first. That is then put back for
the router, and a later message, routed and consumed after it, bounds the
wait for a second copy."""

import collections
import os
import poplib
import random
import re
import signal
import socket
import threading
import unittest

from harness import BIN, Suite, free_port, wait_for
from imap_support import IMAP_TYPE, RawImap
from sink import Sink
from test_imap_session import folder_messages
from test_sending import RELAY, start_suite, target_files

KILL_LIBRARY = os.path.join(BIN, "kill_at_flush.so")
LOCAL = "local.example"


def killing_at_flush_of(directory):
    """The environment of a server that kills itself once a flush of
    directory has ended with a message file in it."""
    return {"LD_PRELOAD": KILL_LIBRARY, "QLM_KILL_AT_FLUSH": os.path.realpath(directory)}


class WholeSender:
    """An SMTP session that sends messages in the form the router hands on
    as they are: the commands in capitals, a fully qualified recipient."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.replies = self.sock.makefile("rb")
        self.expect(b"220")
        self.command(b"HELO client.example", b"250")

    def expect(self, code):
        while True:
            line = self.replies.readline()
            if not line.startswith(code):
                raise ConnectionError("reply %r, wanted %s" % (line, code))
            if line[3:4] != b"-":
                return

    def command(self, line, code):
        self.sock.sendall(line + b"\r\n")
        self.expect(code)

    def send(self, recipient, token):
        """Returns once the message has its "250"."""
        self.command(b"MAIL FROM:<joe@example.org>", b"250")
        self.command(b"RCPT TO:<%s>" % recipient.encode(), b"250")
        self.command(b"DATA", b"354")
        self.sock.sendall(b"Subject: %s\r\n\r\nbody of %s\r\n.\r\n" % (token, token))
        self.expect(b"250")

    def close(self):
        self.replies.close()
        self.sock.close()


def send_whole(port, recipient, token):
    c = WholeSender(port)
    try:
        c.send(recipient, token)
        c.command(b"QUIT", b"221")
    finally:
        c.close()


def copies(texts, token):
    return sum(1 for t in texts if b"Subject: %s\r\n" % token in t)


class HandOnKill(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(KILL_LIBRARY), KILL_LIBRARY + " is not built")
        self.aside = []
        self.addCleanup(self.let_go)

    def killed(self, suite):
        """Waits for the server to kill itself, and clears what it left."""
        self.assertEqual(suite.proc.wait(60), -signal.SIGKILL)
        suite.proc = None
        os.close(suite.master)
        suite.master = None

    def set_router_aside(self, suite):
        """Hides each file left in "Router" from the router (a name beginning
        with "." is never listed) until let_go, so that the restarted
        router comes after the consumer."""
        for path in suite.files("Router"):
            hidden = os.path.join(os.path.dirname(path), "." + os.path.basename(path))
            os.rename(path, hidden)
            self.aside.append((hidden, path))

    def let_go(self):
        for hidden, path in self.aside:
            os.rename(hidden, path)
        self.aside = []

    def test_the_fetcher_in_its_own_process(self):
        s = Suite({"WorkPollInterval": 1, "Aliases": LOCAL})
        self.addCleanup(s.close)
        box = s.make_mailbox("ann", users=["ann"], password="Clear: pw-ann",
                             attributes={"ClientType": IMAP_TYPE})
        s.start("console", env=killing_at_flush_of(box))
        s.start_imap()
        holder = RawImap(s.imap_port())
        self.addCleanup(holder.close)
        wait_for(lambda: holder.login("ann", "pw-ann").startswith("L OK"), 30, 0.5, "the login")
        send_whole(s.port("smtp"), "ann@" + LOCAL, b"handed")
        self.killed(s)
        # The fetcher goes on while the mail server is down.
        wait_for(lambda: not s.files("Mailboxes", "ann") and folder_messages(box), 60, 0.1,
                 "the message fetched while the mail server is down")
        s.start("console")
        send_whole(s.port("smtp"), "ann@" + LOCAL, b"later")

        def inbox():
            texts = []
            for path in folder_messages(box):
                with open(path, "rb") as f:
                    texts.append(f.read())
            return texts

        wait_for(lambda: copies(inbox(), b"later") and not s.files("Router")
                 and not s.files("Mailboxes", "ann"), 60, 0.1, "the later message in INBOX")
        self.assertEqual(copies(inbox(), b"handed"), 1)

    def test_the_sender(self):
        sink = Sink(RELAY, free_port())
        self.addCleanup(sink.stop)
        target = "[%s]" % RELAY
        s = start_suite({"MailServerHost": target}, sink.port,
                        lambda su: killing_at_flush_of(su.path("Domains", *target.split("."))))
        self.addCleanup(s.close)
        send_whole(s.port("inbound"), "bob@remote.test", b"handed")
        self.killed(s)
        self.set_router_aside(s)
        s.start(wait_port="inbound")

        def sent(token):
            with sink.lock:
                return copies([data for _, _, data in sink.messages], token)

        wait_for(lambda: sent(b"handed") and not target_files(s, target), 60, 0.1,
                 "the message sent")
        self.let_go()
        send_whole(s.port("inbound"), "bob@remote.test", b"later")
        wait_for(lambda: sent(b"later") and not s.files("Router") and not target_files(s, target),
                 60, 0.1, "the later message sent")
        self.assertEqual(sent(b"handed"), 1)

    def test_pop3(self):
        s = Suite({"WorkPollInterval": 1, "Aliases": LOCAL})
        self.addCleanup(s.close)
        box = s.make_mailbox("gus", users=["gus"], password="Clear: pw-gus")
        s.start("console", env=killing_at_flush_of(box))
        send_whole(s.port("smtp"), "gus@" + LOCAL, b"handed")
        self.killed(s)
        self.set_router_aside(s)
        s.start("console")

        def take_all():
            """Every message of the mailbox over POP3, deleted once read."""
            p = poplib.POP3("127.0.0.1", s.port("pop3"), timeout=30)
            try:
                p.user("gus")
                p.pass_("pw-gus")
                texts = []
                for i in range(1, p.stat()[0] + 1):
                    texts.append(b"\r\n".join(p.retr(i)[1]) + b"\r\n")
                    p.dele(i)
            finally:
                p.quit()
            return texts

        taken = []
        wait_for(lambda: taken.extend(take_all()) or copies(taken, b"handed"), 60, 0.2,
                 "the message over POP3")
        self.let_go()
        send_whole(s.port("smtp"), "gus@" + LOCAL, b"later")

        def later_there():
            for path in s.files("Mailboxes", "gus"):
                with open(path, "rb") as f:
                    if b"Subject: later\r\n" in f.read():
                        return True
            return False

        wait_for(lambda: later_there() and not s.files("Router"), 60, 0.1, "the later message")
        taken.extend(take_all())
        self.assertEqual(copies(taken, b"later"), 1)
        self.assertEqual(copies(taken, b"handed"), 1)


class RandomKills(unittest.TestCase):
    """The mail server killed again and again at random moments while
    messages in the form it hands on whole stream in, half for an IMAP
    mailbox whose fetcher (the IMAP server, never killed) takes them, half
    for the relay's sink: every acknowledged message arrives once, and none
    arrives twice."""

    KILLS = int(os.environ.get("QLM_HANDON_KILLS", "10"))
    SEED = int(os.environ.get("QLM_HANDON_KILL_SEED", "7"))

    def test_kills_under_load_lose_and_double_nothing(self):
        sink = Sink(RELAY, free_port())
        self.addCleanup(sink.stop)
        target = "[%s]" % RELAY
        boxes = {}

        def mailbox(suite):
            boxes["ann"] = suite.make_mailbox("ann", users=["ann"], password="Clear: pw-ann",
                                              attributes={"ClientType": IMAP_TYPE})
        s = start_suite({"MailServerHost": target, "Aliases": LOCAL}, sink.port, mailbox)
        self.addCleanup(s.close)
        s.start_imap()
        holder = RawImap(s.imap_port())
        self.addCleanup(holder.close)
        wait_for(lambda: holder.login("ann", "pw-ann").startswith("L OK"), 30, 0.5, "the login")

        acknowledged = set()
        lock = threading.Condition()
        stop = threading.Event()

        def stream(first):
            n = first
            while not stop.is_set():
                try:
                    c = WholeSender(s.port("inbound"))
                except OSError:
                    stop.wait(0.05)   # killed: until it is back
                    continue
                try:
                    while not stop.is_set():
                        to = "ann@" + LOCAL if n % 2 == 0 else "bob@remote.test"
                        c.send(to, b"m%d" % n)
                        with lock:
                            acknowledged.add(n)
                            lock.notify_all()
                        n += 2
                except (OSError, ConnectionError):
                    n += 2   # its fate unknown: at most once
                finally:
                    c.close()

        streams = [threading.Thread(target=stream, args=(i,), daemon=True) for i in range(2)]
        for t in streams:
            t.start()
        chance = random.Random(self.SEED)
        try:
            for k in range(self.KILLS):
                with lock:
                    wanted = len(acknowledged) + chance.randint(1, 40)
                    self.assertTrue(lock.wait_for(lambda: len(acknowledged) >= wanted, 60),
                                    "progress before kill %d" % k)
                # The IMAP server's console, which its errors while the mail
                # server is down would otherwise fill.
                s.imap_output()
                os.killpg(s.proc.pid, signal.SIGKILL)
                s.proc.wait(60)
                os.close(s.master)
                s.proc, s.master = None, None
                s.start(wait_port="inbound")
        finally:
            stop.set()
            for t in streams:
                t.join(60)

        def subject(text):
            m = re.search(rb"Subject: m(\d+)\r\n", text)
            self.assertIsNotNone(m, text[:200])
            return int(m.group(1))

        def arrived():
            """Each message's copies, in INBOX and at the sink, and of those
            at the sink the ones whose "250" the sender may not have read,
            which it rightly sends again: the sink offers no command groups,
            so a command after a message in its session tells that the
            sender read the "250" (and removed its file) first."""
            found = collections.Counter()
            unsure = collections.Counter()
            for path in folder_messages(boxes["ann"]):
                with open(path, "rb") as f:
                    found[subject(f.read())] += 1
            with sink.lock:
                for (_, _, data), (session, then) in zip(sink.messages, sink.accepted_in):
                    n = subject(data)
                    found[n] += 1
                    if len(session) == then:
                        unsure[n] += 1
            return found, unsure

        def settled():
            s.imap_output()
            return (not s.files("Router") and not s.files("Mailboxes", "ann")
                    and not target_files(s, target) and acknowledged <= set(arrived()[0]))
        wait_for(settled, 120, 0.2, "every acknowledged message arrived")
        found, unsure = arrived()
        resent = sorted(n for n, c in found.items() if c > 1 and c - unsure[n] <= 1)
        print("%d kills, %d acknowledged, %d arrived, sent again after an unread 250: %s"
              % (self.KILLS, len(acknowledged), len(found), resent))
        self.assertEqual(sorted(n for n, c in found.items() if c - unsure[n] > 1), [], "arrived twice")
        self.assertEqual(sorted(acknowledged - set(found)), [], "lost")


if __name__ == "__main__":
    unittest.main()
