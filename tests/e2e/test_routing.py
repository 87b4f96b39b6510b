"""Routing inside the running server: message files put into "Router" (or
sent with smtplib once the SMTP receiver answers) reach mailboxes, lists,
redirections, target directories and the sender's report."""

import os
import smtplib
import socket
import struct
import threading
import time
import unittest

from harness import Suite, free_port, wait_for

HOST = "mx.example.test"
TCPIP = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"


class NameServer:
    """Answers MX and A queries on a loopback UDP port from a small zone;
    names outside it do not exist.  A query about a name in silent is read
    and never answered, as by a name server that does not answer."""

    def __init__(self, port, zone, silent=()):
        self.zone = {k.lower(): v for k, v in zone.items()}
        self.silent = {name.lower() for name in silent}
        # The question of every query read, in order, as (name, type).
        self.asked = []
        self.changed = threading.Condition()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.1)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def encode(name):
        return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p) + b"\0"

    @staticmethod
    def question(query):
        """The query's name, type and the offset after its name."""
        i, labels = 12, []
        while query[i]:
            labels.append(query[i + 1:i + 1 + query[i]].decode())
            i += 1 + query[i]
        return ".".join(labels).lower(), struct.unpack(">H", query[i + 1:i + 3])[0], i

    def answer(self, query):
        name, qtype, i = self.question(query)
        question = query[12:i + 5]
        entry = self.zone.get(name)
        records = []
        if entry is not None:
            for kind, value in entry:
                if kind == "MX" and qtype == 15:
                    data = struct.pack(">H", value[0]) + self.encode(value[1])
                    records.append(struct.pack(">HHHIH", 0xC00C, 15, 1, 300, len(data)) + data)
                if kind == "A" and qtype == 1:
                    data = socket.inet_aton(value)
                    records.append(struct.pack(">HHHIH", 0xC00C, 1, 1, 300, len(data)) + data)
        rcode = 0 if entry is not None else 3
        head = query[:2] + bytes([0x81, 0x80 | rcode]) + struct.pack(">HHHH", 1, len(records), 0, 0)
        return head + question + b"".join(records)

    def run(self):
        while not self.stopping:
            try:
                query, peer = self.sock.recvfrom(1024)
            except socket.timeout:
                continue
            try:
                name, qtype, _ = self.question(query)
                with self.changed:
                    self.asked.append((name, qtype))
                    self.changed.notify_all()
                if name not in self.silent:
                    self.sock.sendto(self.answer(query), peer)
            except (IndexError, struct.error, UnicodeDecodeError):
                pass

    def wait_asked(self, name, timeout=30.0):
        """Waits until a query about name has been read."""
        with self.changed:
            if not self.changed.wait_for(lambda: any(n == name.lower() for n, _ in self.asked), timeout):
                raise AssertionError("no query about %s within %s s" % (name, timeout))

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def set_host_parameters(suite, values):
    suite.set_registry(values, TCPIP)


BODY = (b"Received: from client [127.0.0.1]\r\n\tby mx (listener)\r\n\tid e2e_%s;\r\n"
        b"\tMon, 1 Jan 2024 00:00:00 +0000\r\n"
        b"Subject: routed\r\n\r\nline one\r\n..dotted\r\n" + b"x" * 3000 + b"\r\nend\r\n")


