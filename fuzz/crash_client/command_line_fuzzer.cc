// Fuzz entry point for what the crash handler program reads from its command
// line: the initial client data text, and arguments quoted by the client and
// split again by the launch layer. Each input is tried as both; a text that
// parses must print back to itself, and every argument must survive quoting
// and splitting unchanged. Built as a fuzzer with clang's -fsanitize=fuzzer,
// and otherwise as a replayer of the corpus files named on its command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crashkit/client/start_handler.h"
#include "platform/process/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = crashkit::InitialClientData::FromString(text)) {
    const auto again = crashkit::InitialClientData::FromString(parsed->ToString());
    if (!again || again->ToString() != parsed->ToString()) abort();
  }

  std::u16string argument;
  for (size_t i = 0; i + 1 < size; i += 2)
    argument.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  std::u16string line = u"program";
  crashkit::AppendQuotedArgument(argument, &line);
  const std::vector<std::u16string> pieces = platform::process::SplitCommandLine(line);
  if (pieces.size() != 2 || pieces[0] != u"program" || pieces[1] != argument) abort();
  return 0;
}
