#!/usr/bin/env python3
"""The tree's layering: which folder's code may include which.

LAYERS below is the one table of it, bottom up. Each row names a folder and
the folders (or single files) its code may include besides its own folder;
a named folder covers its sub-folders, and a file belongs to the most
specific row whose folder holds it. A row lists only rows before it (below
it in the layering), so the include graph between rows has no cycle but
the few includes UPWARD_INCLUDES names, each with its reason, and the
top-level CMakeLists.txt adds every folder after the folders its row lists.
LINK_CYCLES names the static libraries that need each other at link time,
and why.

Production code reaches only as far as its row. Test code (files named
*_test*, test_*, *_for_testing*, and everything under testing/, tests/,
bench/, fuzz/ and the test peer tools/collector/) may also include test support (TEST_SUPPORT) and what
TEST_REACH adds to its row; production code includes no test code.
LIBRARIES says which rows may include each outside library, and
platform/'s headers include none. Production code outside platform/ tests
no operating system in the preprocessor: what differs between systems goes
through a platform/ seam, or into files named foo_linux.cc and foo_win.cc
that the build picks.

Usage: check_layering.py SOURCE_DIR        (exit 1 when anything breaks it)
       check_layering.py --graph SOURCE_DIR (the include graph between rows)
"""
import collections
import os
import re
import sys

# The descriptor schema's generated classes belong to the message runtime:
# they come from protos/ with the other schemas, but the runtime reads them.
RUNTIME_SCHEMAS = ("protos/net/tessera/proto/descriptor.pb.h",
                   "protos/third_party/tessera/cpp_features.pb.h")