class Routing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The inbound listener has a port of its own, and the service "smtp"
        # (outbound) names a loopback port that nobody listens on: relayed
        # files wait in their target directory, and no packet leaves the
        # host.
        inbound = free_port()
        cls.suite = Suite({"WorkPollInterval": "1", "ConfigurationPollInterval": "2",
                           "SmtpInboundPort": str(inbound)})
        s = cls.suite
        s.ports["inbound"] = inbound
        s.ports["smtp"] = free_port()
        with open(os.path.join(s.root, "services"), "w") as f:
            for name, port in s.ports.items():
                if name != "inbound":
                    f.write("%s\t%d/%s\n" % (name, port, "udp" if name == "domain" else "tcp"))
        set_host_parameters(s, {"Hostname": "mx", "Domain": "example.test", "NameServer": "127.0.0.1"})
        cls.dns = NameServer(s.port("domain"), {
            HOST: [("A", "127.0.0.1")],
            "remote.test": [("MX", (10, "mx.remote.test"))],
            "mx.remote.test": [("A", "127.0.0.2")],
        })
        s.make_mailbox("ann", users=["ann"])
        s.make_mailbox("bob", users=["bob"])
        s.make_mailbox("fwd", users=["fwd: ann@" + HOST])
        lst = s.make_mailbox("club", users=["club"],
                             attributes={"ClientType": "List: manually maintained mailing list"})
        with open(os.path.join(lst, "_Members.dat"), "wb") as f:
            f.write(b"ann@" + HOST.encode() + b": Ann\r\nbob\r\n")
        s.start(wait_port="inbound")
        # The delivery index writes "_Usernames.idx" at each rebuild; the
        # local cases wait for the first one.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.exists(s.path("Mailboxes", "_Usernames.idx")):
            time.sleep(0.1)
        cls.index = os.path.exists(s.path("Mailboxes", "_Usernames.idx"))
        cls.smtp = cls.smtp_available()

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()
        cls.dns.stop()

    @classmethod
    def smtp_available(cls):
        try:
            with socket.create_connection(("127.0.0.1", cls.suite.port("inbound")), timeout=5) as c:
                return c.recv(512).startswith(b"220")
        except OSError:
            return False

    def need_index(self):
        if not self.index:
            self.fail("the local delivery index was not built within 30 s")

    counter = 0

    def queue(self, sender, recipients):
        """Puts a message file into "Router"; returns the message data and
        its Received-ID."""
        Routing.counter += 1
        tag = b"%d" % Routing.counter
        data = BODY % tag
        text = b"MAIL FROM:<" + sender.encode() + b">\r\n"
        for r in recipients:
            text += b"RCPT TO:<" + r.encode() + b">\r\n"
        text += b"DATA\r\n" + data + b".\r\n"
        router = self.suite.path("Router")
        temporary = os.path.join(router, "E2E%05d.tmp" % Routing.counter)
        with open(temporary, "wb") as f:
            f.write(text)
        os.rename(temporary, temporary[:-4] + ".821")
        return data, "e2e_" + tag.decode()

    def wait_file(self, *parts, containing):
        def find():
            for path in self.suite.files(*parts):
                try:
                    with open(path, "rb") as f:
                        content = f.read()
                except FileNotFoundError:
                    continue  # taken on (or retried) since the listing
                if containing in content:
                    return content
            return None
        return wait_for(find, 20, what="a message file in " + "/".join(parts))

    def record(self, **fields):
        return self.suite.wait_log("MessageOperations",
                                   lambda r: all(r.get(k) == v for k, v in fields.items()))

    def test_local_user_gets_a_byte_exact_copy(self):
        self.need_index()
        data, rid = self.queue("joe@remote.test", ["ann@" + HOST])
        copy = self.wait_file("Mailboxes", "ann", containing=rid.encode())
        self.assertEqual(copy, b"MAIL FROM:<joe@remote.test>\r\nRCPT TO:<ann@" + HOST.encode() +
                         b">\r\nDATA\r\n" + data + b".\r\n")
        self.record(Event="Recipient queued for delivery", Recipient="ann@" + HOST, Mailbox="ann")
        self.record(Event="Message processed", **{"Received-ID": rid})

    def test_parameters_after_the_path_are_not_part_of_the_address(self):
        # A client may write parameters after a recipient's path; the
        # receiver takes the recipient, so the router must deliver it.
        self.need_index()
        self.assertTrue(self.smtp, "the SMTP receiver sent no greeting")
        with smtplib.SMTP("127.0.0.1", self.suite.port("inbound"), timeout=20) as c:
            c.helo("client.example")
            self.assertEqual(c.mail("joe@remote.test")[0], 250)
            self.assertEqual(c.docmd("RCPT TO:<bob@%s> NOTIFY=NEVER" % HOST)[0], 250)
            self.assertEqual(c.data(b"Subject: with parameters\r\n\r\nparameter body\r\n")[0], 250)
        copy = self.wait_file("Mailboxes", "bob", containing=b"parameter body")
        self.assertTrue(copy.startswith(b"MAIL FROM:<joe@remote.test>\r\nRCPT TO:<bob@" +
                                        HOST.encode() + b">\r\nDATA\r\n"), copy[:200])

    def test_smtp_message_lands_in_the_mailbox(self):
        self.need_index()
        self.assertTrue(self.smtp, "the SMTP receiver sent no greeting")
        message = b"Subject: over smtp\r\n\r\nsmtp body\r\n.leading dot\r\n" + b"z" * 4000 + b"\r\n"
        with smtplib.SMTP("127.0.0.1", self.suite.port("inbound"), timeout=20) as c:
            c.sendmail("joe@remote.test", ["bob@" + HOST], message)
        copy = self.wait_file("Mailboxes", "bob", containing=b"smtp body")
        # The envelope as the router writes it, the receiver's "Received:"
        # field, then the message byte for byte as sent on the wire.
        self.assertTrue(copy.startswith(b"MAIL FROM:<joe@remote.test>\r\nRCPT TO:<bob@" +
                                        HOST.encode() + b">\r\nDATA\r\nReceived: from "), copy[:200])
        wire = message.replace(b"\r\n.", b"\r\n..")
        self.assertIn(b" listener)\r\n", copy)
        self.assertTrue(copy.endswith(b"\r\n" + wire + b".\r\n"))
        self.record(Event="Recipient queued for delivery", Recipient="bob@" + HOST)

    def test_redirected_user_goes_through_router_again(self):
        self.need_index()
        _, rid = self.queue("joe@remote.test", ["fwd@" + HOST])
        rec = self.record(Event="Recipient redirected", **{"Received-ID": rid})
        new_id = rec["New Received-ID"]
        copy = self.wait_file("Mailboxes", "ann", containing=new_id.encode())
        self.assertTrue(copy.startswith(b"MAIL FROM:<joe@remote.test>\r\nRCPT TO:<ann@" +
                                        HOST.encode() + b">\r\nDATA\r\nReceived: from " +
                                        HOST.encode() + b"\r\n\tby " + HOST.encode()))
        self.assertIn(b" redirector)\r\n\tid " + new_id.encode() + b"\r\n\tfor fwd@" +
                      HOST.encode() + b";\r\n", copy)
        self.record(Event="Recipient queued for delivery", **{"Received-ID": new_id})

    def test_list_reaches_every_member(self):
        self.need_index()
        _, rid = self.queue("joe@remote.test", ["club@" + HOST])
        new_id = self.record(Event="Recipient expanded", **{"Received-ID": rid})["New Received-ID"]
        for member in ("ann", "bob"):
            copy = self.wait_file("Mailboxes", member, containing=new_id.encode())
            self.assertIn(b" list expander)\r\n", copy)
        self.record(Event="Recipient queued for delivery", Mailbox="bob", **{"Received-ID": new_id})

    def test_unknown_local_user_comes_back_as_report(self):
        self.need_index()
        data, rid = self.queue("bob@" + HOST, ["nobody@" + HOST])
        report = self.wait_file("Mailboxes", "bob", containing=b"Undeliverable mail")
        self.assertTrue(report.startswith(b"MAIL FROM:<>\r\nRCPT TO:<bob@" + HOST.encode() + b">\r\n"))
        self.assertIn(b"nobody@" + HOST.encode() + b":\r\n\tnobody:\r\n\tNo such user\r\n"
                      b"\r\nThe rejected message follows:\r\n\r\n" + data + b".\r\n", report)
        self.record(Event="Recipient non-delivered", Recipient="nobody@" + HOST,
                    Reason="No such user", **{"Received-ID": rid})

    def test_remote_domain_waits_in_its_target_directory(self):
        data, rid = self.queue("joe@remote.test", ["a@remote.test", "b@REMOTE.test"])
        copy = self.wait_file("Domains", "test", "remote", containing=rid.encode())
        self.assertEqual(copy, b"MAIL FROM:<joe@remote.test>\r\nRCPT TO:<a@remote.test>\r\n"
                               b"RCPT TO:<b@REMOTE.test>\r\nDATA\r\n" + data + b".\r\n")
        self.record(Event="Recipient queued for transmission", Recipient="a@remote.test",
                    **{"Target domain": "remote.test", "Received-ID": rid})


