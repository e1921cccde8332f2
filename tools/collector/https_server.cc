/*
 * Serves HTTP/1.1 on the loopback address with blocking sockets and one thread per connection.
 * Start binds the listener and launches AcceptLoop, which polls the listener together with a wake
 * pipe and hands each accepted Connection to a thread running Serve. Serve reads a request, calls
 * the handler and turns the HttpReply into bytes, faults included, until the connection is to end.
 * stopping_ is the flag that the loops watch, while mutex_ guards the connection list and pairs
 * with stopped_ for sleeping handlers. Stop ends the acceptor first and the connections after it,
 * so no connection can be added behind its back.
 */
#include "tools/collector/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace collector {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Supplies the phrase when a reply gives no reason of its own. An unlisted status gets the filler
// "Status", so the status line still has all its fields.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// The pointer leads into `headers` and is valid only while the request lives and that list is
// unchanged.
const std::string* HttpRequest::Header(std::string_view name) const {
  const std::string wanted = Lower(name);
  for (const auto& [header_name, value] : headers) {
    if (Lower(header_name) == wanted) return &value;
  }
  return nullptr;
}

// State of one client. It has no destructor that releases anything: whoever removes it from
// connections_ must join the thread, free `tls` and close `fd`, in that order, because the thread
// uses both. `done` tells the acceptor that the join will not wait for a client.
struct HttpsServer::Connection {
  int fd = -1;
  SSL* tls = nullptr;
  int number = 0;
  std::thread thread;
  std::atomic<bool> done{false};

