#!/usr/bin/env python3
"""Every environment setting the code reads is on doc/settings.md.

Finds each read of an environment variable in the tree's C and C++ sources
(getenv and its relatives, and the project's own readers that take the
variable's name), its Python build tools (os.environ, os.getenv) and its
shell scripts (an upper-case variable the script uses but never assigns),
and names every one that doc/settings.md does not list in the first column
of one of its tables. It also names the rows of the page whose variable
nothing reads any more, and every read whose variable it cannot tell (a
reader called with a name the script cannot follow to a text).

Usage: check_settings.py SOURCE_DIR   (exit 1 when the page and the code differ)
"""
import os
import re
import subprocess
import sys

PAGE = "doc/settings.md"

# Functions whose argument names the variable they read: the C library's,
# the Windows API's and the project's own readers.
READERS = ("getenv", "secure_getenv", "_wgetenv", "GetEnvironmentVariable",
           "GetEnvironmentVariableA", "GetEnvironmentVariableW", "BoolFromEnv",
           "MillisecondsSetting", "TimeoutSetting", "EnvironmentMs")
CALL = re.compile(r"(?<![\w.>])(?:\w*::)*(" + "|".join(READERS) + r")\s*\(")
NAME = re.compile(r'^[A-Z][A-Z0-9_]*$')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
CONSTANT = r'\b{}\b\s*(?:\[\s*\])?\s*=\s*"([A-Z][A-Z0-9_]*)"'

PY_READ = re.compile(r'os\.(?:environ\.get|getenv)\(\s*"([A-Z][A-Z0-9_]*)"|os\.environ\[\s*"([A-Z][A-Z0-9_]*)"\s*\]')
# Shell: what a script uses without setting it is its environment; what the
# shell itself sets does not count.
SH_USE = re.compile(r'\$\{?([A-Z][A-Z0-9_]*)')
SH_SET = re.compile(r'(?:^|[\s;(]|export\s+|local\s+|readonly\s+|declare\s+\S*\s*)([A-Z][A-Z0-9_]*)=')
SH_OWN = {"SECONDS", "RANDOM", "LINENO", "PWD", "OLDPWD", "BASH_SOURCE", "PIPESTATUS", "IFS",
          "FUNCNAME", "BASHPID", "EUID", "UID", "PPID", "HOSTNAME", "OSTYPE", "BASH_REMATCH"}

CPP_SUFFIXES = (".cc", ".h", ".c", ".cpp", ".in")


