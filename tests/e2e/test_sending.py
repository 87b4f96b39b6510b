"""The SMTP sender end to end: mail taken in over SMTP (smtplib, swaks) for
a remote address goes through the router into a target directory and from
there to a scripted server ("MailServerHost" names it), or to a second
instance of the suite."""

import os
import shutil
import smtplib
import subprocess
import unittest

from harness import DirectoryOpens, Suite, free_port, wait_for
from sink import Sink

RELAY = "127.0.0.2"
TIMEOUTS = ("SmtpTimeoutInitial220", "SmtpTimeoutAck", "SmtpTimeoutMail250",
            "SmtpTimeoutRcpt250", "SmtpTimeoutData354", "SmtpTimeoutDot250")


def start_suite(config, sink_port=None, prepare=None):
    """A suite whose inbound listener has a port of its own, so that the
    service "smtp" (outbound) can name the scripted server's port; prepare
    (the suite) runs before the start and may give variables to add to the
    server's environment."""
    inbound = free_port()
    values = {"SmtpInboundPort": str(inbound), "WorkPollInterval": "1",
              "ConfigurationPollInterval": "1"}
    values.update(config)
    suite = Suite(values)
    suite.ports["inbound"] = inbound
    if sink_port is not None:
        suite.ports["smtp"] = sink_port
        with open(os.path.join(suite.root, "services"), "w") as f:
            for name, port in suite.ports.items():
                if name != "inbound":
                    f.write("%s\t%d/%s\n" % (name, port, "udp" if name == "domain" else "tcp"))
    env = prepare(suite) if prepare is not None else None
    suite.start(wait_port="inbound", env=env)
    return suite


def target_files(suite, literal):
    """The message files waiting in the target directory of an address
    literal such as "[127.0.0.2]"."""
    return suite.files("Domains", *literal.split("."))


