"""Starts the real mail server on a fresh temporary workspace and platform
root, with free loopback ports, for end-to-end tests.

    with Suite() as suite:          # installs the service, writes settings
        suite.start()               # in a pseudo-terminal ("console")
        ... smtplib.SMTP("127.0.0.1", suite.port("smtp")) ...

Everything lives under one temporary directory that is removed at the end;
no process is left running, even when the test program is killed: each
suite has a watcher that sweeps its processes and its directory away once
the program has gone, and the programs a suite starts itself are also
killed by the system when the test program ends (PR_SET_PDEATHSIG).
"""

import atexit
import ctypes
import errno
import fcntl
import os
import pty
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("QLM_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
# The web pages of the administration, copied into each workspace's "Http"
# with the URL mapper.
HTTP_PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Http")
SERVICES = ("smtp", "pop3", "nwd-mbadmin", "nwd-mbadmin-h", "imap4", "domain")
# The listeners that take their port from a workspace setting (before the
# service name).
PORT_SETTINGS = {"Pop3InboundPort": "pop3", "ImapInboundPort": "imap4"}
SERVICE_NAME = "Quillon Mail"
# The host parameters of the registry stand-in.
TCPIP_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"
IMAP_SERVICE_NAME = "QLM-IMAP"
LOG_NAMES = ("Errors", "Security", "MessageOperations", "SmtpOperations",
             "Pop3Operations", "AdministrationOperations")


_given_ports = set()


_port_reservations = []


def _reserve_port(port):
    """True when the port is now reserved for this process across the test
    programs running at once, of every build tree of the machine: a lock
    file of its number in QLM_PORT_LOCKS, else in "qlm-port-locks" of the
    system's temporary directory (as tests/support/FreePort.h), held until
    the process ends."""
    directory = (os.environ.get("QLM_PORT_LOCKS")
                 or os.path.join(tempfile.gettempdir(), "qlm-port-locks"))
    os.makedirs(directory, mode=0o700, exist_ok=True)
    f = open(os.path.join(directory, str(port)), "a+b")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _port_reservations.append(f)
    return True


def free_port():
    """A loopback port free for TCP and UDP now.  It is chosen below the
    system's range of ephemeral ports, so that no client connection of a
    test running beside this one can take it before the server binds it,
    and reserved, so that no test program running beside this one is given
    it too."""
    while True:
        port = random.randrange(20000, 32768)
        if port in _given_ports:
            continue
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(("127.0.0.1", port))
        except OSError:
            continue
        if not _reserve_port(port):
            continue
        _given_ports.add(port)
        return port


def read_pty(master):
    """What a program in a pseudo-terminal has written so far (non-blocking)."""
    data = b""
    if master is None:
        return data
    os.set_blocking(master, False)
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                break
            raise
        if not chunk:
            break
        data += chunk
    return data


def end_process(proc):
    """Ends a program started in its own session, and its group."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def dying_with_test(preexec=None):
    """A preexec_fn for a program the test starts: the system kills the
    program when the test program ends, however it ends; preexec (if any)
    runs after that."""
    def setup():
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if preexec is not None:
            preexec()
    return setup


def started_on(pid, root):
    """Whether pid is a live process started on the platform root root."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = f.read().split(b"\0")
    except OSError:
        return False
    return ("QLM_ROOT=" + root).encode() in env


def processes_on(root):
    """The live processes started on the platform root root."""
    return [int(name) for name in os.listdir("/proc")
            if name.isdigit() and started_on(int(name), root)]


def watch(root, directory):
    """The watcher of a suite, a program of its own: waits for the end of
    its standard input, a pipe that only the test program holds (closed by
    Suite.close, or by the system when the program ends, a kill included);
    then kills every process started on the suite's platform root, however
    it was started, and removes the suite's directory."""
    sys.stdin.buffer.read()
    for _ in range(100):
        running = processes_on(root)
        if not running:
            break
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)
    shutil.rmtree(directory, ignore_errors=True)


