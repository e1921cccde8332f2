"""Writes dravolk/event_codes.h: the event codes and log sources as C names.

C hosts of the recorder pass event codes and log sources as numbers; this
header gives them the schemas' names for those numbers. It is written from
the schema files at build time, through the compiler's own parser, so it
cannot drift from the catalogue compiled into the library.

    python3 -m tessera_compiler.event_codes_header -I protos --out FILE
"""

import argparse
import os
import sys
import textwrap

from .errors import CompileError
from .resolver import Loader

# (schema file, full enum name) of the two catalogues.
EVENT_CODES = ("drelm/orvik/morvane/logging/event_codes.proto",
               "morvane.logging.MorvaneEventCode")
LOG_SOURCES = ("wireless/vistrel/drelm/drelmlog/proto/log_source_enum.proto",
               "wireless_vistrel_drelm_drelmlog.LogSourceEnum.LogSource")

EVENT_PREFIX = "DRAVOLK_EVENT_"
LOG_SOURCE_PREFIX = "DRAVOLK_LOG_SOURCE_"
EVENT_LIST = "DRAVOLK_EVENT_CODE_LIST"
LOG_SOURCE_LIST = "DRAVOLK_LOG_SOURCE_LIST"

# The value options that say how an event is reported, by kind enumerator.
KINDS = [("histogram", "DRAVOLK_KIND_HISTOGRAM", 1,
          "a histogram metric: increment_histogram_metric"),
         ("metric", "DRAVOLK_KIND_METRIC", 2,
          "carries a metric value: add_instant_event_with_metric"),
         ("summarized", "DRAVOLK_KIND_SUMMARIZED", 3,
          "a summarized metric: increment_summarized_metric")]
PLAIN_KIND = "DRAVOLK_KIND_PLAIN"

WIDTH = 100


def _find_enum(loader, where):
    schema, full_name = where
    f = loader.load(schema)
    for e in f.enums_in_walk_order():
        if e.full_name == full_name:
            return f, e
    raise CompileError(schema, 1, 1, "No enum %s in this file." % full_name)


def _options(value, package):
    """{option short name: value} of the value's options declared in `package`."""
    out = {}
    opts = value.interpreted_options
    for field, v in (opts.entries if opts is not None else []):
        if field.is_extension and field.full_name == package + "." + field.name:
            out[field.name] = v
    return out


def _comment_text(data):
    """Option text for a C block comment: nothing in it may end or open one."""
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else str(data)
    text = " ".join(text.split())
    return text.replace("*/", "*\\/").replace("/*", "/\\*")


def _block_comment(text, indent):
    # "/* " or " * " before each line, " */" after the last.
    lines = textwrap.wrap(text, WIDTH - len(indent) - 6, break_long_words=False,
                          break_on_hyphens=False)
    if len(lines) == 1:
        return [indent + "/* " + lines[0] + " */"]
    out = [indent + "/* " + lines[0]]
    out += [indent + " * " + line for line in lines[1:]]
    out[-1] += " */"
    return out


def _event_rows(f, enum):
    rows = []  # (name, number, kind enumerator, comment or None)
    flags = {name: (kind, words) for name, kind, _, words in KINDS}
    for v in enum.values:
        opts = _options(v, f.package)
        set_flags = [name for name, _, _, _ in KINDS if opts.get(name)]
        if len(set_flags) > 1:
            raise CompileError(f.name, v.loc.line, v.loc.col,
                               "%s carries more than one of %s." %
                               (v.name, ", ".join(set_flags)))
        kind = flags[set_flags[0]][0] if set_flags else PLAIN_KIND
        parts = []
        if set_flags:
            parts.append("[" + set_flags[0] + "]")
        if "description" in opts and opts["description"]:
            parts.append(_comment_text(opts["description"]))
        rows.append((v.name, v.number, kind, " ".join(parts) or None))
    return rows


def _list_macro(name, entries):
    """#define NAME(X) with one X(...) per entry, one per line."""
    body = ["  X(%s)" % ", ".join(str(a) for a in entry) for entry in entries]
    return ["#define %s(X) \\" % name] + [line + " \\" for line in body[:-1]] + body[-1:]


def _check_unique(names, where):
    seen = set()
    for name in names:
        if name in seen:
            raise CompileError(where, 1, 1, "The C name %s would be declared twice." % name)
        seen.add(name)