LAYERS = [
    # Build helpers (the shared libraries' empty source).
    ("cmake", ()),
    # The ground floor: the operating system's interfaces.
    ("platform", ()),
    # The base library, one row per area.
    ("keel/base", ("platform",)),
    ("keel/numeric", ("keel/base",)),
    ("keel/hash", ("keel/base", "keel/numeric")),
    ("keel/strings", ("keel/base", "keel/numeric")),
    ("keel/time", ("platform", "keel/base", "keel/numeric", "keel/strings")),
    ("keel/synchronization", ("platform", "keel/base", "keel/time")),
    ("keel/debugging", ("platform", "keel/base")),
    ("keel/log", ("platform", "keel/base", "keel/hash", "keel/strings", "keel/time",
                  "keel/synchronization", "keel/debugging")),
    ("keel/container", ("keel/base", "keel/numeric", "keel/hash", "keel/strings", "keel/log")),
    ("keel/random", ("platform", "keel/base", "keel/numeric", "keel/strings", "keel/log")),
    ("keel/cord", ("keel/base", "keel/numeric", "keel/hash", "keel/strings", "keel/time",
                   "keel/synchronization", "keel/debugging", "keel/log", "keel/container")),
    ("keel/status", ("platform", "keel/base", "keel/strings", "keel/debugging", "keel/log", "keel/cord")),
    ("keel/flags", ("keel/base", "keel/strings", "keel/synchronization", "keel/log",
                    "keel/container", "keel/cord", "keel/status")),
    ("base", ("platform", "keel")),
    ("util", ("platform", "keel", "base")),
    # The message runtime, its schema compiler and the compiled schemas.
    ("tessera/flags", ("keel",)),
    ("tessera/io", ("keel",)),
    ("tessera/arena", ("keel",)),
    ("tessera/wire", ("keel", "util", "tessera/io", "tessera/arena")),
    ("tessera/descriptor", ("keel", "tessera/io", "tessera/arena", "tessera/wire") +
     RUNTIME_SCHEMAS),
    ("tessera/reflection", ("keel", "tessera/flags", "tessera/io", "tessera/arena",
                            "tessera/wire", "tessera/descriptor") + RUNTIME_SCHEMAS),
    ("tessera/text", ("keel", "util", "tessera/flags", "tessera/io", "tessera/arena",
                      "tessera/wire", "tessera/descriptor", "tessera/reflection") +
     RUNTIME_SCHEMAS),
    ("tools/tessera_compiler", ("keel", "tessera")),
    ("protos", ("keel", "util", "tessera")),
    # The public C headers: the exports' contracts, nothing of the tree (the
    # event-code header is written from the schemas at build time).
    ("include", ()),
    ("dist_proc", ("keel", "util", "tessera", "protos")),
    # HTTP networking and URLs, and the upload client over them.
    ("url", ("platform", "keel")),
    ("yarl/base", ("platform", "keel")),
    ("yarl/net", ("platform", "keel", "yarl/base", "url")),
    ("tools/urlcanon", ("keel", "url")),
    ("drelmlog", ("platform", "keel", "util", "tessera", "protos", "url", "yarl")),
    # The event recorder; its upload transport is the upload client's.
    ("metricsrecorder", ("platform", "keel", "util", "tessera", "protos", "dist_proc",
                         "drelmlog")),
    ("logging", ("platform", "keel", "util", "tessera", "protos", "dist_proc", "metricsrecorder",
                 "drelmlog", "include/dravolk")),
    # The crash reporter: the base library, never the message runtime.
    ("minibase", ("platform",)),
    ("crashkit", ("platform", "keel", "minibase")),
    # The crash report format and its reader, below both the handler that
    # writes reports and the tools that read them: plain data over bytes,
    # with the client's thread context.
    ("crashkit/minidump", ("crashkit/client",)),
    # The handler program, which ships beside the library.
    ("crashkit/handler", ("platform", "keel", "minibase", "crashkit/client", "crashkit/util",
                          "crashkit/minidump", "include/sentrel")),
    ("crash_report", ("platform", "keel", "minibase", "crashkit/client", "crashkit/util",
                      "include/sentrel")),
    # The crash report printer, a build tool.
    ("tools/crashview", ("platform", "keel", "minibase", "crashkit/client", "crashkit/minidump")),
    # Test support, the test peers, the demo hosts, benchmarks and fuzzers:
    # above it all.
    ("tools/collector", ("platform", "keel", "util", "tessera", "protos", "crashkit/minidump",
                         "tools/crashview")),
    ("testing", ("platform", "keel", "base", "util", "tessera", "protos", "metricsrecorder",
                 "include", "tools/collector")),
    ("demo", ("include",)),
    # The Windows build's stand-in for Google Benchmark.
    ("bench/minibench", ()),
    ("bench", ("platform", "keel", "base", "util", "tessera", "protos", "dist_proc", "url",
               "yarl", "drelmlog", "tools/collector", "metricsrecorder", "logging", "minibase",
               "crashkit", "include", "testing")),
    ("fuzz", ("platform", "keel", "util", "tessera", "protos", "dist_proc", "url", "drelmlog",
              "metricsrecorder", "minibase", "crashkit", "tools/crashview", "testing")),
]

# What test code of every row may include besides its row.
TEST_SUPPORT = ("testing",)
# What the test code of a row may include besides that: the peers and
# fixtures its tests run against.
TEST_REACH = {
    "include": ("keel", "tessera", "protos"),  # the event codes against their schemas
    "keel/hash": ("keel/strings",),
    "keel/log": ("keel/flags",),  # the verbosity flags drive the configuration under test
    "keel/cord": ("util",),  # UTF-8 checks of cord contents
    # Generated messages to print and parse, the legacy registry's flags of
    # the same switches, and threads with a stack of a given size.
    "tessera/text": ("protos", "base", "platform"),
    # Generated messages to reflect over, and messages written as text.
    "tessera/reflection": ("protos", "tessera/text"),
    "tessera/flags": ("base",),  # the legacy registry's flags of the same switches
    "util": ("keel/flags",),
    "platform": ("tools/collector",),  # the HTTP layer's loopback peer
    "yarl/net": ("tools/collector",),
    "drelmlog": ("tools/collector",),
    "metricsrecorder": ("logging",),
    "tools/collector": ("metricsrecorder", "logging", "include/dravolk"),
    # The handler program the client starts, and the reader of its reports.
    "crashkit": ("crashkit/minidump", "crashkit/handler", "tools/crashview"),
    # The report's text and JSON, and the crash-upload route's server.
    "crashkit/handler": ("tools/crashview", "tools/collector"),
    "crash_report": ("crashkit/minidump", "crashkit/handler", "tools/crashview"),
}

