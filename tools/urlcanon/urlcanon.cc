// urlcanon: canonicalises one URL per line of standard input, for checking by
// hand and from scripts. Each output line holds, tab-separated: the canonical
// spec, "valid" or "invalid", the scheme, user name, password, host, port,
// path, query and ref, and the effective port. Canonical text never holds a
// tab or a line break, so the fields split cleanly. With --spans each
// component is printed as "begin,length" into the spec instead (length -1:
// absent). A trailing carriage return of an input line is dropped.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "url/url_component.h"
#include "url/url_record.h"

namespace {

constexpr char kUsage[] =
    "usage: urlcanon [--spans] [--header]\n"
    "Reads one URL per line on standard input and prints per line, tab-separated:\n"
    "spec, valid|invalid, scheme, username, password, host, port, path, query, ref,\n"
    "effective port.\n"
    "  --spans   print components as begin,length into the spec (length -1: absent)\n"
    "  --header  print a first line naming the fields\n";

std::string Field(const url::UrlRecord& record, url::ComponentSpan span, bool spans) {
  if (spans) return std::to_string(span.begin) + "," + std::to_string(span.length);
  return record.ComponentText(span);
}

}  // namespace

int main(int argc, char** argv) {
  bool spans = false;
  bool header = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--spans") == 0) {
      spans = true;
    } else if (std::strcmp(argv[i], "--header") == 0) {
      header = true;
    } else {
      std::fputs(kUsage, std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }

  std::ios::sync_with_stdio(false);
  if (header) {
    std::cout << "spec\tvalidity\tscheme\tusername\tpassword\thost\tport\tpath\tquery\tref\t"
                 "effective_port\n";
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const url::UrlRecord record(line);
    const url::ComponentSet& set = record.components();
    std::cout << record.spec() << '\t' << (record.valid() ? "valid" : "invalid");
    for (url::ComponentSpan span : {set.scheme, set.username, set.password, set.host, set.port,
                                    set.path, set.query, set.ref}) {
      std::cout << '\t' << Field(record, span, spans);
    }
    std::cout << '\t' << record.EffectivePort() << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