class Sending(unittest.TestCase):
    def setUp(self):
        self.sink_port = free_port()
        self.sink = Sink(RELAY, self.sink_port)
        self.addCleanup(self.sink.stop)
        self.suite = None

    def start(self, **config):
        values = {"MailServerHost": "[%s]" % RELAY}
        values.update(config)
        self.suite = start_suite(values, self.sink_port)
        self.addCleanup(self.suite.close)

    def send(self, recipients, body=b"Subject: outbound\r\n\r\nHello there.\r\n.dotted line\r\n"):
        with smtplib.SMTP("127.0.0.1", self.suite.port("inbound"), timeout=30) as c:
            c.sendmail("joe@remote.test", recipients, body)

    def sent(self, count=1, what="messages at the sink"):
        return self.sink.wait(lambda s: s.messages if len(s.messages) >= count else None,
                              what=what)

    def queue_empty(self):
        wait_for(lambda: not target_files(self.suite, "[%s]" % RELAY), 30, what="an empty queue")

    def test_accepted_message_is_sent_and_its_file_removed(self):
        self.start()
        self.send(["ann@remote.test", "bob@remote.test"])
        mail, rcpts, data = self.sent()[0]
        self.assertEqual(mail, b"MAIL FROM:<joe@remote.test>")
        self.assertEqual(rcpts, [b"RCPT TO:<ann@remote.test>", b"RCPT TO:<bob@remote.test>"])
        self.assertTrue(data.startswith(b"Received: from "), data)
        # The stored text is sent as it is: the dot-stuffed line stays stuffed.
        self.assertTrue(data.endswith(b"\r\nHello there.\r\n..dotted line\r\n"), data)
        self.queue_empty()
        record = self.suite.wait_log("SmtpOperations", lambda r: r.get("Event") == "Message transmitted")
        self.assertEqual(record["Hostname"], "[%s]" % RELAY)
        self.assertEqual(record["Target domain"], "[%s]" % RELAY)
        self.suite.wait_log("SmtpOperations",
                            lambda r: r.get("Event") == "Outbound SMTP connection ended"
                            and r.get("Connection-ID") == record["Connection-ID"])

    @unittest.skipIf(shutil.which("swaks") is None, "swaks is not installed")
    def test_swaks_message_is_sent(self):
        self.start()
        out = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.suite.port("inbound")),
             "--from", "joe@remote.test", "--to", "carol@remote.test", "--helo", "client.test",
             "--body", "swaks body line"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        mail, rcpts, data = self.sent()[0]
        self.assertEqual(rcpts, [b"RCPT TO:<carol@remote.test>"])
        self.assertIn(b"swaks body line", data)
        self.queue_empty()

    def test_one_recipient_refused_gets_a_report_the_others_the_message(self):
        self.start()
        self.send(["ann@remote.test", "refuse@remote.test"])
        # The message to ann, then the report to joe through the same relay.
        messages = self.sent(2, "the message and the report")
        self.assertEqual(messages[0][1], [b"RCPT TO:<ann@remote.test>"])
        mail, rcpts, report = messages[1]
        self.assertEqual(mail, b"MAIL FROM:<>")
        self.assertEqual(rcpts, [b"RCPT TO:<joe@remote.test>"])
        self.assertIn(b"[%s] unable to deliver mail" % RELAY.encode(), report)
        self.assertIn(b"refuse@remote.test:\r\n\t5.1.1 no such user here\r\n", report)
        self.assertNotIn(b"ann@remote.test:", report)
        self.assertIn(b"The rejected message follows:", report)
        self.queue_empty()

    def test_command_groups_where_the_relay_offers_them(self):
        # A relay that offers PIPELINING is greeted with EHLO and sent
        # command groups (their bytes are checked by the sender's unit
        # tests); a refusal inside a group lands on its own message.
        self.sink.ehlo = [b"sink", b"PIPELINING"]
        self.start()
        self.send(["refuse@remote.test"], b"Subject: first\r\n\r\nfirst\r\n")
        self.send(["ann@remote.test"], b"Subject: second\r\n\r\nsecond\r\n")
        messages = self.sent(2, "the second message and the first one's report")
        by_rcpt = {tuple(m[1]): m for m in messages}
        self.assertIn(b"second\r\n", by_rcpt[(b"RCPT TO:<ann@remote.test>",)][2])
        report = by_rcpt[(b"RCPT TO:<joe@remote.test>",)][2]
        self.assertIn(b"refuse@remote.test:\r\n\t5.1.1 no such user here\r\n", report)
        self.assertIn(b"Subject: first", report)
        self.assertNotIn(b"Subject: second", report)
        with self.sink.lock:
            sessions = [list(x) for x in self.sink.sessions]
        sending = [x for x in sessions if any(c.startswith(b"MAIL") for c in x)]
        for session in sending:
            self.assertTrue(session[0].startswith(b"EHLO "), session)
            self.assertNotIn(b"HELO", [c[:4] for c in session])
        self.queue_empty()

    def test_all_recipients_refused_reports_the_whole_message(self):
        self.start()
        self.send(["refuse1@remote.test", "refuse2@remote.test"])
        mail, rcpts, report = self.sent(1, "the report")[0]
        self.assertEqual(mail, b"MAIL FROM:<>")
        self.assertIn(b"refuse1@remote.test:\r\n\t5.1.1 no such user here\r\n", report)
        self.assertIn(b"refuse2@remote.test:\r\n\t5.1.1 no such user here\r\n", report)
        self.assertIn(b"Hello there.\r\n..dotted line\r\n", report)
        record = self.suite.wait_log("MessageOperations",
                                     lambda r: r.get("Event") == "Entire message rejected by remote host")
        self.assertEqual(record["Hostname"], "[%s]" % RELAY)
        # No DATA for the refused message: the transaction ended with RSET.
        with self.sink.lock:
            commands = list(self.sink.commands)
        first_rset = commands.index(b"RSET")
        self.assertNotIn(b"DATA", commands[:first_rset])

    def test_temporary_refusal_keeps_the_file_and_the_server_waits(self):
        self.start()
        # The reaper's self-test greets the relay once at start; a success
        # clears its retry state, so let it pass before the refusal.
        self.sink.wait(lambda s: b"QUIT" in s.commands, what="the self-test's probe")
        self.send(["later@remote.test", "ann@remote.test"])
        self.sink.wait(lambda s: s.commands.count(b"QUIT") == 2, what="the attempt's end after 451")
        scans = DirectoryOpens(self.suite.path("Domains"))
        self.addCleanup(scans.close)
        wait_for(lambda: len(target_files(self.suite, "[%s]" % RELAY)) == 1, what="the kept file")
        self.assertEqual(self.sink.messages, [])
        # The next scan comes 10 s after a transmitter started; the server's
        # retry time (120 s) keeps it from being connected to again.  The
        # scan after it comes 10 s later again: time enough for the
        # connection of a transmitter that the first one would have started.
        wait_for(lambda: scans.opened() >= 2 or self.sink.connections > 2, 60, 0.1,
                 "two more scans of the targets")
        self.assertEqual(self.sink.connections, 2)   # the probe and the one attempt
        self.assertEqual(len(target_files(self.suite, "[%s]" % RELAY)), 1)

    def test_every_connection_of_the_sender_carries_a_message(self):
        self.start()
        # The reaper's self-test greets the relay ("MailServerHost") once at
        # start, with HELO and QUIT only: that probe is not the sender's.
        self.sink.wait(lambda s: [b"HELO", b"QUIT"] in [[c[:4] for c in x] for x in s.sessions],
                       what="the self-test's probe")
        # A queued file that can't be sent goes to the dead letters without a
        # connection being made for it.
        directory = self.suite.path("Domains", *("[%s]" % RELAY).split("."))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "BADFILE1.tmp"), "wb") as f:
            f.write(b"RCPT TO:<ann@remote.test>\r\nDATA\r\nno MAIL line\r\n.\r\n")
        os.rename(os.path.join(directory, "BADFILE1.tmp"), os.path.join(directory, "BADFILE1.821"))
        wait_for(lambda: self.suite.files("Mailboxes", "DeadLetters"), 30, what="the dead letter")
        wait_for(lambda: not target_files(self.suite, "[%s]" % RELAY), 30, what="an empty queue")
        # Then a burst of messages, and one more after them.
        for i in range(6):
            self.send(["ann%d@remote.test" % i])
        self.sent(6)
        self.send(["bob@remote.test"])
        self.sent(7)
        self.queue_empty()
        ended = lambda: [r for r in self.suite.log_records("SmtpOperations")
                          if dict(r).get("Event") == "Outbound SMTP connection ended"]
        with self.sink.lock:
            sessions = [list(x) for x in self.sink.sessions]
        carrying = [x for x in sessions if any(c.startswith(b"MAIL") for c in x)]
        wait_for(lambda: len(ended()) == len(carrying), 30, what="the sender's connections ended")
        # Every connection but the probe carries a message, and each is one
        # the sender logged.
        self.assertEqual(len(sessions) - len(carrying), 1, sessions)
        self.assertEqual(sum(x.count(b"DATA") for x in carrying), 7)

    def test_554_greeting_is_logged_and_the_file_kept(self):
        self.sink.greeting = b"554 5.3.2 not accepting mail"
        self.start()
        self.send(["ann@remote.test"])
        record = self.suite.wait_log("SmtpOperations",
                                     lambda r: r.get("Event") == "Outbound SMTP connection rejected")
        self.assertEqual(record["Response"], "5.3.2 not accepting mail")
        self.assertEqual(record["Hostname"], "[%s]" % RELAY)
        self.assertEqual(len(target_files(self.suite, "[%s]" % RELAY)), 1)


