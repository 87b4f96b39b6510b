"""A small administration server for the URL mapper's unit tests.

    fake_admin.py CONFIG.json TRANSCRIPT

Listens on a free loopback port and prints it on standard output.  Every
line a client sends is appended to TRANSCRIPT as "<n> <line>" (n counts the
connections from 1), and "<n> closed" when the client goes; every line sent
to a client is appended as "sent <n> <line>" once it is on its way.  CONFIG
holds:

    greeting   the greeting line
    users      {name: password}: "login clear" and "login MD5" accept these
    objects    {"mailbox a": {"Usernames": ["a", "C"]}, ...}: the attribute
               dialogues (show, add, set, remove) work on these values; a
               dialogue on an object whose name begins "missing" is refused
               (the lines after it are then read as commands); a
               change of a name beginning "Locked" is refused, and so is
               a show of one beginning "Secret"; a set
               dialogue takes effect at its ".", each name it gave then
               holding the values of its lines
    test       [[pause, line], ...]: the report of "test", each line after
               a pause; "test_result" the reply after its "."
    log        [[pause, [field lines]], ...]: the records of "read log"
    held       verbs ("test", "read") whose reply waits for a release

A pause is a number of seconds, or "hold": until the test releases the
server by writing a line to its standard input (each line releases one
hold, before or after it is reached).  A reply goes out in one write with
the lines that follow it without a pause, so that no client sees a quiet
moment between them.
"""

import hashlib
import json
import socket
import sys
import threading
import time

config = json.load(open(sys.argv[1]))
transcript = open(sys.argv[2], "a", buffering=1)
record_lock = threading.Lock()
state_lock = threading.Lock()
GREETING = config.get("greeting", "+OK Quillon Mail 2.0 Admin <4242.1700000000.7@fake.test>")
objects = {k.lower(): v for k, v in config.get("objects", {}).items()}
counter = [0]
releases = threading.Semaphore(0)


def note(n, text):
    with record_lock:
        transcript.write("%s %s\n" % (n, text))


class Peer:
    def __init__(self, sock, n):
        self.sock = sock
        self.n = n
        self.file = sock.makefile("rb")

    def send(self, *texts):
        self.sock.sendall(b"".join(t.encode() + b"\r\n" for t in texts))
        for t in texts:
            note("sent %d" % self.n, t)

    def line(self):
        data = self.file.readline()
        if not data:
            return None
        text = data.rstrip(b"\r\n").decode("latin-1")
        note(self.n, text)
        return text


def challenge():
    start = GREETING.find("<")
    return GREETING[start:GREETING.find(">", start) + 1] if start >= 0 else ""


def login(kind, operand):
    users = config.get("users", {})
    if kind == "clear":
        name, _, password = operand.partition(" ")
        return name if users.get(name) == password else None
    name, _, digest = operand.rpartition(" ")
    wanted = users.get(name)
    if wanted is None:
        return None
    good = hashlib.md5((challenge() + wanted).encode()).hexdigest()
    return name if digest.lower() == good else None


def values_of(key, attribute):
    attributes = objects.setdefault(key, {})
    for name in attributes:
        if name.lower() == attribute.lower():
            return attributes[name]
    return attributes.setdefault(attribute, [])


def dialogue(peer, verb, key):
    prompt = "+OK <Attribute>: <Value>?  '.' to finish"
    pending = {}
    while True:
        if prompt:
            peer.send(prompt)
        prompt = "+OK <Attribute>: <Value>?  '.' to finish"
        line = peer.line()
        if line is None:
            return False
        if line == ".":
            with state_lock:
                for name, values in pending.items():
                    values_of(key, name)[:] = values
            peer.send("+OK Done")
            return True
        if verb == "show" and line.lower().startswith("secret"):
            # Refused: no prompt follows.
            peer.send("-InappropriateRequest Non-readable attribute")
            prompt = None
            continue
        if verb == "show":
            peer.send("+OK Values end with '.'")
            with state_lock:
                shown = list(values_of(key, line.partition(":")[0]))
            for v in shown:
                peer.send("." + v if v.startswith(".") else v)
            peer.send(".")
            continue
        name, _, value = line.partition(": ")
        if name.lower().startswith("locked"):
            # Refused: no prompt follows, the dialogue goes on.
            peer.send("-InappropriateRequest Non-writable attribute")
            prompt = None
            continue
        if verb == "set":
            gathered = pending.setdefault(name.lower(), [])
            if value:
                gathered.append(value)
            else:
                gathered.clear()
            continue
        with state_lock:
            current = values_of(key, name)
            if verb == "add":
                current.append(value)
            elif value in current:
                current.remove(value)


def wait(pause):
    if pause == "hold":
        releases.acquire()
    else:
        time.sleep(pause)


def stream(peer, verb, reply, items, end=()):
    """The reply and the items, each item's lines in one write with what
    follows without a pause; then the end lines."""
    if verb in config.get("held", []):
        wait("hold")
    batch = [reply]
    for pause, lines in items:
        if pause:
            peer.send(*batch)
            batch = []
            wait(pause)
        batch += lines if isinstance(lines, list) else [lines]
    peer.send(*(batch + list(end)))


def serve(sock, n):
    peer = Peer(sock, n)
    try:
        peer.send(GREETING)
        logged_in = False
        while True:
            line = peer.line()
            if line is None:
                break
            words = line.split(" ", 2)
            verb = words[0].lower()
            obj = words[1].lower() if len(words) > 1 else ""
            operand = words[2] if len(words) > 2 else ""
            if verb == "quit":
                peer.send("+OK Administration server signing off")
                break
            if verb == "proxy":
                peer.send("+OK That address will be logged")
            elif verb == "login":
                name = login(obj, operand)
                if name is None:
                    peer.send("-NoSubscription Login refused")
                else:
                    logged_in = True
                    peer.send("+OK " + config.get("mailbox_of", {}).get(name, name))
            elif not logged_in:
                peer.send("-InappropriateRequest Remote users must log in first")
            elif verb in ("show", "add", "set", "remove") and operand.lower().startswith("missing"):
                peer.send("-NoSuchObject Mailbox does not exist")
            elif verb in ("show", "add", "set", "remove"):
                if not dialogue(peer, verb, obj + " " + operand.lower()):
                    break
            elif verb == "create":
                with state_lock:
                    objects.setdefault(obj + " " + operand.lower(), {})
                peer.send("+OK Mailbox created")
            elif verb in ("delete", "reset"):
                peer.send("+OK Done")
            elif verb == "test":
                stream(peer, verb, "+OK Test report ends with '.'", config.get("test", []),
                       [".", config.get("test_result", "+OK All tests passed")])
            elif verb == "read":
                stream(peer, verb, "+OK '.'-separated log records follow - disconnect when done",
                       [[p, r + ["."]] for p, r in config.get("log", [])])
            else:
                peer.send("-InappropriateRequest Unrecognized command")
    except OSError:
        pass
    note(n, "closed")
    sock.close()


def watch_parent():
    # The test holds our standard input: each line releases a hold, and
    # when it goes, so do we.
    for _ in sys.stdin:
        releases.release()
    listener.close()
    import os
    os._exit(0)


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(32)
print(listener.getsockname()[1], flush=True)
threading.Thread(target=watch_parent, daemon=True).start()
while True:
    client, _ = listener.accept()
    counter[0] += 1
    threading.Thread(target=serve, args=(client, counter[0]), daemon=True).start()