def tracked_files(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"],
                             check=True, capture_output=True, text=True).stdout
        files = [f for f in out.splitlines() if os.path.isfile(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not d.startswith(".") and d != "build"]
            for name in filenames:
                files.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(f for f in files if not f.startswith("build/"))


def strip_comments(text):
    """C++ text with comments blanked out, string literals kept."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            end = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(text, open_paren):
    """The text between the parenthesis at open_paren and its match."""
    depth = 0
    i = open_paren
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[open_paren + 1:i]
        i += 1
    return text[open_paren + 1:]


class Reads:
    def __init__(self, root):
        self.root = root
        self.names = {}  # name -> first place it is read
        self.unresolved = []
        self.constants = {}  # identifier -> text, from every C++ file
        self.cpp = {}

    def add(self, name, where):
        self.names.setdefault(name, where)

    def load_cpp(self, files):
        for path in files:
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                self.cpp[path] = strip_comments(f.read())
        for text in self.cpp.values():
            for m in re.finditer(r'\b(k\w+)\s*(?:\[\s*\])?\s*=\s*"([A-Z][A-Z0-9_]*)"', text):
                self.constants.setdefault(m.group(1), m.group(2))

    def scan_cpp(self):
        for path, text in self.cpp.items():
            for m in CALL.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                where = "%s:%d" % (path, line)
                # A definition or declaration of a reader (a type before its
                # name), not a call.
                before = text[max(0, text.rfind("\n", 0, m.start())):m.start()].rstrip()
                word = re.search(r'(\w+)$', before)
                if (before.endswith(("*", "&", ">")) or
                        (word and word.group(1) not in ("return", "else", "case", "throw"))):
                    continue
                args = arguments(text, m.end() - 1)
                literals = [s for s in LITERAL.findall(args) if NAME.match(s)]
                if literals:
                    for name in literals:
                        self.add(name, where)
                    continue
                names = []
                for ident in re.findall(r'\b[A-Za-z_]\w*\b', args):
                    local = re.search(CONSTANT.format(re.escape(ident)), text)
                    if local:
                        names.append(local.group(1))
                    elif ident in self.constants:
                        names.append(self.constants[ident])
                if names:
                    for name in names:
                        self.add(name, where)
                    continue
                # A name held in a loop variable over a list of texts.
                loop = None
                for ident in re.findall(r'\b[A-Za-z_]\w*\b', args):
                    loop = re.search(r'for\s*\([^:;)]*\b' + re.escape(ident) + r'\s*:\s*\{([^}]*)\}',
                                     text[:m.start()])
                    if loop:
                        break
                if loop:
                    for name in LITERAL.findall(loop.group(1)):
                        if NAME.match(name):
                            self.add(name, where)
                    continue
                # Inside a reader that passes its own parameter on: the
                # reader's callers name the variable, when it is one of READERS.
                fn = None
                for fn in re.finditer(r'\b(\w+)\s*\(([^;{}()]*(?:\([^()]*\)[^;{}()]*)*)\)\s*'
                                      r'(?:const\s*)?(?:noexcept\s*)?\{', text[:m.start()]):
                    pass
                first = re.match(r'\s*([A-Za-z_]\w*)\s*(?:[,)]|$)', args)
                if (fn and first and fn.group(1) in READERS and
                        re.search(r'\b' + first.group(1) + r'\s*(?:,|$)', fn.group(2))):
                    continue
                self.unresolved.append(where + ": " + m.group(0).strip() + args + ")")

    def scan_python(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                for m in PY_READ.finditer(line):
                    self.add(m.group(1) or m.group(2), "%s:%d" % (path, number))

    def scan_shell(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        # Comments and single-quoted texts expand nothing.
        code = [re.sub(r"'[^']*'", "''", re.sub(r"(^|\s)#.*$", "", line)) for line in lines]
        assigned = set(SH_OWN)
        for line in code:
            assigned.update(SH_SET.findall(line))
            m = re.match(r'\s*(?:for|read(?:\s+-\w+)*)\s+([A-Z][A-Z0-9_ ]*)', line)
            if m:
                assigned.update(m.group(1).split())
        for number, line in enumerate(code, 1):
            for name in SH_USE.findall(line):
                if name not in assigned:
                    self.add(name, "%s:%d" % (path, number))


def documented(root):
    """The first cell of every table row of the page, when it names variables."""
    rows = {}
    with open(os.path.join(root, PAGE), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.startswith("|") or re.match(r'^\|\s*-', line):
                continue
            first = line.split("|")[1]
            for name in re.findall(r'`([A-Z][A-Z0-9_]*)`', first):
                rows.setdefault(name, number)
    return rows


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = sys.argv[1]
    files = tracked_files(root)
    reads = Reads(root)
    reads.load_cpp([f for f in files if f.endswith(CPP_SUFFIXES)])
    reads.scan_cpp()
    for path in files:
        if path.endswith(".py") and path != "scripts/check_settings.py":
            reads.scan_python(path)
        elif path.endswith(".sh") or path == ".ci/run":
            reads.scan_shell(path)
    rows = documented(root)
    failed = False
    for name, where in sorted(reads.names.items()):
        if name not in rows:
            print("%s reads %s, which %s does not list" % (where, name, PAGE))
            failed = True
    for name, line in sorted(rows.items(), key=lambda item: item[1]):
        if name not in reads.names:
            print("%s:%d lists %s, which nothing reads" % (PAGE, line, name))
            failed = True
    for text in reads.unresolved:
        print("%s: cannot tell which variable this reads; pass its name as a text or a "
              "k-constant" % text)
        failed = True
    if not failed:
        print("%d environment settings, each on %s" % (len(reads.names), PAGE))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