class Stalls(unittest.TestCase):
    """Six servers on 127.0.0.3 to 127.0.0.8, each silent at one step: every
    time-out (set to 1 s) ends the wait, and the file stays.  The message
    files are put into the address-literal target directories directly."""

    STEPS = ("greeting", "HELO", "MAIL", "RCPT", "DATA", ".")

    def test_each_timeout_ends_the_wait(self):
        port = free_port()
        sinks = []
        for i, step in enumerate(self.STEPS):
            sink = Sink("127.0.0.%d" % (i + 3), port)
            sink.stall_on = step
            sinks.append(sink)
            self.addCleanup(sink.stop)
        config = {name: "1" for name in TIMEOUTS}
        suite = start_suite(config, port)
        self.addCleanup(suite.close)
        for i, step in enumerate(self.STEPS):
            literal = "[127.0.0.%d]" % (i + 3)
            directory = suite.path("Domains", *literal.split("."))
            os.makedirs(directory, exist_ok=True)
            with open(os.path.join(directory, "STALL%03d.tmp" % i), "wb") as f:
                f.write(b"MAIL FROM:<joe@remote.test>\r\nRCPT TO:<x@" + literal.encode() +
                        b">\r\nDATA\r\nSubject: stall\r\n\r\nbody\r\n.\r\n")
            os.rename(os.path.join(directory, "STALL%03d.tmp" % i),
                      os.path.join(directory, "STALL%03d.821" % i))
        for sink, step in zip(sinks, self.STEPS):
            sink.wait(lambda s, step=step: step in s.hangups, 30, what="a time-out at " + step)
        for i, sink in enumerate(sinks):
            self.assertEqual(sink.messages, [])
            self.assertEqual(len(target_files(suite, "[127.0.0.%d]" % (i + 3))), 1)
        suite.wait_log("SmtpOperations", lambda r: r.get("Event") == "Outbound SMTP connection failed"
                       and r.get("Hostname") == "[127.0.0.3]")


class OwnSuiteAsPeer(unittest.TestCase):
    """A second instance of the suite, with its own root, is the server."""

    def test_message_reaches_the_second_instance(self):
        port = free_port()
        peer = Suite({"SmtpInboundPort": str(port), "WorkPollInterval": "1"})
        self.addCleanup(peer.close)
        peer.ports["inbound"] = port
        peer.start(wait_port="inbound")
        # The peer listens on every address; the sender names it as 127.0.0.2.
        sender = start_suite({"MailServerHost": "[%s]" % RELAY}, port)
        self.addCleanup(sender.close)
        with smtplib.SMTP("127.0.0.1", sender.port("inbound"), timeout=30) as c:
            c.sendmail("joe@remote.test", ["ann@far.test"],
                       b"Subject: between suites\r\n\r\nfrom one suite to the other\r\n")
        sent = sender.wait_log("SmtpOperations", lambda r: r.get("Event") == "Message transmitted",
                               timeout=30)
        received = peer.wait_log("SmtpOperations", lambda r: r.get("Event") == "Message received",
                                 timeout=30)
        self.assertTrue(received.get("Received-ID"))
        wait_for(lambda: not target_files(sender, "[%s]" % RELAY), 30, what="an empty queue")
        self.assertTrue(sent.get("Received-ID"))


if __name__ == "__main__":
    unittest.main()
