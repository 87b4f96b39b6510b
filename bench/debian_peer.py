"""Installing a peer server from Debian's packages for a benchmark: under
one lock shared by every benchmark script (so that two never run apt-get at
once), with a policy that lets no packaged service start on the standard
ports for the length of the install, and with the services it would start
stopped and disabled afterwards."""

import fcntl
import os
import shutil
import subprocess

POLICY = "/usr/sbin/policy-rc.d"


def on_path(binary):
    """Whether binary is found, /usr/sbin added to PATH where it is there."""
    if shutil.which(binary) is None and os.path.exists("/usr/sbin/" + binary):
        os.environ["PATH"] += ":/usr/sbin"
    return shutil.which(binary) is not None


def stop_services(services):
    """Stops and disables packaged services if anything started them."""
    for service in services:
        if os.path.isdir("/run/systemd/system") and shutil.which("systemctl"):
            subprocess.run(["systemctl", "disable", "--now", service + ".socket", service + ".service"],
                           capture_output=True)
        elif os.path.exists("/etc/init.d/" + service):
            subprocess.run(["/etc/init.d/" + service, "stop"], capture_output=True)
        if shutil.which("update-rc.d"):
            subprocess.run(["update-rc.d", service, "disable"], capture_output=True)


def install(packages, present, services, preseed=""):
    """Installs packages unless present() already holds; None when done, else
    what went wrong."""
    if present():
        return None
    if os.geteuid() != 0:
        return "missing: install %s (as root)" % " ".join(packages)
    print("installing " + " ".join(packages), flush=True)
    made_policy = False
    with open("/tmp/apt.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if not os.path.exists(POLICY):
                with open(POLICY, "w") as f:
                    f.write("#!/bin/sh\nexit 101\n")
                os.chmod(POLICY, 0o755)
                made_policy = True
            if preseed:
                subprocess.run(["debconf-set-selections"], input=preseed, text=True, capture_output=True)
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            out = subprocess.run(["apt-get", "install", "-y", "-qq", *packages], env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True)
        finally:
            if made_policy:
                os.remove(POLICY)
            stop_services(services)
    if out.returncode != 0:
        return "apt-get install %s failed:\n%s%s" % (" ".join(packages), out.stdout, out.stderr)
    return None if present() else "%s installed, but not found" % " ".join(packages)
