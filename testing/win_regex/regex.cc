#include "regex.h"

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

namespace {

// POSIX extended syntax in the ECMAScript dialect, which also takes the
// escapes glibc allows (\], \}), with "." matching newlines as in POSIX.
std::string ToEcmaScript(const char* pattern) {
  std::string out;
  bool in_bracket = false;
  for (const char* p = pattern; *p != '\0'; ++p) {
    const char c = *p;
    if (in_bracket) {
      if (c == ']') {
        in_bracket = false;
        out += c;
      } else if (c == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
        // A class name such as [:alpha:], copied whole.
        const char* end = std::strstr(p + 2, ":]");
        if (end == nullptr) end = std::strstr(p + 2, "=]");
        if (end == nullptr) end = std::strstr(p + 2, ".]");
        if (end == nullptr) {
          out += "\\[";
          continue;
        }
        out.append(p, end + 2);
        p = end + 1;
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out += c;
      }
      continue;
    }
    if (c == '\\' && p[1] != '\0') {
      out += c;
      out += *++p;
    } else if (c == '.') {
      out += "[\\s\\S]";
    } else if (c == '[') {
      in_bracket = true;
      out += c;
      if (p[1] == '^') out += *++p;
      // A leading ] is a member.
      if (p[1] == ']') {
        out += "\\]";
        ++p;
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int regcomp(regex_t* preg, const char* pattern, int cflags) {
  // The breadth-first matcher: polynomial time, where backtracking takes
  // exponential time over patterns like "(.|\n)*" and long death messages.
  std::regex::flag_type flags = std::regex::ECMAScript | std::regex_constants::__polynomial;
  if ((cflags & REG_ICASE) != 0) flags |= std::regex::icase;
  if ((cflags & REG_NOSUB) != 0) flags |= std::regex::nosubs;
  preg->impl = nullptr;
  preg->re_nsub = 0;
  try {
    auto* re = new std::regex(
        (cflags & REG_EXTENDED) != 0 ? ToEcmaScript(pattern) : std::string(pattern), flags);
    preg->re_nsub = re->mark_count();
    preg->impl = re;
    return 0;
  } catch (const std::regex_error&) {
    return REG_BADPAT;
  } catch (const std::bad_alloc&) {
    return REG_ESPACE;
  }
}

extern "C" int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[],
                       int /*eflags*/) {
  const auto* re = static_cast<const std::regex*>(preg->impl);
  if (re == nullptr) return REG_BADPAT;
  std::cmatch m;
  try {
    if (!std::regex_search(string, m, *re)) return REG_NOMATCH;
  } catch (const std::regex_error&) {
    // Too complex for the matcher (its stack): no match, as a test sees it.
    return REG_NOMATCH;
  }
  for (size_t i = 0; i < nmatch; ++i) {
    if (i < m.size() && m[i].matched) {
      pmatch[i].rm_so = m.position(i);
      pmatch[i].rm_eo = m.position(i) + m.length(i);
    } else {
      pmatch[i].rm_so = pmatch[i].rm_eo = -1;
    }
  }
  return 0;
}

extern "C" size_t regerror(int errcode, const regex_t* /*preg*/, char* errbuf, size_t errbuf_size) {
  const char* text = errcode == REG_NOMATCH  ? "no match"
                     : errcode == REG_ESPACE ? "out of memory"
                                             : "invalid regular expression";
  if (errbuf_size > 0) std::snprintf(errbuf, errbuf_size, "%s", text);
  return std::strlen(text) + 1;
}

extern "C" void regfree(regex_t* preg) {
  delete static_cast<std::regex*>(preg->impl);
  preg->impl = nullptr;
}