# The includes that run up the rows, each with its reason: (the including
# file, the files or folders it may include above its row, why). Every one
# must still be in use.
UPWARD_INCLUDES = [
    ("tessera/descriptor/descriptor_option_interpreter.cc",
     ("tessera/reflection/dynamic_message.h", "tessera/text/text_format.h"),
     "the builder parses aggregate option values with the text parser, into dynamic messages "
     "of the options' types"),
    ("tessera/descriptor/descriptor_options_text.cc",
     ("tessera/reflection/dynamic_message.h", "tessera/reflection/message.h",
      "tessera/reflection/reflection.h", "tessera/text/text_format.h"),
     "descriptors' schema text prints option values through reflection and the text printer"),
]
# Static libraries that need each other at link time, each cycle with its
# reason. A library that a CMakeLists.txt links more than once round its
# cycle (LINK_INTERFACE_MULTIPLICITY) must be in one of them.
LINK_CYCLES = [
    (("tessera_descriptor", "tessera_reflection", "tessera_text_format",
      "tessera_generated_message_reflection", "tessera_descriptor_proto"),
     "the pool reads schema files as the descriptor schema's generated classes, which take "
     "their descriptors and reflection from the generated pool; reflection and the text format "
     "read descriptors, and the builder interprets and prints options through both (the "
     "includes of UPWARD_INCLUDES)"),
    (("tessera_message_set", "tessera_message_set_proto"),
     "MessageSet is a hand-written class of a generated schema file: the file's record names the "
     "class's default instance, and the class takes its descriptor from the record"),
]

# Libraries from outside the tree: the include prefixes that name each, and
# the rows whose code may include it (test code of every row may include
# the test framework).
WINDOWS_API = ("windows.h", "winsock2.h", "ws2tcpip.h", "wininet.h", "wincrypt.h", "bcrypt.h",
               "unknwn.h", "objbase.h", "combaseapi.h", "shlobj.h", "shellapi.h", "sddl.h",
               "aclapi.h", "psapi.h", "tlhelp32.h", "knownfolders.h", "dxgi.h", "dbghelp.h",
               "werapi.h", "winternl.h", "winerror.h", "io.h", "direct.h")
LIBRARIES = [
    ("GoogleTest", ("gtest/", "gmock/"), ()),
    ("Google Benchmark", ("benchmark/",), ("bench",)),
    ("libcurl", ("curl/",), ("platform/http", "bench")),
    ("OpenSSL", ("openssl/",), ("platform/http", "tools/collector", "crashkit/handler")),
    ("ICU", ("unicode/",), ("url",)),
    ("zlib", ("zlib.h",), ("tools/collector", "platform/http")),
    ("libdw", ("elfutils/", "dwarf.h"), ("platform", "crashkit/handler")),
    ("fmt", ("fmt/",), ("bench",)),
    ("xxHash", ("xxhash.h",), ("bench",)),
    ("the installed public headers", ("dravolk/", "sentrel/"), ("include", "testing", "demo")),
    ("the Windows API", WINDOWS_API, ("platform", "testing", "bench")),
]
# Files named for a system (foo_linux.cc, foo_win.cc; the build picks them)
# may include that system's interfaces wherever they are, and only they and
# platform/ include platform/'s own system headers.
SYSTEM_FILE = {"the Windows API": re.compile(r"_win\.(cc|h)$")}
PLATFORM_SYSTEM_HEADER = re.compile(r"^platform/(.*/)?(win_api\.h|\w+_win\.h|\w+_linux\.h)$")
SYSTEM_OF_FILE = re.compile(r"_(win|linux)\.(cc|h)$")
TEST_FRAMEWORK = "GoogleTest"

