import os
import socket
import subprocess
import time
import unittest

from harness import BIN, LOG_NAMES, SERVICE_NAME, Suite, wait_for

USAGE = ("Usage:\nInstall the server:\n"
         "\t{0} -i <workspace-directory> -a <account-name> -p <account-password>\n"
         "Deinstall the server:\n\t{0} -d\n\n")


class CommandLine(unittest.TestCase):
    def test_install_records_service_registry_and_client_types(self):
        with Suite(install=False) as s:
            out = s.run_server("-i", s.workspace, "-a", "mailer", "-p", "pw-secret")
            self.assertEqual((out.returncode, out.stderr), (0, ""))
            q = s.qlmsc("query", SERVICE_NAME)
            self.assertEqual(q.returncode, 0, q.stderr)
            self.assertIn("DisplayName: Quillon Mail SMTP and POP3 server", q.stdout)
            self.assertIn("StartType: auto", q.stdout)
            self.assertIn("Account: .\\mailer", q.stdout)
            self.assertIn("Program: " + os.path.realpath(os.path.join(BIN, "qlmserv")), q.stdout)
            self.assertNotIn("pw-secret", q.stdout)
            with open(os.path.join(s.root, "registry")) as f:
                reg = f.read()
            self.assertIn("Workspace=" + s.workspace, reg)
            self.assertIn("Account=mailer", reg)
            self.assertNotIn("pw-secret", reg)
            with open(s.path("_ClientTypes.dat"), "rb") as f:
                self.assertEqual(f.read(), b"List: manually maintained mailing list\r\n"
                                           b"POP3: Post Office Protocol\r\n")
            # "-D" removes the service and both lines; the registry values stay.
            out = s.run_server("-D")
            self.assertEqual((out.returncode, out.stderr), (0, ""))
            self.assertNotEqual(s.qlmsc("query", SERVICE_NAME).returncode, 0)
            self.assertFalse(os.path.exists(s.path("_ClientTypes.dat")))
            with open(os.path.join(s.root, "registry")) as f:
                self.assertIn("Workspace=" + s.workspace, f.read())

    def test_account_with_domain_is_kept(self):
        with Suite(install=False) as s:
            self.assertEqual(s.run_server("-i", s.workspace, "-A", "DOM\\u", "-P", "x").returncode, 0)
            self.assertIn("Account: DOM\\u", s.qlmsc("query", SERVICE_NAME).stdout)

    def test_usage_and_option_messages(self):
        prog = os.path.join(BIN, "qlmserv")
        usage = USAGE.format(prog)
        cases = [
            (["-x"], "getopt: illegal option: x\n" + usage),
            (["-h"], usage),
            (["-H"], usage),
            (["-i", "/w", "-a", "n"], usage),                      # no password
            (["-i", "/w", "-p", "x"], usage),                      # no account
            (["-a"], "getopt: option requires an argument: a\n" + usage),
            (["-d", "-i", "/w", "-a", "n", "-p", "x"], usage),
            (["-i", "/w", "-a", "n", "-p", "x", "-d"], usage),
            (["-dI", "/w"], usage),
            (["-:"], "getopt: illegal option: :\n" + usage),
            (["plain", "-x"], ""),                                 # not an option: nothing
            (["--", "-x"], ""),
        ]
        with Suite(install=False) as s:
            for args, expected in cases:
                with self.subTest(args=args):
                    out = subprocess.run([prog, *args], env=s.env, capture_output=True,
                                         text=True, stdin=subprocess.DEVNULL, timeout=30)
                    self.assertEqual(out.returncode, 0)
                    self.assertEqual(out.stderr, expected)
            self.assertNotEqual(s.qlmsc("query", SERVICE_NAME).returncode, 0)

    def test_grouped_letters_are_all_read(self):
        # "-dD" is two removals; with no service installed removal fails and
        # is logged, but the letters are both read (no usage text).
        with Suite() as s:
            out = s.run_server("-dD")
            self.assertEqual(out.returncode, 0)
            self.assertNotIn("Usage", out.stderr)
            self.assertNotEqual(s.qlmsc("query", SERVICE_NAME).returncode, 0)

    def test_empty_workspace_argument_keeps_the_recorded_one(self):
        with Suite() as s:
            s.run_server("-d")
            out = s.run_server("-i", "", "-a", "mailuser", "-p", "secret")
            self.assertEqual(out.returncode, 0, out.stderr)
            with open(os.path.join(s.root, "registry")) as f:
                self.assertIn("Workspace=" + s.workspace, f.read())


