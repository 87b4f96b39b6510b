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

from harness import Suite, wait_for

HOST = "mx.example.test"
TCPIP = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"


class NameServer:
    """Answers MX and A queries on a loopback UDP port from a small zone;
    names outside it do not exist."""

    def __init__(self, port, zone):
        self.zone = {k.lower(): v for k, v in zone.items()}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.1)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def encode(name):
        return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p) + b"\0"

    def answer(self, query):
        i, labels = 12, []
        while query[i]:
            labels.append(query[i + 1:i + 1 + query[i]].decode())
            i += 1 + query[i]
        qtype = struct.unpack(">H", query[i + 1:i + 3])[0]
        question = query[12:i + 5]
        entry = self.zone.get(".".join(labels).lower())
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
                self.sock.sendto(self.answer(query), peer)
            except (IndexError, struct.error):
                pass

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
        cls.suite = Suite({"WorkPollInterval": "1", "ConfigurationPollInterval": "2"})
        s = cls.suite
        set_host_parameters(s, {"Hostname": "mx", "Domain": "example.test", "NameServer": "127.0.0.1"})
        cls.dns = NameServer(s.port("domain"), {
            HOST: [("A", "127.0.0.1")],
            "remote.test": [("MX", (10, "mx.remote.test"))],
            "mx.remote.test": [("A", "198.51.100.1")],
        })
        s.make_mailbox("ann", users=["ann"])
        s.make_mailbox("bob", users=["bob"])
        s.make_mailbox("fwd", users=["fwd: ann@" + HOST])
        lst = s.make_mailbox("club", users=["club"],
                             attributes={"ClientType": "List: manually maintained mailing list"})
        with open(os.path.join(lst, "_Members.dat"), "wb") as f:
            f.write(b"ann@" + HOST.encode() + b": Ann\r\nbob\r\n")
        s.start()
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
            with socket.create_connection(("127.0.0.1", cls.suite.port("smtp")), timeout=5) as c:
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
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=20) as c:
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
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=20) as c:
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


if __name__ == "__main__":
    unittest.main()
