import os
import re
import socket
import subprocess
import time
import unittest

from harness import BIN, IMAP_SERVICE_NAME, SERVICE_NAME, Suite, wait_for

GREETING = re.compile(rb"^\* OK Quillon Mail 2\.0 DO23 IMAP ready <\d+\.\d+\.\d+@[^>]*>\r\n$")
IMAP_TYPE = b"IMAP: Internet Message Access Protocol\r\n"


def greeting(port):
    """The first line the server sends on a new connection; the session is
    then ended with LOGOUT."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = c.recv(1)
            if not chunk:
                return data
            data += chunk
        c.sendall(b"a LOGOUT\r\n")
        return data


class ImapCommandLine(unittest.TestCase):
    def test_install_once_and_removal_keeps_the_client_type(self):
        with Suite(install=False) as s:
            # The password comes from standard input and lands in no output
            # or file but the root-only one.
            out = s.run_imap("-i", s.workspace, "-a", "imapuser", "-p", "-", input="pw-Secret-1\n")
            self.assertEqual((out.returncode, out.stderr, out.stdout), (0, "", ""))
            q = s.qlmsc("query", IMAP_SERVICE_NAME)
            self.assertEqual(q.returncode, 0, q.stderr)
            for line in ("DisplayName: Quillon Mail IMAP Server", "StartType: auto",
                         "Account: .\\imapuser", "Quillon Mail",
                         "Program: " + os.path.realpath(os.path.join(BIN, "qlmimap"))):
                self.assertIn(line, q.stdout)
            secret_files = []
            for top in (s.root, s.workspace):
                for d, _, names in os.walk(top):
                    for n in names:
                        p = os.path.join(d, n)
                        with open(p, "rb") as f:
                            if b"pw-Secret-1" in f.read():
                                secret_files.append(p)
            self.assertEqual(len(secret_files), 1, secret_files)
            self.assertEqual(os.stat(secret_files[0]).st_mode & 0o077, 0)

            # Starting without arguments adds no second line (with neither a
            # console nor the service manager the program then just ends).
            self.assertEqual(s.run_imap().returncode, 0)
            with open(s.path("_ClientTypes.dat"), "rb") as f:
                self.assertEqual(f.read(), IMAP_TYPE)

            out = s.run_imap("-d")
            self.assertEqual((out.returncode, out.stderr), (0, ""))
            self.assertNotEqual(s.qlmsc("query", IMAP_SERVICE_NAME).returncode, 0)
            with open(s.path("_ClientTypes.dat"), "rb") as f:
                self.assertEqual(f.read(), IMAP_TYPE)


class ImapStart(unittest.TestCase):
    def test_console_greets(self):
        with Suite() as s:
            s.install_imap()
            s.start_imap("console")
            for _ in range(3):
                self.assertRegex(greeting(s.imap_port()), GREETING)
            with open(s.path("_ClientTypes.dat"), "rb") as f:
                self.assertEqual(f.read().count(IMAP_TYPE), 1)
            self.assertIsNone(s.imap_proc.poll())

    def test_service_start_starts_the_mail_server_first(self):
        with Suite() as s:
            s.install_imap()
            s.start_imap("service")
            self.assertRegex(greeting(s.imap_port()), GREETING)
            for name in (SERVICE_NAME, IMAP_SERVICE_NAME):
                q = s.qlmsc("query", name)
                self.assertIn("running", q.stdout.lower(), name)
            s.wait_port("smtp")
            out = s.qlmsc("stop", IMAP_SERVICE_NAME)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("stopped", s.qlmsc("query", IMAP_SERVICE_NAME).stdout.lower())
            # As a service, standard error went to the workspace's file.
            self.assertTrue(os.path.exists(s.path("imapserv.log")))
            s.qlmsc("stop", SERVICE_NAME)

    def test_busy_port_is_logged_by_the_mail_server(self):
        with Suite() as s:
            s.install_imap()
            blocker = socket.socket()
            blocker.bind(("127.0.0.1", s.imap_port()))
            blocker.listen(1)
            try:
                s.start("console")
                s.start_imap("console", wait=False)
                wanted = [("Module", "IMAP Listener"),
                          ("Error", "Can't listen for IMAP connections: will try again later")]
                wait_for(lambda: any(all(f in r for f in wanted) for r in s.log_records("Errors")),
                         what="the listener's failure in Errors")
            finally:
                blocker.close()
            # Once the port is free the listener binds it (after its pause).
            s.wait_port("imap4", timeout=30)
            self.assertRegex(greeting(s.imap_port()), GREETING)

    def test_empty_workspace_ends_start_up(self):
        with Suite() as s:
            s.install_imap()
            registry = os.path.join(s.root, "registry")
            with open(registry) as f:
                text = f.read()
            with open(registry, "w") as f:
                f.write(text.replace("Workspace=" + s.workspace, "Workspace="))
            s.start_imap("console", wait=False)
            code = wait_for(lambda: s.imap_proc.poll(), timeout=30, what="qlmimap to end")
            self.assertEqual(code, 1)
            self.assertIn(b"Can't read minimum configuration information", s.imap_output())


if __name__ == "__main__":
    unittest.main()
