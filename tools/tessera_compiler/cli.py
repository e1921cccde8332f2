"""Command line of the schema compiler."""

import argparse
import os
import sys

from .errors import CompileError
from .resolver import Loader
from .describe import describe_file


def _write_if_changed(path, data):
    """Writes `data` unless the file already holds it, so builds stay incremental."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    try:
        with open(path, "rb") as fh:
            if fh.read() == data:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="tessera_compiler",
                                 description="Compiles schema files.")
    ap.add_argument("--proto_path", "-I", action="append", default=[],
                    help="a root under which imports are looked up")
    ap.add_argument("--cpp_out", help="folder for the generated C++ sources")
    ap.add_argument("--descriptor_out",
                    help="folder for the serialized descriptions (NAME.pb.bin)")
    ap.add_argument("files", nargs="+", help="schema files, relative to a root")
    args = ap.parse_args(argv)
    roots = args.proto_path or ["."]
    loader = Loader(roots)
    try:
        for name in args.files:
            f = loader.load(_relative(name, roots))
            if args.descriptor_out:
                _write_if_changed(os.path.join(args.descriptor_out,
                                               f.name[:-len(".proto")] + ".pb.bin"),
                                  describe_file(f))
            if args.cpp_out:
                from .cpp import generate
                for rel, text in generate(f, loader).items():
                    _write_if_changed(os.path.join(args.cpp_out, rel), text)
    except CompileError as e:
        sys.stderr.write(str(e) + "\n")
        return 1
    return 0


def _relative(name, roots):
    """Accepts a file given by its path on disk as well as by its name."""
    if os.path.isfile(name):
        full = os.path.abspath(name)
        for root in roots:
            r = os.path.abspath(root) + os.sep
            if full.startswith(r):
                return full[len(r):].replace(os.sep, "/")
    return name