SOURCE_SUFFIXES = (".h", ".cc", ".c", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
OS_CONDITIONAL = re.compile(
    r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*\b(?:_WIN32|_WIN64|__linux__|__linux|__APPLE__|"
    r"__MACH__|__unix__|__unix|__ANDROID__|__FreeBSD__|__CYGWIN__|__MINGW32__|__MINGW64__|"
    r"_MSC_VER|__GLIBC__)\b")
TEST_NAME = re.compile(r"(^|_)tests?(_|\.)|_for_testing")
TEST_FOLDERS = ("testing", "tests", "bench", "fuzz", "tools/collector")
# Folders of the tree that hold no code of the build: the build trees, the
# install consumer (an outside project), the schema compiler's golden files.
SKIPPED = ("build", "testing/consumer", "tools/tessera_compiler/tests/data")


def covers(prefix, path):
    return path == prefix or path.startswith(prefix + "/")


def row_of(path, rows):
    """The most specific row whose folder holds path, or None."""
    best = None
    for folder in rows:
        if covers(folder, path) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def is_test(path):
    parts = path.split("/")
    return any(covers(f, path) for f in TEST_FOLDERS) or \
        any(p in ("testing", "tests") for p in parts[1:-1]) or bool(TEST_NAME.search(parts[-1]))


def library_of(target):
    for name, prefixes, _ in LIBRARIES:
        if target.startswith(prefixes):
            return name
    return None


def tree_files(source_dir, wanted):
    """(path, path from the tree's root) of the files of the tree whose name is wanted."""
    for root, dirs, files in os.walk(source_dir):
        relative_root = os.path.relpath(root, source_dir).replace(os.sep, "/")
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and
                         not any(covers(s, f"{relative_root}/{d}".lstrip("./")) for s in SKIPPED))
        for name in sorted(files):
            if wanted(name):
                yield os.path.join(root, name), f"{relative_root}/{name}".removeprefix("./")


def source_files(source_dir):
    return tree_files(source_dir, lambda name: name.endswith(SOURCE_SUFFIXES))


def table_problems(source_dir):
    """Rows that list rows above them, and folders the CMake map adds too early."""
    rows = [folder for folder, _ in LAYERS]
    position = {folder: i for i, folder in enumerate(rows)}
    for i, (folder, allowed) in enumerate(LAYERS):
        for prefix in allowed:
            covered = [r for r in rows if covers(prefix, r)]
            if not covered and row_of(prefix, rows) is None:
                yield f"LAYERS: {folder} lists {prefix}, which no row holds"
            for r in covered:
                if position[r] >= i:
                    yield f"LAYERS: {folder} lists {r}, which does not come before it"
    cmake = os.path.join(source_dir, "CMakeLists.txt")
    added = []
    with open(cmake, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = re.match(r"\s*add_subdirectory\(\s*([^\s)]+)", line)
            if m and row_of(m.group(1), rows) is not None:
                added.append((number, m.group(1), row_of(m.group(1), rows)))
    for number, folder, row in added:
        for prefix in dict(LAYERS)[row]:
            for later_number, later, later_row in added:
                if later_number > number and covers(prefix, later_row):
                    yield (f"CMakeLists.txt:{number}: adds {folder} before {later} "
                           f"(line {later_number}), which {row} includes")


def link_cycle_problems(source_dir):
    """Libraries linked round a cycle that LINK_CYCLES does not name, and names it lacks."""
    in_cycle = {lib for libs, _ in LINK_CYCLES for lib in libs}
    declared = set()
    for path, relative in tree_files(source_dir, lambda name: name == "CMakeLists.txt" or
                                     name.endswith(".cmake")):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        declared.update(re.findall(r"\b(?:mv_library|tessera_proto_library)\(\s*(\w+)", text))
        for m in re.finditer(r"set_property\(\s*TARGET\s+(\w+)\s+PROPERTY\s+"
                             r"LINK_INTERFACE_MULTIPLICITY", text):
            if m.group(1) not in in_cycle:
                number = text.count("\n", 0, m.start()) + 1
                yield (f"{relative}:{number}: {m.group(1)} is linked round a cycle that "
                       f"LINK_CYCLES does not name")
    for lib in sorted(in_cycle - declared):
        yield f"LINK_CYCLES: no CMakeLists.txt declares {lib}"


def file_problems(source_dir, graph=None):
    rows = [folder for folder, _ in LAYERS]
    allowed_by_row = dict(LAYERS)
    libraries = {name: users for name, _, users in LIBRARIES}
    top_folders = {name for name in os.listdir(source_dir)
                   if os.path.isdir(os.path.join(source_dir, name))}
    used_upward = set()
    for path, relative in source_files(source_dir):
        row = row_of(relative, rows)
        if row is None:
            yield f"{relative}: no row of LAYERS holds this folder; add one"
            continue
        test = is_test(relative)
        allowed = (row,) + allowed_by_row[row]
        if test:
            allowed += TEST_SUPPORT + TEST_REACH.get(row, ())
        header = relative.endswith(".h")
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if not test and not covers("platform", relative) and OS_CONDITIONAL.match(line):
                    yield (f"{relative}:{number}: tests the operating system outside platform/: "
                           f"{line.strip()}")
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, target = m.groups()
                shown = f"{kind}{target}{'>' if kind == '<' else kind}"
                library = library_of(target)
                if library is not None:
                    users = libraries[library]
                    system_file = SYSTEM_FILE.get(library)
                    ok = any(covers(u, relative) for u in users) or \
                        (test and library == TEST_FRAMEWORK) or \
                        (system_file is not None and system_file.search(relative) is not None)
                    if ok and header and covers("platform", relative) and \
                            library != "the Windows API":
                        yield f"{relative}:{number}: a platform/ header includes {library}: {shown}"
                    elif not ok:
                        yield f"{relative}:{number}: {row} may not include {library}: {shown}"
                    continue
                first = target.split("/", 1)[0]
                if "/" not in target or first not in top_folders:
                    continue  # the standard library, the system, or a file beside this one
                target_row = row_of(target, rows)
                if graph is not None and target_row not in (None, row):
                    graph[(row, target_row)].add("test" if test else "production")
                system_header = PLATFORM_SYSTEM_HEADER.match(target)
                if system_header and not test and not covers("platform", relative):
                    own = SYSTEM_OF_FILE.search(relative)
                    wanted = "linux" if target.endswith("_linux.h") else "win"
                    if own is None or own.group(1) != wanted:
                        yield (f"{relative}:{number}: only platform/ and files named for the "
                               f"system include platform/'s system headers: {shown}")
                        continue
                if not any(covers(a, target) for a in allowed):
                    upward = [(f, a) for f, targets, _ in UPWARD_INCLUDES if f == relative
                              for a in targets if covers(a, target)]
                    if upward:
                        used_upward.update(upward)
                        continue
                    what = "test code of " + row if test else row
                    yield f"{relative}:{number}: {what} may not include {target_row}: {shown}"
                elif not test and is_test(target):
                    yield f"{relative}:{number}: production code includes test code: {shown}"
    for f, targets, _ in UPWARD_INCLUDES:
        for a in targets:
            if (f, a) not in used_upward:
                yield f"UPWARD_INCLUDES: {f} no longer includes {a}; strike it"


def main(argv):
    show_graph = len(argv) == 3 and argv[1] == "--graph"
    if len(argv) != 2 and not show_graph:
        print(__doc__.strip().splitlines()[-2].split("Usage: ")[-1], file=sys.stderr)
        return 2
    source_dir = argv[-1]
    graph = collections.defaultdict(set)
    found = list(table_problems(source_dir)) + list(link_cycle_problems(source_dir)) + \
        list(file_problems(source_dir, graph))
    if show_graph:
        for (row, target), kinds in sorted(graph.items()):
            print(f"{row} -> {target}" + ("" if "production" in kinds else "  (tests only)"))
        return 0
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) or line(s) break the layering of scripts/check_layering.py")
        return 1
    files = sum(1 for _ in source_files(source_dir))
    print(f"{files} files keep the layering of {len(LAYERS)} rows")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
