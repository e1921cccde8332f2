// Replies of a log collector that misbehaves, as a hostile or broken server
// does, for the tests that a client must survive it (and for the collector
// program's --misbehave modes):
//
//   EndlessBodyReply      200, a body that never ends: without a length, or
//                         in chunks
//   LargeBodyReply        200, a body of a given size, made as it is sent
//   DripReply             200, one body byte at a time with a pause between
//   EchoHeadersReply      a status with every request header sent back
//   RefuseBodiesAbove     a collector script: 413 for larger request bodies
//
// None of them holds its body in memory. Bodies end when the client goes
// away or the server stops.
#ifndef TOOLS_COLLECTOR_MISBEHAVING_REPLIES_H_
#define TOOLS_COLLECTOR_MISBEHAVING_REPLIES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/collector/collector.h"
#include "tools/collector/https_server.h"

namespace collector {

HttpReply EndlessBodyReply(bool chunked = false);
// With a Content-Length of `bytes`.
HttpReply LargeBodyReply(uint64_t bytes);
// A body announced as `announced_bytes` long that comes one byte every
// `interval_millis` (the pauses end early when `server` stops).
HttpReply DripReply(HttpsServer* server, int64_t interval_millis, uint64_t announced_bytes);
// `status` (200 to 206 bring the headers to a client) with each request
// header as a reply header of the same name and value.
HttpReply EchoHeadersReply(const HttpRequest& request, int status);
// 413 for a request body over `max_body_bytes`; the default reply otherwise.
LogCollector::Script RefuseBodiesAbove(size_t max_body_bytes);

// The reply of a --misbehave mode: "endless", "endless-chunked", "large:BYTES",
// "drip:MILLIS", "echo:STATUS" or "refuse-above:BYTES". False for another
// text. Sets `script` for the collector.
bool MisbehavingScript(const std::string& mode, LogCollector* collector,
                       LogCollector::Script* script);

}  // namespace collector

#endif  // TOOLS_COLLECTOR_MISBEHAVING_REPLIES_H_
