// collector::HttpsServer: the HTTP/1.1 server under the loopback log
// collector, over TLS (OpenSSL) or plain TCP. It accepts connections on one
// thread and serves each on a thread of its own, request after request
// while the client keeps the connection alive. Every request goes to one
// handler, which decides the reply; besides ordinary replies a handler can
// script the faults a client must survive: a reply held back, a stall,
// a connection closed without a reply or in the middle of the body, raw
// bytes.
//
//   collector::HttpsServer::Options options;
//   options.certificate_file = files.certificate_file;   // tls = true
//   options.key_file = files.key_file;
//   std::string error;
//   auto server = collector::HttpsServer::Start(options, handler, &error);
//   ... "https://127.0.0.1:" + std::to_string(server->port()) + "/log"
//
// Thread-safety: the handler runs on the connection threads, several at once
// when several clients are connected; it must be thread-safe. Stop and the
// accessors may be called on any thread except a handler's.
#ifndef TOOLS_COLLECTOR_HTTPS_SERVER_H_
#define TOOLS_COLLECTOR_HTTPS_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace collector {

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string version;  // "HTTP/1.1"
  // Header lines in the order received: the name as sent, the value without
  // the blanks around it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Which connection of this server carried the request (1, 2, ... in
  // accept order), and the request's place on it (1 for the first).
  int connection_number = 0;
  int request_on_connection = 0;

  // The value of the first header named `name` (case-insensitive), or null.
  const std::string* Header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  // Header lines after the status line; Content-Length is added unless
  // `send_content_length` is false or the list already has one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool send_content_length = true;
  // Faults. When `raw` is not empty it is sent instead of the reply above
  // (the connection is then closed). `close_without_reply` closes the
  // connection at once. With `body_bytes_before_close` set, the headers (with
  // the full Content-Length) and only that many body bytes go out, then the
  // connection is closed. With `stall_after_headers` the headers and the
  // first `body_bytes_before_close` bytes (all of them when unset) go out
  // and the connection then stays silent until the client closes it or the
  // server stops.
  std::string raw;
  bool close_without_reply = false;
  size_t body_bytes_before_close = static_cast<size_t>(-1);
  bool stall_after_headers = false;
  // Close the connection after this reply (also sent as "Connection: close").
  bool close_after = false;
  // When set, the body is not `body` but what this writes after the head
  // (no Content-Length is added; give one in `headers` when the reply is to
  // have one): it gets a writer that sends bytes and returns false once the
  // client is gone or the server stops. The connection is closed after it.
  // For bodies too large or too slow to hold in memory
  // (tools/collector/misbehaving_replies.h).
  std::function<void(const std::function<bool(std::string_view)>& write)> write_body;
  // Close the connection after this reply without saying so, as a server
  // does that drops an idle keep-alive connection.
  bool close_silently_after = false;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  struct Options {
    bool tls = true;
    // PEM files of the server's certificate chain and its key (tls only).
    std::string certificate_file;
    std::string key_file;
    // Loopback only; port 0 picks a free one.
    uint16_t port = 0;
    // A request head larger than this is answered 431 and the connection
    // closed; a body larger than max_body_bytes 413.
    size_t max_head_bytes = 64 * 1024;
    size_t max_body_bytes = 256 * 1024 * 1024;
  };

  // A running server, or null with `error` set (bad files, port in use).
  static std::unique_ptr<HttpsServer> Start(const Options& options, Handler handler,
                                            std::string* error);
  // Stops the server.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Closes the listener and every connection, wakes handlers waiting in
  // SleepUnlessStopped and joins every thread. Idempotent.
  void Stop();

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections_accepted() const { return connections_accepted_.load(); }
  // Requests whose handler is running now, and the most at any one time.
  int requests_in_handler() const { return in_handler_.load(); }
  int peak_requests_in_handler() const { return peak_in_handler_.load(); }

  // For handlers that hold or stall: waits `millis` (forever when negative)
  // or until Stop; returns false when stopped.
  bool SleepUnlessStopped(int64_t millis);
  bool stopping() const { return stopping_.load(); }

 private:
  struct Connection;
  HttpsServer() = default;

  void AcceptLoop();
  // Serves one connection; false when it ends abruptly (no TLS close).
  bool Serve(Connection* connection);

  Options options_;
  Handler handler_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  void* tls_context_ = nullptr;  // SSL_CTX
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_accepted_{0};
  std::atomic<int> in_handler_{0};
  std::atomic<int> peak_in_handler_{0};
};

}  // namespace collector

#endif  // TOOLS_COLLECTOR_HTTPS_SERVER_H_