DOMAIN = "example.org"


def local_mail_behind_silent_domain(test, waiting, ask_first):
    """With the name server silent about the host's own domain and waiting
    messages for that domain in "Router", sends a message to a local name
    and waits for it in its mailbox.  ask_first: the local message is sent
    once a look-up of the domain is under way, else right after the others.
    Returns the seconds from its "250" to its file in the mailbox, and the
    records of look-ups of the domain that had ended by then ("Errors")."""
    suite = Suite()
    test.addCleanup(suite.close)
    set_host_parameters(suite, {"Hostname": "mx", "Domain": DOMAIN, "NameServer": "127.0.0.1"})
    # The host's own name is answered (the reaper's self-test asks about it,
    # and a failure would make the resolver give up on the server at once
    # for the look-ups after it); the domain's own never is.
    dns = NameServer(suite.port("domain"), {"mx." + DOMAIN: [("A", "127.0.0.1")]}, silent=[DOMAIN])
    test.addCleanup(dns.stop)
    suite.make_mailbox("bob", users=["bob"])
    suite.start()
    wait_for(lambda: os.path.exists(suite.path("Mailboxes", "_Usernames.idx")), 30,
             what="the local delivery index")
    with smtplib.SMTP("127.0.0.1", suite.port("smtp"), timeout=60) as c:
        for i in range(waiting):
            c.sendmail("joe@" + DOMAIN, ["u%d@%s" % (i, DOMAIN)], b"Subject: waiting %d\r\n\r\nbody\r\n" % i)
        if ask_first:
            dns.wait_asked(DOMAIN)
        c.sendmail("joe@" + DOMAIN, ["bob"], b"Subject: local\r\n\r\nbody\r\n")
        accepted = time.monotonic()
    wait_for(lambda: suite.files("Mailboxes", "bob"), 60, interval=0.005,
             what="the local message in its mailbox")
    elapsed = time.monotonic() - accepted
    ended = [r for r in suite.log_records("Errors") if ("Domain name", DOMAIN) in r]
    still = 0
    for path in suite.files("Router"):
        try:
            with open(path, "rb") as f:
                still += b"Subject: waiting " in f.read()
        except FileNotFoundError:
            pass  # a file of the server's own, gone since the listing
    test.assertEqual(still, waiting, "the messages for the domain still wait")
    return elapsed, ended


class SilentDomainNameServer(unittest.TestCase):
    """A message to a local name waits for no other message's look-up: with
    the name server silent about the host's own domain and 1 to 4 messages
    for that domain waiting in "Router", it reaches its mailbox before any
    of their look-ups has ended.

    A look-up of a silent name takes two exchanges of 4 s before it fails,
    so "before any ended" is a bound of 8 s that no machine's speed makes
    the local message miss, where the 1 s that it takes on an idle machine
    (well under 0.1 s, bench/README.md) could be missed on a busy one.  A
    local message that waits for a look-up comes after its failure is
    logged, however fast the machine."""

    def test_local_mail_goes_while_look_ups_for_the_domain_wait(self):
        for waiting, ask_first in ((1, True), (2, True), (3, True), (4, True), (4, False)):
            with self.subTest(waiting=waiting, ask_first=ask_first):
                _, ended = local_mail_behind_silent_domain(self, waiting, ask_first)
                self.assertEqual(ended, [], "the local message waited for a look-up to end")


if __name__ == "__main__":
    unittest.main()
