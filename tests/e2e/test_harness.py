"""The harness leaves nothing behind when a test program is killed (a
time-out of CTest or of CI): the servers it started, in the console or as
services, end and its temporary directory goes."""

import os
import signal
import subprocess
import sys
import unittest

from harness import processes_on, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))

# A test program that starts a suite, says where it is and waits to be
# killed.
PROGRAM = """
import sys, time
import harness
suite = harness.Suite()
suite.start(sys.argv[1])
if sys.argv[2] == "imap":
    suite.install_imap()
    suite.start_imap()
print(suite.root, suite.dir, flush=True)
time.sleep(600)
"""


class KilledTestProgram(unittest.TestCase):
    def kill_and_check(self, mode, with_imap=""):
        child = subprocess.Popen([sys.executable, "-c", PROGRAM, mode, with_imap], cwd=HERE,
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        try:
            words = child.stdout.readline().split()
            self.assertEqual(len(words), 2, "the test program did not start its suite")
            root, directory = words
            running = processes_on(root)
            self.assertTrue(running, "no server runs on the suite's root")
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        wait_for(lambda: not processes_on(root), 30, 0.1,
                 "the servers of the killed program to end (%s)" % processes_on(root))
        wait_for(lambda: not os.path.exists(directory), 30, 0.1,
                 "the killed program's directory to go")

    def test_console_servers_end_with_their_killed_program(self):
        self.kill_and_check("console", "imap")

    def test_services_end_with_their_killed_program(self):
        self.kill_and_check("service")


if __name__ == "__main__":
    unittest.main()
