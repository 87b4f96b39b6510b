"""Checks the built programs and shared libraries with readelf and nm:
the hardening of a network daemon (full RELRO, stack protector, checked
library calls, position-independent programs) and that each shared
library exports only its families.

    check_binaries.py <bin-dir> <source-dir> [--hardened] [--fortify]

--hardened: the build has the hardening options (QLM_HARDEN);
--fortify: it also compiled with _FORTIFY_SOURCE (optimised builds
without a sanitizer), so the checked calls must show.
"""

import os
import re
import subprocess
import sys
import unittest

BIN = SOURCE = None
HARDENED = FORTIFY = False

# Programs that serve the network or run as services.
PROGRAMS = ("qlmserv", "qlmimap", "qlmsc", "qlmreg", "qlmacct", "install")

# Shared library or plug-in -> the name prefixes it may export.  A class
# prefix also admits the class's virtual table and type information.
EXPORTS = {
    "libqlmlib.so": ("QlmLib_",),
    "libqlmapi.so": ("Qlm_",),
    "libqlmhlib.so": ("Http_Control", "Http_Test"),
    "libqlmhapi.so": ("HttpApi_",),
    "libqlmplat.so": ("Accounts_", "HostParams_", "Odbc_", "Password_", "PlatFile_",
                      "PlatRoot_", "Progman_", "Reg_", "Scm_", "Services_", "SysText_",
                      "adl", "gl", "la", "cfg", "Progman", "adlc", "gloc"),
    "lumetra.dll": ("GetVersionNumber", "GetProductDescription"),
    "qlmail.dll": ("MapperInit",),
    "stub.dll": ("MapperInit",),
}


def utility_families():
    """The utility library's families: each module's header names its
    prefix ("Log.h": Log_), and a few modules hold another family's calls."""
    names = sorted(f[:-2] for f in os.listdir(os.path.join(SOURCE, "Utilities"))
                   if f.endswith(".h") and f != "qlmutil.h")
    return tuple(n + "_" for n in names) + (
        "Address_", "Admin_", "Console_", "Module_", "Service_", "Home", "SysErr", "RtlErr",
        "getopt")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def path(name):
    return os.path.join(BIN, name)


def shared_objects():
    return [n for n in list(EXPORTS) + ["libqlmutil.so"] if os.path.exists(path(n))]


def dynamic_symbols(name, which):
    """Demangled names of the dynamic symbols, defined or undefined,
    without their version ("@GLIBC_2.4")."""
    out = run("nm", "-D", "-C", "--" + which + "-only", path(name))
    names = [line.split(None, 2)[-1] if which == "defined" else line.split(None, 1)[-1]
             for line in out.splitlines() if line.strip()]
    return [re.sub(r"@+[A-Za-z_][\w.]*$", "", n) for n in names]


def own_producers(name):
    """The compiler and options of each of the suite's own compile units in
    a binary (not those of the run-time pieces linked in beside them)."""
    info = run("readelf", "--debug-dump=info", path(name))
    producers = set()
    for unit in re.split(r"^\s*Compilation Unit @", info, flags=re.M)[1:]:
        top = unit[:4000]
        producer = re.search(r"DW_AT_producer\s*:.*?(GNU C.*)$", top, re.M)
        source = re.search(r"DW_AT_name\s*:(?: \(.*?\):)? (.*)$", top, re.M)
        if producer and source and source.group(1).startswith(SOURCE):
            producers.add(producer.group(1))
    return producers


def exported_name(symbol):
    """The name a symbol is checked by: the class of a virtual table or
    type information, else the symbol itself."""
    m = re.match(r"^(?:vtable|typeinfo|typeinfo name|VTT|construction vtable) for (.*)$", symbol)
    return m.group(1) if m else symbol


