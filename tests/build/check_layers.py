"""Checks the layers of the IMAP server (qlmimap/): every include of a
qlmimap header names a layer the including file's layer may use, the build
refuses an include from a layer it may not use, and clang-tidy's header
filter takes the headers of every folder depth.

    check_layers.py <source-dir> <build-dir>

The order, lowest first (each may use those it lists):
    base      -
    mime      base
    imap      base mime
    store     base mime
    protocol  base mime imap store
    server    every layer
"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE = BUILD = None

MAY_USE = {
    "base": {"base"},
    "mime": {"base", "mime"},
    "imap": {"base", "mime", "imap"},
    "store": {"base", "mime", "store"},
    "protocol": {"base", "mime", "imap", "store", "protocol"},
    "server": {"base", "mime", "imap", "store", "protocol", "server"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# Functions known by their names (to the tests, the fuzz targets and the
# people who read the code), and the layer whose job each one does.
NAMED = {
    "Imap_FormatResult": "imap",
    "Imap_ResultText": "imap",
    "ImapSession_ReadCommand": "protocol",
    "Search_Parse": "protocol",
    "Search_ParseKeys": "protocol",
    "Search_ParseSet": "protocol",
    "TextBuffer_ReadToken": "mime",
    "FolderMessage_SendRange": "store",
}


def definitions(root, name):
    """The layer/file.cpp names that define the function name (not only declare it)."""
    body = re.compile(r"^[A-Za-z][^;{}()]*\b" + re.escape(name) + r"\([^;{}]*\)\s*\{", re.MULTILINE)
    found = []
    for layer in MAY_USE:
        folder = os.path.join(root, layer)
        for file in sorted(os.listdir(folder)):
            if file.endswith(".cpp"):
                with open(os.path.join(folder, file), encoding="utf-8") as f:
                    if body.search(f.read()):
                        found.append(f"{layer}/{file}")
    return found


def layer_headers(root):
    """header file name -> the layer folder that holds it."""
    owner = {}
    for layer in MAY_USE:
        for name in os.listdir(os.path.join(root, layer)):
            if name.endswith(".h"):
                owner[name] = layer
    return owner


def wrong_includes(root):
    """(file, header, header's layer) for every include that goes against the order."""
    owner = layer_headers(root)
    found = []
    for layer, allowed in MAY_USE.items():
        folder = os.path.join(root, layer)
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                target = owner.get(os.path.basename(header))
                if target is not None and target not in allowed:
                    found.append((f"{layer}/{name}", header, target))
    return found


def compile_command(source_file):
    """The compiler's arguments for a file of the build, as a list."""
    with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    for entry in entries:
        if os.path.normpath(entry["file"]) == os.path.normpath(source_file):
            args = entry.get("arguments") or shlex.split(entry["command"])
            return args, entry["directory"]
    raise AssertionError(f"{source_file} is not in the compilation database")


def compiles(layer_file, text):
    """Whether text compiles with the flags of a layer's source file."""
    args, directory = compile_command(layer_file)
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.cpp")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(text)
        out = []
        skip = False
        for a in args:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-MD", "-MMD", "-c") or os.path.normpath(a) == os.path.normpath(layer_file):
                continue
            out.append(a)
        out = [a for a in out if not a.startswith("-Werror")]
        run = subprocess.run(out + ["-fsyntax-only", probe], cwd=directory,
                             capture_output=True, text=True, check=False)
        return run.returncode == 0


class Layers(unittest.TestCase):
    def test_every_include_goes_down_the_order(self):
        self.assertEqual(wrong_includes(os.path.join(SOURCE, "qlmimap")), [])

    def test_each_named_function_is_defined_once_in_its_layer(self):
        root = os.path.join(SOURCE, "qlmimap")
        for name, layer in NAMED.items():
            with self.subTest(name=name):
                found = definitions(root, name)
                self.assertEqual(len(found), 1, found)
                self.assertEqual(found[0].split("/")[0], layer)

    def test_the_check_finds_a_definition_and_not_a_declaration(self):
        with tempfile.TemporaryDirectory() as tmp:
            for layer in MAY_USE:
                os.makedirs(os.path.join(tmp, layer))
            with open(os.path.join(tmp, "store", "A.cpp"), "w", encoding="utf-8") as f:
                f.write("int Probe_Run(int a,\n              int b);\nint call() { return Probe_Run(1, 2); }\n")
            self.assertEqual(definitions(tmp, "Probe_Run"), [])
            with open(os.path.join(tmp, "mime", "B.cpp"), "w", encoding="utf-8") as f:
                f.write("int Probe_Run(int a,\n              int b)\n{\n    return a + b;\n}\n")
            self.assertEqual(definitions(tmp, "Probe_Run"), ["mime/B.cpp"])

    def test_the_check_finds_an_include_against_the_order(self):
        # A copy of the tree with one store file that includes the response
        # writer: the check must name it.
        root = os.path.join(SOURCE, "qlmimap")
        with tempfile.TemporaryDirectory() as tmp:
            for layer in MAY_USE:
                os.makedirs(os.path.join(tmp, layer))
                for name in os.listdir(os.path.join(root, layer)):
                    if name.endswith(".h"):
                        open(os.path.join(tmp, layer, name), "w", encoding="utf-8").close()
            with open(os.path.join(tmp, "store", "Probe.cpp"), "w", encoding="utf-8") as f:
                f.write('#include "MessageStream.h"\n#include "Response.h"\n')
            self.assertEqual(wrong_includes(tmp), [("store/Probe.cpp", "Response.h", "imap")])

    def test_the_build_refuses_an_include_from_a_layer_it_may_not_use(self):
        # (layer file whose flags are used, header, whether it may be included)
        rows = [
            ("mime/HeaderParser.cpp", "Alloc.h", True),
            ("mime/HeaderParser.cpp", "Response.h", False),
            ("mime/HeaderParser.cpp", "ImapFolder.h", False),
            ("imap/Response.cpp", "Envelope.h", True),
            ("imap/Response.cpp", "FolderView.h", False),
            ("store/ImapFolder.cpp", "MessageStream.h", True),
            ("store/ImapFolder.cpp", "Response.h", False),
            ("store/ImapFolder.cpp", "Fetch.h", False),
            ("store/ImapFolder.cpp", "Args.h", False),
            ("protocol/Fetch.cpp", "ImapFolder.h", True),
            ("protocol/Fetch.cpp", "Response.h", True),
            ("protocol/Session.cpp", "ImapServer.h", False),
            ("protocol/Commands.cpp", "Fetcher.h", False),
            ("server/ImapServer.cpp", "Session.h", True),
        ]
        for layer_file, header, allowed in rows:
            with self.subTest(file=layer_file, header=header):
                path = os.path.join(SOURCE, "qlmimap", layer_file)
                self.assertEqual(compiles(path, f'#include "{header}"\n'), allowed)

    def test_clang_tidy_checks_the_headers_of_every_folder(self):
        with open(os.path.join(SOURCE, ".clang-tidy"), encoding="utf-8") as f:
            match = re.search(r"^HeaderFilterRegex:\s*'([^']*)'", f.read(), re.MULTILINE)
        self.assertIsNotNone(match)
        pattern = re.compile(match.group(1))
        headers = []
        for folder in ("qlmimap", "Utilities", "ServerLibrary", "HttpLibrary", "UrlMapper"):
            for top, _, files in os.walk(os.path.join(SOURCE, folder)):
                headers += [os.path.join(top, n) for n in files if n.endswith(".h")]
        self.assertTrue(any(os.sep + "store" + os.sep in h for h in headers))
        self.assertEqual([h for h in headers if not pattern.search(h)], [])


if __name__ == "__main__":
    SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
