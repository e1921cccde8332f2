// The portable half of the processes layer: what needs no system call.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace platform::process {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v'; }

}  // namespace

// Blanks separate arguments only outside quotes. A line that is empty or all blanks gives no
// arguments.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::u16string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      // Backslashes are special only in a run that ends at a quote. An even run is halved and
      // leaves the quote to open or close quoting; an odd run is halved, rounding down, and makes
      // the quote literal. Three backslashes and a quote thus give one backslash and a quote.
      if (line[i] == u'\\') {
        size_t run = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++run;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          argument.append(run / 2, u'\\');
          if (run % 2 == 1) {
            argument.push_back(u'"');
            ++i;
          }
        } else {
          argument.append(run, u'\\');
        }
      } else if (line[i] == u'"') {
        quoted = !quoted;
        ++i;
      } else {
        argument.push_back(line[i++]);
      }
    }
    // Added even when empty, so a bare pair of quotes yields an empty argument.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace platform::process