def generate(loader, event_codes=EVENT_CODES, log_sources=LOG_SOURCES):
    """The header's text, from the two catalogues the loader reads."""
    events_file, events = _find_enum(loader, event_codes)
    sources_file, sources = _find_enum(loader, log_sources)
    rows = _event_rows(events_file, events)
    source_rows = [(v.name, v.number) for v in sources.values]

    kind_names = [PLAIN_KIND] + [kind for _, kind, _, _ in KINDS]
    _check_unique([EVENT_PREFIX + name for name, _, _, _ in rows] +
                  [LOG_SOURCE_PREFIX + name for name, _ in source_rows] +
                  kind_names + [EVENT_LIST, LOG_SOURCE_LIST], events_file.name)

    out = []
    out += [
        "/* The event codes and log sources of libdravolk.so as C names.",
        " *",
        " * Generated at build time from the schema files %s" % event_codes[0],
        " * (%s) and" % event_codes[1],
        " * %s" % log_sources[0],
        " * (%s); do not edit." % log_sources[1],
        " *",
        " * Each event code is an enumerator " + EVENT_PREFIX + "<name> = <number>, in the",
        " * catalogue's order, under its description; the kind in brackets says how",
        " * the event is reported. 1 to 7 are the recorder's own events. The exports",
        " * take codes as int64_t and accept any value, so a code that is not listed",
        " * is recorded like any other.",
        " *",
        " * " + EVENT_LIST + "(X) expands X(name, number, kind) once per code, and",
        " * " + LOG_SOURCE_LIST + "(X) X(name, number) once per log source (names",
        " * without their prefix), for tables such as a code-to-name lookup:",
        " *",
        " *   #define DRAVOLK_NAME_CASE(name, number, kind) case number: return #name;",
        " *   switch (code) { " + EVENT_LIST + "(DRAVOLK_NAME_CASE) }",
        " */",
        "#ifndef DRAVOLK_EVENT_CODES_H_",
        "#define DRAVOLK_EVENT_CODES_H_",
        "",
        "/* How an event is reported, from the catalogue's value options. */",
        "typedef enum dravolk_event_kind {",
        "  %s = 0, /* an instant or duration event, or a counter */" % PLAIN_KIND,
    ]
    for _, kind, number, words in KINDS:
        out.append("  %s = %d, /* %s */" % (kind, number, words))
    out += ["} dravolk_event_kind;", "", "typedef enum dravolk_event_code {"]
    for name, number, _, comment in rows:
        if comment:
            out += _block_comment(comment, "  ")
        out.append("  %s%s = %d," % (EVENT_PREFIX, name, number))
    out += ["} dravolk_event_code;", ""]
    out += _list_macro(EVENT_LIST, [(name, number, kind) for name, number, kind, _ in rows])
    out += ["",
            "/* The log sources; initialize_recorder and the LogSource registry value",
            " * accept MORVANE_RECORDER, MORVANE_RECORDER_TESTING and",
            " * MORVANE_RECORDER_AUTOMATION. */",
            "typedef enum dravolk_log_source {"]
    for name, number in source_rows:
        out.append("  %s%s = %d," % (LOG_SOURCE_PREFIX, name, number))
    out += ["} dravolk_log_source;", ""]
    out += _list_macro(LOG_SOURCE_LIST, source_rows)
    out += ["", "#endif /* DRAVOLK_EVENT_CODES_H_ */", ""]
    return "\n".join(out)


def _write_if_changed(path, text):
    """Leaves an unchanged header alone, so what includes it is not rebuilt."""
    data = text.encode("utf-8")
    try:
        with open(path, "rb") as fh:
            if fh.read() == data:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path + ".tmp", "wb") as fh:
        fh.write(data)
    os.replace(path + ".tmp", path)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="event_codes_header",
                                 description="Writes the C header of the event codes.")
    ap.add_argument("--proto_path", "-I", action="append", default=[],
                    help="a root under which schema files are looked up")
    ap.add_argument("--out", required=True, help="the header to write")
    args = ap.parse_args(argv)
    try:
        text = generate(Loader(args.proto_path or ["."]))
    except CompileError as e:
        sys.stderr.write(str(e) + "\n")
        return 1
    _write_if_changed(args.out, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