class DirectoryOpens:
    """Counts the times a directory itself is opened from now on (inotify),
    as each pass of a scan over it does."""
    IN_OPEN, IN_ONLYDIR, IN_ISDIR = 0x20, 0x01000000, 0x40000000

    def __init__(self, path):
        self.count = 0
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or _libc.inotify_add_watch(self.fd, path.encode(),
                                                  self.IN_OPEN | self.IN_ONLYDIR) < 0:
            raise OSError(ctypes.get_errno(), "can't watch " + path)

    def opened(self):
        """The openings so far."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.count
            offset = 0
            while offset + 16 <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                if mask & self.IN_OPEN and mask & self.IN_ISDIR and length == 0:
                    self.count += 1
                offset += 16 + length

    def close(self):
        os.close(self.fd)


def connects(port):
    """Whether a TCP connection to the loopback port is taken now."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


# Suites not closed yet.  A test class whose set-up fails after starting a
# server never runs its tear-down: such suites are closed when the test
# program ends, so that no server outlives it.
_open_suites = set()


@atexit.register
def _close_open_suites():
    for suite in list(_open_suites):
        suite.close()


class Suite:
    def __init__(self, config=None, install=True):
        self.dir = tempfile.mkdtemp(prefix="qlme2e.")
        _open_suites.add(self)
        self.root = os.path.join(self.dir, "root")
        watcher_env = dict(os.environ)
        watcher_env.pop("QLM_ROOT", None)
        self.watcher = subprocess.Popen(
            [sys.executable, "-c", "import sys, harness; harness.watch(*sys.argv[1:])",
             self.root, self.dir], cwd=os.path.dirname(os.path.abspath(__file__)),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=watcher_env,
            start_new_session=True)
        self.workspace = os.path.join(self.dir, "workspace")
        os.makedirs(self.root, mode=0o700)
        os.makedirs(self.workspace, mode=0o700)
        self.env = dict(os.environ, QLM_ROOT=self.root)
        self.env.pop("QLM_SERVICE", None)
        self.ports = {name: free_port() for name in SERVICES}
        with open(os.path.join(self.root, "services"), "w") as f:
            for name, port in self.ports.items():
                proto = "udp" if name == "domain" else "tcp"
                f.write("%s\t%d/%s\n" % (name, port, proto))
        self.proc = None
        self.master = None
        self.mode = None
        self.imap_proc = None
        self.imap_master = None
        self.imap_mode = None
        # Name look-ups stay on loopback, where no name server answers
        # unless a test starts one, instead of going to the system's; the
        # programs' look-ups of host names answer from the host's own list.
        self.set_registry({"NameServer": "127.0.0.1"})
        shutil.copyfile("/etc/hosts", os.path.join(self.root, "hosts"))
        if install:
            out = self.run_server("-i", self.workspace, "-a", "mailuser", "-p", "secret")
            assert out.returncode == 0, out.stderr
        self.write_config(config or {})

    def set_registry(self, values, key=TCPIP_KEY):
        """Sets string values of one registry key through the registry tool."""
        for name, value in values.items():
            out = subprocess.run([os.path.join(BIN, "qlmreg"), "set", key, name, str(value)],
                                 env=self.env, capture_output=True, text=True, timeout=30)
            assert out.returncode == 0, out.stderr

    # -- set-up -----------------------------------------------------------
    def install_web(self):
        """Copies the administration pages and the URL mapper "qlmail" into
        the workspace's "Http", for tests of the web administration."""
        mapper = os.path.join(BIN, "qlmail.dll")
        if not os.path.isdir(HTTP_PAGES) or not os.path.exists(mapper):
            return
        target = self.path("Http")
        shutil.copytree(HTTP_PAGES, target, dirs_exist_ok=True)
        os.makedirs(os.path.join(target, "qlmail"), exist_ok=True)
        shutil.copy2(mapper, os.path.join(target, "qlmail", "qlmail.dll"))

    def port(self, service):
        return self.ports[service]

    def path(self, *parts):
        return os.path.join(self.workspace, *parts)

    def write_config(self, values, directory=None):
        """Writes an attribute file: values maps names to a value or a list.
        The workspace's own file always names the free POP3 and IMAP ports
        (their listeners take the setting before the service), unless values
        gives others, so that no test reaches a standard port."""
        if directory is None:
            values = dict({name: self.ports[service] for name, service in PORT_SETTINGS.items()},
                          **values)
        target = os.path.join(directory or self.workspace, "_Configuration.dat")
        with open(target, "wb") as f:
            for name, value in values.items():
                for v in (value if isinstance(value, (list, tuple)) else [value]):
                    f.write(("%s: %s\r\n" % (name, v)).encode())

    def make_mailbox(self, name, users=(), password=None, attributes=None):
        """A mailbox directory under Mailboxes with its user list and settings."""
        path = self.path("Mailboxes", *reversed(name.split("@")))
        os.makedirs(path, exist_ok=True)
        if users:
            with open(os.path.join(path, "_Usernames.dat"), "wb") as f:
                for u in sorted(users, key=str.lower):
                    f.write(u.encode() + b"\r\n")
        values = dict(attributes or {})
        if password is not None:
            values["Password"] = password
        if values:
            self.write_config(values, path)
        return path

    def run_server(self, *args, **kw):
        return subprocess.run([os.path.join(BIN, "qlmserv"), *args], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, **kw)

    def run_imap(self, *args, **kw):
        if "input" not in kw:
            kw["stdin"] = subprocess.DEVNULL
        return subprocess.run([os.path.join(BIN, "qlmimap"), *args], env=self.env,
                              capture_output=True, text=True, timeout=60, **kw)

    def qlmsc(self, *args):
        return subprocess.run([os.path.join(BIN, "qlmsc"), *args], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    # -- running ----------------------------------------------------------
    def start(self, mode="console", wait_port="smtp", preexec=None, env=None):
        """Starts the server in a pseudo-terminal or through the service
        stand-in; preexec (console only) runs in the child before the program,
        env (console only) adds variables to this start's environment."""
        self.mode = mode
        self.started = time.time()
        if mode == "console":
            self.master, slave = pty.openpty()
            self.proc = subprocess.Popen([os.path.join(BIN, "qlmserv")], env=dict(self.env, **(env or {})),
                                         stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                                         start_new_session=True,
                                         preexec_fn=dying_with_test(preexec))
            os.close(slave)
        else:
            out = self.qlmsc("start", SERVICE_NAME)
            assert out.returncode == 0, out.stderr
        if wait_port:
            self.wait_port(wait_port)

    def wait_self_test(self, timeout=60.0):
        """Waits until the reaper's pass after the last start has run its
        self-test (whose probes connect to every listener): the pass then
        marks the dead letters final, rewriting their settings."""
        path = self.path("Mailboxes", "DeadLetters", "_Configuration.dat")

        def marked():
            try:
                return os.stat(path).st_mtime >= int(self.started)
            except OSError:
                return False
        wait_for(marked, timeout, 0.1, "the reaper's self-test")

    def wait_port(self, service, timeout=20.0):
        wait_for(lambda: connects(self.ports[service]), timeout, what="port of " + service)

    def console_output(self):
        """What the console program has written so far (non-blocking)."""
        return read_pty(self.master)

    # -- the IMAP server beside it ----------------------------------------
    def install_imap(self, account="mailuser", password="secret"):
        out = self.run_imap("-i", self.workspace, "-a", account, "-p", password)
        assert out.returncode == 0, out.stderr

    def imap_port(self):
        """The IMAP listener's port: "ImapInboundPort", set to the "imap4" port."""
        return self.ports["imap4"]

    def start_imap(self, mode="console", wait=True, preexec=None):
        """Starts qlmimap in a pseudo-terminal or through the service stand-in;
        preexec (console only) runs in the child before the program."""
        config = self.path("_Configuration.dat")
        text = b""
        if os.path.exists(config):
            with open(config, "rb") as f:
                text = f.read()
        if b"ImapInboundPort:" not in text:
            with open(config, "ab") as f:
                f.write(b"ImapInboundPort: %d\r\n" % self.imap_port())
        self.imap_mode = mode
        if mode == "console":
            self.imap_master, slave = pty.openpty()
            self.imap_proc = subprocess.Popen([os.path.join(BIN, "qlmimap")], env=self.env,
                                              stdin=subprocess.DEVNULL, stdout=slave,
                                              stderr=slave, start_new_session=True,
                                              preexec_fn=dying_with_test(preexec))
            os.close(slave)
        else:
            out = self.qlmsc("start", IMAP_SERVICE_NAME)
            assert out.returncode == 0, out.stderr
        if wait:
            self.wait_port("imap4")

    def imap_output(self):
        return read_pty(self.imap_master)

    def stop_imap(self):
        if self.imap_mode == "service":
            self.qlmsc("stop", IMAP_SERVICE_NAME)
        end_process(self.imap_proc)
        self.imap_proc = None
        if self.imap_master is not None:
            os.close(self.imap_master)
            self.imap_master = None
        self.imap_mode = None

    def stop(self):
        self.stop_imap()
        if self.mode == "service":
            self.qlmsc("stop", SERVICE_NAME)
        end_process(self.proc)
        self.proc = None
        if self.master is not None:
            os.close(self.master)
            self.master = None
        self.mode = None

    def close(self):
        self.stop()
        # A service started through the stand-in may still be running.
        status = os.path.join(self.root, "services.d")
        if os.path.isdir(status):
            for name in os.listdir(status):
                try:
                    with open(os.path.join(status, name, "status")) as f:
                        for line in f:
                            key, sep, value = line.replace(":", "=", 1).partition("=")
                            if sep and key.strip().lower() == "pid":
                                pid = int(value)
                                if pid > 0 and self.owns_process(pid):
                                    os.kill(pid, signal.SIGKILL)
                except (OSError, ValueError):
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)
        _open_suites.discard(self)
        if self.watcher is not None:
            self.watcher.stdin.close()
            self.watcher.wait(30)
            self.watcher = None

    def owns_process(self, pid):
        """Whether pid is a live process started on this suite's platform root."""
        return started_on(pid, self.root)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- reading the workspace --------------------------------------------
    def files(self, *parts, ext=".821"):
        d = self.path(*parts)
        if not os.path.isdir(d):
            return []
        return sorted(os.path.join(d, n) for n in os.listdir(d) if n.endswith(ext))

    def unnamed_files(self, *parts):
        """The files without a name yet that the running server holds open
        for a directory of the workspace (/proc shows each as the directory,
        "/#" and a number, then " (deleted)")."""
        if self.proc is None:
            return []
        d = os.path.realpath(self.path(*parts))
        fds = "/proc/%d/fd" % self.proc.pid
        found = []
        try:
            names = os.listdir(fds)
        except OSError:
            return found
        for name in names:
            try:
                target = os.readlink(os.path.join(fds, name))
            except OSError:
                continue
            if target.startswith(d + "/#") and target.endswith(" (deleted)"):
                found.append(target)
        return sorted(found)

    def log_records(self, log):
        """Every record of a log as a list of (name, value) pairs."""
        d = self.path("Logs", log)
        records = []
        if not os.path.isdir(d):
            return records
        for name in sorted(os.listdir(d), key=lambda n: int(n.split(".")[0]) if n[0].isdigit() else 0):
            if not name.endswith(".log"):
                continue
            with open(os.path.join(d, name), "rb") as f:
                current = []
                for line in f.read().split(b"\r\n"):
                    if line == b".":
                        records.append(current)
                        current = []
                    elif b": " in line:
                        k, v = line.split(b": ", 1)
                        current.append((k.decode(), v.decode(errors="replace")))
        return records

    def wait_log(self, log, predicate, timeout=20.0):
        """Waits for a record of the log for which predicate(dict) holds."""
        def find():
            for r in self.log_records(log):
                if predicate(dict(r)):
                    return dict(r)
            return None
        return wait_for(find, timeout, what="a record in " + log)