class Hardening(unittest.TestCase):
    def setUp(self):
        if not HARDENED:
            self.skipTest("built without the hardening options")

    def binaries(self):
        return list(PROGRAMS) + shared_objects()

    def test_all_are_built(self):
        for name in list(PROGRAMS) + ["libqlmutil.so", "libqlmlib.so", "libqlmplat.so",
                                      "libqlmhlib.so", "libqlmhapi.so", "qlmail.dll"]:
            self.assertTrue(os.path.exists(path(name)), name)

    def test_full_relro(self):
        for name in self.binaries():
            with self.subTest(binary=name):
                self.assertRegex(run("readelf", "-lW", path(name)), r"\bGNU_RELRO\b")
                dynamic = run("readelf", "-dW", path(name))
                self.assertTrue(re.search(r"\(FLAGS\)\s.*\bBIND_NOW\b", dynamic)
                                or re.search(r"\(FLAGS_1\)\s.*\bNOW\b", dynamic), dynamic)

    def test_programs_are_position_independent(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.assertRegex(run("readelf", "-hW", path(name)), r"Type:\s+DYN\b")
                self.assertRegex(run("readelf", "-dW", path(name)), r"\(FLAGS_1\)\s.*\bPIE\b")

    def test_no_executable_stack(self):
        for name in self.binaries():
            with self.subTest(binary=name):
                stack = [l for l in run("readelf", "-lW", path(name)).splitlines()
                         if "GNU_STACK" in l]
                self.assertEqual(len(stack), 1)
                self.assertNotRegex(stack[0], r"\bRWE\b")

    def test_stack_protector(self):
        # Every library and program with buffers of its own calls the
        # protector's failure routine (qlmserv only calls the library: its
        # options show in the debug information).
        for name in ("qlmimap", "install", "libqlmutil.so", "libqlmlib.so",
                     "libqlmplat.so", "libqlmhlib.so", "libqlmapi.so", "qlmail.dll"):
            with self.subTest(binary=name):
                self.assertIn("__stack_chk_fail", dynamic_symbols(name, "undefined"))

    def test_compiled_with_the_hardening_options(self):
        # The compiler records its options in the debug information.
        for name in ("qlmserv", "libqlmutil.so", "libqlmlib.so", "qlmail.dll"):
            with self.subTest(binary=name):
                if ".debug_info" not in run("readelf", "-SW", path(name)):
                    self.skipTest("built without debug information")
                producers = own_producers(name)
                self.assertTrue(producers, name)
                for p in producers:
                    self.assertIn("-fstack-protector-strong", p)
                    self.assertIn("-fstack-clash-protection", p)

    def test_checked_library_calls(self):
        if not FORTIFY:
            self.skipTest("built without _FORTIFY_SOURCE")
        for name in ("libqlmutil.so", "libqlmlib.so", "libqlmplat.so", "qlmimap", "install"):
            with self.subTest(binary=name):
                checked = [s for s in dynamic_symbols(name, "undefined")
                           if re.match(r"^__\w+_chk\b", s) and s != "__stack_chk_fail"]
                self.assertTrue(checked, name + " calls no checked library function")


class Exports(unittest.TestCase):
    def test_only_families_are_exported(self):
        table = dict(EXPORTS, **{"libqlmutil.so": utility_families()})
        for name in shared_objects():
            with self.subTest(library=name):
                allowed = table[name]
                stray = [s for s in dynamic_symbols(name, "defined")
                         if not exported_name(s).startswith(allowed)]
                self.assertEqual(stray, [], name + " exports names outside its families")

    def test_entry_points_are_exported(self):
        # What the programs and the HTTP API library look up must stay.
        for name, symbol in (("libqlmlib.so", "QlmLib_Main"), ("qlmail.dll", "MapperInit"),
                             ("libqlmhlib.so", "Http_Control"), ("libqlmutil.so", "Log_PostError"),
                             ("libqlmapi.so", "Qlm_Init"), ("libqlmhapi.so", "HttpApi_StartMapper")):
            with self.subTest(library=name):
                names = [re.sub(r"\(.*", "", s) for s in dynamic_symbols(name, "defined")]
                self.assertIn(symbol, names)

    def test_internal_functions_stay_hidden(self):
        # A module function of a library that exports only its entry point.
        for name, prefix in (("libqlmlib.so", "Smtp_"), ("libqlmlib.so", "Router_"),
                             ("libqlmhlib.so", "HttpTemplate_"), ("libqlmapi.so", "ApiMsg_"),
                             ("qlmail.dll", "Mapper_")):
            with self.subTest(library=name, prefix=prefix):
                self.assertFalse([s for s in dynamic_symbols(name, "defined") if s.startswith(prefix)])


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    HARDENED = "--hardened" in sys.argv[1:]
    FORTIFY = "--fortify" in sys.argv[1:]
    BIN, SOURCE = args[0], os.path.abspath(args[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