  // Reads some bytes; 0 at the end or on failure.
  size_t Read(char* buffer, size_t size) {
    if (tls != nullptr) {
      const int n = SSL_read(tls, buffer, static_cast<int>(size));
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  // Loops because one call may take only part of the bytes. False means that the peer is gone or
  // the write failed, and some bytes may have been sent by then.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (tls != nullptr) {
        const int n = SSL_write(tls, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      } else {
        // MSG_NOSIGNAL makes a closed peer show up as an error instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    }
    return true;
  }
};

// Sets everything the acceptor reads before starting that thread as the last step. On an early
// return the half-built server is destroyed, and its destructor releases what was already stored
// in it.
std::unique_ptr<HttpsServer> HttpsServer::Start(const Options& options, Handler handler,
                                                std::string* error) {
  std::unique_ptr<HttpsServer> server(new HttpsServer());
  server->options_ = options;
  server->handler_ = std::move(handler);
  if (options.tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, options.certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      *error = "cannot load the certificate or key: " +
               std::string(ERR_error_string(ERR_get_error(), nullptr));
      // The context is not yet stored in the server, so the destructor would not free it.
      if (context != nullptr) SSL_CTX_free(context);
      return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    server->tls_context_ = context;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options.port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 128) != 0) {
    *error = std::string("cannot listen on the loopback port: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // With port 0 the system has chosen the port, so it is read back from the socket for port() to
  // report.
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  server->port_ = ntohs(address.sin_port);
  server->listen_fd_ = fd;
  if (::pipe2(server->wake_fds_, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  server->acceptor_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

// Stop must come first: the acceptor polls the wake pipe until it has been joined, and the
// connection threads use the TLS context.
HttpsServer::~HttpsServer() {
  Stop();
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void HttpsServer::Stop() {
  // Only the first caller does the shutdown. A later call, such as the destructor's after an
  // explicit Stop, returns early.
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable()) acceptor_.join();
    return;
  }
  {
    // stopping_ is set outside the lock, so the lock is taken before notifying. Otherwise the
    // notice could fall between a sleeper's check of the flag and its wait, and a sleeper without
    // a time limit would never wake.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.notify_all();
  }
  // The acceptor polls without a time limit, and this byte ends that wait. Nobody reads it, so the
  // pipe stays readable.
  if (wake_fds_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_fds_[1], &byte, 1);
  }
  // Joined without holding mutex_, because the acceptor may need it to finish its current round.
  // Afterwards nothing adds to connections_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
    // Shutting the socket down makes a blocked read or write return, so the thread can be joined.
    // The descriptor is closed only after the join, so its number cannot be reused while the
    // thread still uses it.
    for (auto& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
  }
  // The joins run without mutex_, since a handler waking in SleepUnlessStopped must take it again
  // before it can return.
  for (auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
    if (connection->tls != nullptr) SSL_free(connection->tls);
    ::close(connection->fd);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

// Returns true when the full time passed. The predicate absorbs spurious wake-ups and makes a call
// after Stop return false at once.
bool HttpsServer::SleepUnlessStopped(int64_t millis) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (millis < 0) {
    stopped_.wait(lock, [this] { return stopping_.load(); });
  } else {
    stopped_.wait_for(lock, std::chrono::milliseconds(millis), [this] { return stopping_.load(); });
  }
  return !stopping_.load();
}

void HttpsServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // After an interrupted poll both revents are still 0, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_.load() || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    // fetch_add returns the old count, so the first connection gets number 1.
    connection->number = connections_accepted_.fetch_add(1) + 1;
    Connection* raw = connection.get();
    // Held to the end of the round, so the thread member is assigned before anyone else who takes
    // the lock can look at the connection.
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop may have begun since the check after poll. The new descriptor is not in the list yet,
    // so it has to be closed here.
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    // Forget connections whose threads have ended.
    for (auto it = connections_.begin(); it != connections_.end();) {
      // A finished connection keeps its descriptor and TLS state until the next accept or Stop.
      // The join is brief, because setting `done` is the thread's last step.
      if ((*it)->done.load()) {
        (*it)->thread.join();
        if ((*it)->tls != nullptr) SSL_free((*it)->tls);
        ::close((*it)->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    connections_.push_back(std::move(connection));
    // `raw` stays valid when the vector grows, since the vector holds pointers and the Connection
    // itself does not move.
    raw->thread = std::thread([this, raw] {
      // A client that goes away must not end this process: writes to its
      // socket then fail with EPIPE on this thread instead.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const bool clean = Serve(raw);
      // Sends the TLS closing alert only after an orderly end. After an abrupt one the client sees
      // the stream cut off, which is how the scripted faults become visible to it.
      if (clean && raw->tls != nullptr) SSL_shutdown(raw->tls);
      ::shutdown(raw->fd, SHUT_RDWR);
      // Must come last: once it is set, the acceptor may join this thread and free the connection.
      raw->done.store(true);
    });
  }
}

// Handles requests one after another. True means that the connection ends in an orderly way, false
// that it is to be cut without a TLS close.
bool HttpsServer::Serve(Connection* connection) {
  if (tls_context_ != nullptr) {
    connection->tls = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    SSL_set_fd(connection->tls, connection->fd);
    if (SSL_accept(connection->tls) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  // Lives across requests: bytes read beyond one request are the start of the next, so a client
  // may send several without waiting for replies.
  std::string buffer;
  char chunk[16384];
  int request_number = 0;
  while (!stopping_.load()) {
    // The head: up to the blank line.
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > options_.max_head_bytes) {
        connection->Write("HTTP/1.1 431 " + std::string(ReasonPhrase(431)) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return true;
      }
      const size_t n = connection->Read(chunk, sizeof(chunk));
      // The client closed, typically between two requests, which is a normal end.
      if (n == 0) return true;
      buffer.append(chunk, n);
      // Not HTTP at all (a TLS handshake on the plain port, say): refuse it
      // at once instead of waiting for a head that never comes.
      if (buffer[0] < 'A' || buffer[0] > 'Z') {
        connection->Write(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
        return true;
      }
    }
    HttpRequest request;
    request.connection_number = connection->number;
    request.request_on_connection = ++request_number;
    // `head` and the views cut from it point into `buffer`. Whatever the request keeps is copied
    // into strings before the erase below makes them stale.
    std::string_view head(buffer.data(), head_end);
    const size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The target is what lies between the first and the last blank. In "POST /cr/report HTTP/1.1"
    // these are at 4 and 15, so the target is the 10 characters from 5. With a single blank both
    // searches give the same place, and the request is refused.
    const size_t first = request_line.find(' ');
    const size_t second = request_line.rfind(' ');
    if (first == std::string_view::npos || second == first) {
      connection->Write(
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return true;
    }
    request.method = std::string(request_line.substr(0, first));
    request.target = std::string(request_line.substr(first + 1, second - first - 1));
    request.version = std::string(request_line.substr(second + 1));
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      const size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(Trim(line.substr(colon + 1))));
    }
    buffer.erase(0, head_end + 4);
    // Transfer codings such as chunked are not decoded, so the end of the body could not be found.
    // The connection closes because the unread body would otherwise be taken for the next request.
    if (request.Header("Transfer-Encoding") != nullptr) {
      connection->Write(
          "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n");
      return true;
    }
    size_t body_length = 0;
    if (const std::string* length = request.Header("Content-Length")) {
      body_length = std::strtoull(length->c_str(), nullptr, 10);
    }
    if (body_length > options_.max_body_bytes) {
      connection->Write(
          "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n");
      return true;
    }
    // The reads for the head may already have brought in part or all of the body. If the client
    // leaves before the rest arrives, the handler is not called.
    while (buffer.size() < body_length) {
      const size_t n = connection->Read(chunk, sizeof(chunk));
      if (n == 0) return true;
      buffer.append(chunk, n);
    }
    request.body = buffer.substr(0, body_length);
    buffer.erase(0, body_length);

    const int now = in_handler_.fetch_add(1) + 1;
    // Raises the peak without a lock. A failed exchange reloads `peak`: if this thread has 3 and
    // another stores 4 first, the loop sees 3 > 4 fail and ends, keeping the higher value.
    for (int peak = peak_in_handler_.load(); now > peak;) {
      if (peak_in_handler_.compare_exchange_weak(peak, now)) break;
    }
    // Runs without mutex_ held, so a handler may call SleepUnlessStopped, and other connections go
    // on meanwhile.
    HttpReply reply = handler_(request);
    in_handler_.fetch_sub(1);

    if (reply.close_without_reply) return false;
    if (!reply.raw.empty()) {
      connection->Write(reply.raw);
      return true;
    }
    const std::string* connection_header = request.Header("Connection");
    const bool close =
        reply.close_after || (connection_header != nullptr && Lower(*connection_header) == "close");
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      (reply.reason.empty() ? ReasonPhrase(reply.status) : reply.reason) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      has_length |= Lower(name) == "content-length";
      out += name + ": " + value + "\r\n";
    }
    // Announces the full body size even when fewer bytes will be sent. With a 1000-byte body and
    // body_bytes_before_close at 100, the client is told 1000 and receives 100.
    if (reply.send_content_length && !has_length && !reply.write_body) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    // The default limit is the largest size_t, so min then picks the whole body.
    const size_t body_bytes = std::min(reply.body.size(), reply.body_bytes_before_close);
    out.append(reply.body, 0, body_bytes);
    if (!connection->Write(out)) return false;
    if (reply.write_body) {
      // The writer also fails once the server stops, so a long body that heeds its result does not
      // hold up Stop.
      reply.write_body(
          [&](std::string_view bytes) { return !stopping_.load() && connection->Write(bytes); });
      return true;
    }
    if (reply.stall_after_headers) {
      // Silent until the client gives up or the server stops.
      for (;;) {
        // The 100 ms limit lets the loop notice stopping_ while the client is silent. Whatever the
        // client sends is read and dropped; a read of 0 means that it has gone.
        pollfd fd = {connection->fd, POLLIN, 0};
        if (::poll(&fd, 1, 100) > 0) {
          if (connection->Read(chunk, sizeof(chunk)) == 0) return false;
        }
        if (stopping_.load()) return false;
      }
    }
    // A shortened body ends abruptly, without the TLS close, so it looks like a broken connection.
    if (body_bytes < reply.body.size()) return false;
    // Both cases close in the same way; only `close` was announced in the headers.
    if (close || reply.close_silently_after) return true;
    if (!reply.send_content_length) return true;  // the body ends with the connection
  }
  return true;
}

}  // namespace collector
