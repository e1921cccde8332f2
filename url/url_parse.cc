/*
 * Finds where each URL component lies by scanning for delimiter bytes, and records offsets only. A
 * whole-URL splitter clears the output set, narrows the text with TrimSpec, looks for a scheme,
 * and passes the rest to shared helpers for the authority and for the path, query and ref. The
 * filesystem form runs another splitter on the text after its own scheme, then shifts the
 * resulting spans back into the full text. Absent and present-but-empty spans are distinct
 * results.
 */
#include "url/url_parse.h"

#include "url/url_canon_util.h"
#include "url/url_scheme.h"

namespace url {
namespace {

// The cast matters where char is signed: without it bytes from 0x80 up would compare as negative,
// and UTF-8 text at either end would be trimmed.
bool IsTrimmable(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool IsAuthorityTerminator(char c) { return IsSlash(c) || c == '?' || c == '#'; }

int32_t CountSlashes(const char* text, int32_t begin, int32_t end) {
  int32_t count = 0;
  while (begin + count < end && IsSlash(text[begin + count])) ++count;
  return count;
}

// A span from begin to end, absent when empty.
ComponentSpan NonEmptyRange(int32_t begin, int32_t end) {
  return begin < end ? MakeRange(begin, end) : ComponentSpan();
}

// Leaves *scheme untouched on failure, so callers reset it themselves. The characters before the
// colon are not checked: "a/b:80" gives the scheme "a/b".
bool FindSchemeIn(const char* text, int32_t begin, int32_t end, ComponentSpan* scheme) {
  while (begin < end && IsTrimmable(text[begin])) ++begin;
  if (begin == end) return false;
  for (int32_t i = begin; i < end; ++i) {
    if (text[i] == ':') {
      *scheme = MakeRange(begin, i);
      return true;
    }
  }
  return false;
}

void SplitUserInfo(const char* text, ComponentSpan user_info, ComponentSpan* username,
                   ComponentSpan* password) {
  for (int32_t i = user_info.begin; i < user_info.end(); ++i) {
    if (text[i] == ':') {
      *username = MakeRange(user_info.begin, i);
      *password = MakeRange(i + 1, user_info.end());
      return;
    }
  }
  *username = user_info;
  password->reset();
}

void SplitServerInfo(const char* text, ComponentSpan server, ComponentSpan* host,
                     ComponentSpan* port) {
  if (server.length <= 0) {
    host->reset();
    port->reset();
    return;
  }
  // An opening bracket with no closing one moves the bracket end past every colon, so "[::1" is
  // all host. Without brackets, -1 lets a colon at any position count.
  int32_t bracket_end = text[server.begin] == '[' ? server.end() : -1;
  int32_t last_colon = -1;
  for (int32_t i = server.begin; i < server.end(); ++i) {
    if (text[i] == ']') bracket_end = i;
    if (text[i] == ':') last_colon = i;
  }
  // In "[::1]:8080" the bracket ends at 4 and the last colon is at 5, so a port follows; in
  // "[::1]" the last colon, at 2, belongs to the host.
  if (last_colon > bracket_end) {
    *host = NonEmptyRange(server.begin, last_colon);
    *port = MakeRange(last_colon + 1, server.end());
  } else {
    *host = server;
    port->reset();
  }
}

void SplitAuthority(const char* text, ComponentSpan authority, ComponentSet* parsed) {
  if (authority.length <= 0) {
    parsed->username.reset();
    parsed->password.reset();
    parsed->host.reset();
    parsed->port.reset();
    return;
  }
  int32_t at = -1;
  // Searching from the back keeps earlier "@" signs in the password: "u:p@q@srv" splits at 5,
  // giving the user info "u:p@q".
  for (int32_t i = authority.end() - 1; i >= authority.begin; --i) {
    if (text[i] == '@') {
      at = i;
      break;
    }
  }
  if (at >= 0) {
    SplitUserInfo(text, MakeRange(authority.begin, at), &parsed->username, &parsed->password);
    SplitServerInfo(text, MakeRange(at + 1, authority.end()), &parsed->host, &parsed->port);
  } else {
    parsed->username.reset();
    parsed->password.reset();
    SplitServerInfo(text, authority, &parsed->host, &parsed->port);
  }
}

// Shifts the present spans of a set (and of its inner set) by `offset`.
void ShiftSpans(ComponentSet* set, int32_t offset) {
  for (ComponentSpan* span : {&set->scheme, &set->username, &set->password, &set->host, &set->port,
                              &set->path, &set->query, &set->ref}) {
    if (span->is_present()) span->begin += offset;
  }
  if (set->inner) ShiftSpans(set->inner.get(), offset);
}

}  // namespace

void TrimSpec(const char* text, int32_t* begin, int32_t* end) {
  while (*begin < *end && IsTrimmable(text[*begin])) ++*begin;
  while (*end > *begin && IsTrimmable(text[*end - 1])) --*end;
}

bool FindScheme(const char* text, int32_t length, ComponentSpan* scheme) {
  return FindSchemeIn(text, 0, length, scheme);
}

bool StartsWithDriveLetter(const char* text, int32_t begin, int32_t end) {
  // The length test comes first so that no byte past end is read; begin may equal end, as it does
  // after a slash that closes the text.
  return end - begin >= 2 && IsAsciiAlpha(text[begin]) &&
         (text[begin + 1] == ':' || text[begin + 1] == '|');
}

void SplitPathQueryRef(const char* text, ComponentSpan span, ComponentSpan* path,
                       ComponentSpan* query, ComponentSpan* ref) {
  if (!span.is_present()) {
    path->reset();
    query->reset();
    ref->reset();
    return;
  }
  const int32_t end = span.end();
  int32_t question = -1;
  int32_t hash = -1;
  // The first "#" stops the scan, so a later "?" stays in the ref. For "/a?b#c?d", question is 2
  // and hash is 4, giving the path "/a", the query "b" and the ref "c?d".
  for (int32_t i = span.begin; i < end; ++i) {
    if (text[i] == '?' && question < 0) question = i;
    if (text[i] == '#') {
      hash = i;
      break;
    }
  }
  int32_t path_end = end;
  if (hash >= 0) {
    *ref = MakeRange(hash + 1, end);
    path_end = hash;
  } else {
    ref->reset();
  }
  if (question >= 0) {
    *query = MakeRange(question + 1, path_end);
    path_end = question;
  } else {
    query->reset();
  }
  *path = NonEmptyRange(span.begin, path_end);
}

void SplitAfterScheme(const char* text, int32_t end, int32_t after_scheme, ComponentSet* parsed) {
  int32_t authority_begin = after_scheme;
  while (authority_begin < end && IsSlash(text[authority_begin])) ++authority_begin;
  int32_t authority_end = authority_begin;
  while (authority_end < end && !IsAuthorityTerminator(text[authority_end])) ++authority_end;

  SplitAuthority(text, MakeRange(authority_begin, authority_end), parsed);
  if (authority_end == end) {
    parsed->path.reset();
    parsed->query.reset();
    parsed->ref.reset();
  } else {
    SplitPathQueryRef(text, MakeRange(authority_end, end), &parsed->path, &parsed->query,
                      &parsed->ref);
  }
}

void SplitStandardUrl(const char* text, int32_t length, ComponentSet* parsed) {
  parsed->Clear();
  int32_t begin = 0;
  int32_t end = length;
  TrimSpec(text, &begin, &end);
  int32_t after_scheme;
  if (FindSchemeIn(text, begin, end, &parsed->scheme)) {
    after_scheme = parsed->scheme.end() + 1;
  } else {
    parsed->scheme.reset();
    after_scheme = begin;
  }
  SplitAfterScheme(text, end, after_scheme, parsed);
}

void SplitFileUrl(const char* text, int32_t length, ComponentSet* parsed) {
  parsed->Clear();
  int32_t begin = 0;
  int32_t end = length;
  TrimSpec(text, &begin, &end);

  const int32_t leading_slashes = CountSlashes(text, begin, end);
  int32_t rest;
  // The drive test comes before the scheme search, which would take the "c" of "c:/x" for a
  // scheme.
  if (StartsWithDriveLetter(text, begin + leading_slashes, end)) {
    rest = begin + leading_slashes;
  } else if (leading_slashes >= 2) {
    rest = begin;
  } else if (leading_slashes == 0 && FindSchemeIn(text, begin, end, &parsed->scheme)) {
    rest = parsed->scheme.end() + 1;
  } else {
    parsed->scheme.reset();
    rest = begin;
  }
  if (rest >= end) return;

  const int32_t slashes = CountSlashes(text, rest, end);
  const int32_t after_slashes = rest + slashes;
  if (slashes == 3 || StartsWithDriveLetter(text, after_slashes, end)) {
    const int32_t path_begin = slashes > 0 ? after_slashes - 1 : rest;
    SplitPathQueryRef(text, MakeRange(path_begin, end), &parsed->path, &parsed->query,
                      &parsed->ref);
    return;
  }

  int32_t next_slash = after_slashes;
  while (next_slash < end && !IsSlash(text[next_slash])) ++next_slash;
  if (next_slash == end) {
    parsed->host = NonEmptyRange(after_slashes, end);
    return;
  }
  if (!StartsWithDriveLetter(text, next_slash + 1, end)) {
    parsed->host = NonEmptyRange(after_slashes, next_slash);
  }
  SplitPathQueryRef(text, MakeRange(next_slash, end), &parsed->path, &parsed->query, &parsed->ref);
}

void SplitFileSystemUrl(const char* text, int32_t length, ComponentSet* parsed) {
  parsed->Clear();
  int32_t begin = 0;
  int32_t end = length;
  TrimSpec(text, &begin, &end);
  if (begin == end) return;
  if (!FindSchemeIn(text, begin, end, &parsed->scheme)) {
    parsed->scheme.reset();
    return;
  }
  const int32_t inner_begin = parsed->scheme.end() + 1;
  if (inner_begin >= end) return;

  ComponentSpan inner_scheme;
  // At least one byte must follow the inner scheme's colon, so "filesystem:http:" keeps only its
  // outer scheme.
  if (!FindSchemeIn(text, inner_begin, end, &inner_scheme) || inner_scheme.end() + 1 >= end) {
    return;
  }

  const char* inner_text = text + inner_begin;
  const int32_t inner_length = end - inner_begin;
  auto inner = std::make_unique<ComponentSet>();
  if (SchemeIs(text, inner_scheme, "file")) {
    SplitFileUrl(inner_text, inner_length, inner.get());
  } else if (SchemeIs(text, inner_scheme, "filesystem")) {
    return;
  } else if (IsStandardScheme(text, inner_scheme)) {
    SplitStandardUrl(inner_text, inner_length, inner.get());
  } else {
    return;
  }
  // The inner spans count from inner_begin, which is 11 when "filesystem:" opens the text. They
  // must be shifted before the query and ref are copied to the outer set, or those two would point
  // to the wrong place.
  ShiftSpans(inner.get(), inner_begin);
  parsed->query = inner->query;
  parsed->ref = inner->ref;
  inner->query.reset();
  inner->ref.reset();
  // After the move inner is null, so the rest of the method works through this pointer, while
  // parsed->inner owns the set.
  ComponentSet* const attached = inner.get();
  parsed->inner = std::move(inner);

  if (!attached->scheme.is_present() || !attached->path.is_present() || attached->inner) return;
  const ComponentSpan inner_path = attached->path;
  if (!IsSlash(text[inner_path.begin])) return;
  // Starting one past the leading slash finds the second one: "/temporary/dir/f" splits into
  // "/temporary" for the inner set and "/dir/f" for the outer.
  for (int32_t i = inner_path.begin + 1; i < inner_path.end(); ++i) {
    if (IsSlash(text[i])) {
      attached->path = MakeRange(inner_path.begin, i);
      parsed->path = MakeRange(i, inner_path.end());
      return;
    }
  }
  // Without a second slash the outer path is present but empty, placed right behind the storage
  // type.
  parsed->path = ComponentSpan(inner_path.end(), 0);
}

void SplitMailtoUrl(const char* text, int32_t length, ComponentSet* parsed) {
  parsed->Clear();
  int32_t begin = 0;
  int32_t end = length;
  TrimSpec(text, &begin, &end);
  if (begin == end) return;

  int32_t path_begin;
  if (FindSchemeIn(text, begin, end, &parsed->scheme)) {
    path_begin = parsed->scheme.end() + 1;
  } else {
    parsed->scheme.reset();
    path_begin = begin;
  }
  if (path_begin >= end) return;

  int32_t path_end = end;
  for (int32_t i = path_begin; i < end; ++i) {
    if (text[i] == '?') {
      parsed->query = MakeRange(i + 1, end);
      path_end = i;
      break;
    }
  }
  parsed->path = NonEmptyRange(path_begin, path_end);
}

void SplitOpaqueUrl(const char* text, int32_t length, ComponentSet* parsed) {
  parsed->Clear();
  int32_t begin = 0;
  int32_t end = length;
  TrimSpec(text, &begin, &end);
  if (begin == end) return;

  int32_t rest;
  if (FindSchemeIn(text, begin, end, &parsed->scheme)) {
    rest = parsed->scheme.end() + 1;
  } else {
    parsed->scheme.reset();
    rest = begin;
  }
  if (rest >= end) return;
  SplitPathQueryRef(text, MakeRange(rest, end), &parsed->path, &parsed->query, &parsed->ref);
}

int32_t ReadPortNumber(const char* text, ComponentSpan port) {
  if (port.length <= 0) return kPortUnspecified;
  int32_t i = port.begin;
  const int32_t end = port.end();
  while (i < end && text[i] == '0') ++i;
  if (i == end) return 0;
  // This limit keeps value at 99999 or less, so the arithmetic below cannot overflow. It applies
  // after the leading zeros are skipped, so "0065535" passes.
  if (end - i > 5) return kPortInvalid;
  int32_t value = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return kPortInvalid;
    value = value * 10 + (text[i] - '0');
  }
  return value > 65535 ? kPortInvalid : value;
}

}  // namespace url
