/*
 * Builds replies whose bodies are produced piece by piece through a `write_body` callback, and the
 * scripts that choose such a reply for a received request. The callbacks capture their settings by
 * value, so a reply stays usable after its maker has returned, and they end as soon as `write`
 * returns false. MisbehavingScript ties it together: it splits a mode text at the first colon,
 * checks the number and stores a closure that builds a new reply for each request.
 */
#include "tools/collector/misbehaving_replies.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace collector {
namespace {

constexpr size_t kChunk = 64 * 1024;

// A decimal number in [low, high] that is the whole of `text`.
bool ParseNumber(std::string_view text, long long low, long long high, long long* value) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(copy.c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so `*end` catches "12x". An overflow shows
  // only in errno, which is why it is cleared first, and empty text would otherwise pass as 0.
  if (copy.empty() || errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace

HttpReply EndlessBodyReply(bool chunked) {
  HttpReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  if (chunked) reply.headers.emplace_back("Transfer-Encoding", "chunked");
  reply.write_body = [chunked](const std::function<bool(std::string_view)>& write) {
    std::string chunk(kChunk, 'e');
    if (chunked) {
      char size[16];
      // The size line is hexadecimal: 65536 gives "10000". With the data and the closing CRLF in
      // the same string, each write is one complete chunk, and the zero-length chunk that would
      // end the body is never sent.
      std::snprintf(size, sizeof(size), "%zx\r\n", kChunk);
      chunk = size + chunk + "\r\n";
    }
    while (write(chunk)) {
    }
  };
  return reply;
}

HttpReply LargeBodyReply(uint64_t bytes) {
  HttpReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"},
                   {"Content-Length", std::to_string(bytes)}};
  reply.write_body = [bytes](const std::function<bool(std::string_view)>& write) {
    const std::string chunk(kChunk, 'l');
    for (uint64_t left = bytes; left > 0;) {
      // For 150000 bytes the writes are 65536, 65536 and 18928; for 0 the loop does not run.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (!write(std::string_view(chunk).substr(0, n))) return;
      left -= n;
    }
  };
  return reply;
}

HttpReply DripReply(HttpsServer* server, int64_t interval_millis, uint64_t announced_bytes) {
  HttpReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"},
                   {"Content-Length", std::to_string(announced_bytes)}};
  reply.write_body = [server, interval_millis,
                      announced_bytes](const std::function<bool(std::string_view)>& write) {
    for (uint64_t sent = 0; sent < announced_bytes; ++sent) {
      if (!write("d")) return;
      if (!server->SleepUnlessStopped(interval_millis)) return;
    }
  };
  return reply;
}

HttpReply EchoHeadersReply(const HttpRequest& request, int status) {
  HttpReply reply;
  reply.status = status;
  for (const auto& header : request.headers) {
    std::string lower = header.first;
    // The lower-cased copy serves the comparison only, as header names ignore case; the header
    // goes back in its original spelling.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The framing stays the server's own.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") {
      continue;
    }
    reply.headers.push_back(header);
  }
  return reply;
}

LogCollector::Script RefuseBodiesAbove(size_t max_body_bytes) {
  return [max_body_bytes](const LogCollector::Received& received) -> std::optional<HttpReply> {
    // A body of exactly the limit still passes.
    if (received.http.body.size() <= max_body_bytes) return std::nullopt;
    HttpReply reply;
    reply.status = 413;
    return reply;
  };
}

bool MisbehavingScript(const std::string& mode, LogCollector* collector,
                       LogCollector::Script* script) {
  const size_t colon = mode.find(':');
  const std::string name = mode.substr(0, colon);
  // Without a colon the argument is empty, which ParseNumber refuses, so a bare "large" is no
  // valid mode.
  const std::string_view argument =
      colon == std::string::npos ? std::string_view() : std::string_view(mode).substr(colon + 1);
  long long number = 0;
  if ((name == "endless" || name == "endless-chunked") && colon == std::string::npos) {
    const bool chunked = name == "endless-chunked";
    *script = [chunked](const LogCollector::Received&) { return EndlessBodyReply(chunked); };
  } else if (name == "large" && ParseNumber(argument, 0, INT64_MAX, &number)) {
    *script = [number](const LogCollector::Received&) {
      return LargeBodyReply(static_cast<uint64_t>(number));
    };
  } else if (name == "drip" && ParseNumber(argument, 1, INT32_MAX, &number)) {
    // The closure keeps this raw pointer, so the script must not run after the collector's server
    // is gone.
    HttpsServer* server = collector->server();
    *script = [server, number](const LogCollector::Received&) {
      return DripReply(server, number, uint64_t{1} << 20);
    };
  } else if (name == "echo" && ParseNumber(argument, 100, 599, &number)) {
    *script = [number](const LogCollector::Received& received) {
      return EchoHeadersReply(received.http, static_cast<int>(number));
    };
  } else if (name == "refuse-above" && ParseNumber(argument, 0, INT64_MAX, &number)) {
    *script = RefuseBodiesAbove(static_cast<size_t>(number));
  } else {
    // No branch has assigned `script` by now, so the caller's value is unchanged.
    return false;
  }
  return true;
}

}  // namespace collector