class Running(unittest.TestCase):
    def check_running(self, s):
        for name in LOG_NAMES:
            wait_for(lambda: os.path.isdir(s.path("Logs", name)), what="log " + name)
        with socket.create_connection(("127.0.0.1", s.port("smtp")), timeout=10) as c:
            self.assertTrue(c.recv(512).startswith(b"2"))

    def test_console(self):
        with Suite() as s:
            s.start("console")
            self.check_running(s)
            self.assertFalse(os.path.exists(s.path("qlmserv.log")))

    def test_service_start_and_stop(self):
        with Suite() as s:
            s.start("service")
            self.check_running(s)
            q = s.qlmsc("query", SERVICE_NAME).stdout
            self.assertIn("State: running", q)
            self.assertEqual(s.qlmsc("stop", SERVICE_NAME).returncode, 0)
            self.assertIn("State: stopped", s.qlmsc("query", SERVICE_NAME).stdout)
            pid = int([l for l in q.splitlines() if l.startswith("Pid:")][0].split()[1])
            wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                     open("/proc/%d/stat" % pid).read().split()[2] == "Z", what="the server to end")

    def test_without_console_or_service_manager(self):
        with Suite() as s:
            out = s.run_server()
            self.assertEqual(out.returncode, 0)
            s.wait_log("Errors", lambda r: r.get("Error") == "Can't connect to Service Control Manager")

    def test_index_files_of_a_mailbox_tree(self):
        with Suite() as s:
            s.make_mailbox("alice", users=["alice", "*@example.org", "*.example.org"],
                           attributes={"ClientType": "POP3: Post Office Protocol"})
            s.make_mailbox("bob", users=["bob: carol@example.net", "robert"])
            s.make_mailbox("team@Lists", users=["team"],
                           attributes={"ClientType": "List: manually maintained mailing list"})
            os.makedirs(s.path("Mailboxes", "alice", "@folders", "INBOX"))
            s.start("service")
            users = s.path("Mailboxes", "_Usernames.idx")
            boxes = s.path("Mailboxes", "_Mailboxes.idx")
            # The two files are written one after the other: wait for both.
            wait_for(lambda: os.path.exists(boxes) and os.path.exists(users),
                     what="the user and mailbox indexes")
            with open(users, "rb") as f:
                self.assertEqual(f.read(), b"*.example.org:alice:\r\n*@example.org:alice:\r\n"
                                           b"alice:alice:\r\nbob:bob:carol@example.net\r\n"
                                           b"robert:bob:\r\nteam:team@Lists:\r\n")
            # The dead-letter mailbox, which the server makes itself at a
            # moment of its own, is listed from the first rebuild after that.
            with open(boxes, "rb") as f:
                listed = [l for l in f.read().split(b"\r\n") if l != b"DeadLetters::"]
            self.assertEqual(b"\r\n".join(listed), b"alice:POP3:@example.org\r\nbob::\r\n"
                                                  b"team@Lists:List:\r\nLists::\r\n")

    def test_smtp_port_setting_wins(self):
        with Suite() as s:
            port = __import__("harness").free_port()
            s.write_config({"SmtpInboundPort": port})
            s.start("console", wait_port=None)
            s.ports["smtp-setting"] = port
            s.wait_port("smtp-setting")

    def test_remote_peers_refused_when_disabled(self):
        with Suite() as s:
            s.write_config({"DisableRemoteInboundConnections": 1})
            s.start("console")
            # 127.0.0.2 is on the loopback network but not one of the host's
            # addresses: its connection is closed at once.
            with socket.socket() as c:
                c.bind(("127.0.0.2", 0))
                c.settimeout(10)
                c.connect(("127.0.0.1", s.port("smtp")))
                self.assertEqual(c.recv(512), b"")
            with socket.create_connection(("127.0.0.1", s.port("smtp")), timeout=10) as c:
                self.assertTrue(c.recv(512).startswith(b"2"))


if __name__ == "__main__":
    unittest.main()
