/*
 * Sends the pending crash reports of a database to one https address from a single background
 * thread. Main alternates between Pass, which picks the reports that are due, and a wait that a
 * wake, a stop or the next due time ends. For each chosen report UploadOne gathers the form parts,
 * MultipartBody joins them and PostMultipart sends them, and the outcome goes back to the
 * database. The flags behind mu_ link the callers to the thread, while cancel_ is atomic so that a
 * running request can see it without that lock. Start must come before Wake has any effect, and
 * Stop ends the thread for good.
 */
#include "crashkit/handler/upload.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "crashkit/minidump/report_reader.h"
#include "minibase/base/logging.h"
#include "platform/http/internet.h"

namespace crashkit_handler {
namespace {

namespace inet = platform::http;
using Database = crashkit::CrashReportDatabase;

constexpr char kAgent[] = "crashkit_handler";
// Bounds the report file and each attachment separately, at 268,435,456 bytes (256 MiB) each.
constexpr size_t kMaxReportFileBytes = 256u << 20;

// An unset or empty variable gives the fallback silently; anything else unusable gives it with a
// warning. The accepted range is 1 to 86,400,000 (a day), so the cast to 32 bits loses nothing.
// "15s" is refused because parsing stops at the "s", and a number too large for strtoull comes
// back as its maximum, which is over the limit.
uint32_t EnvironmentMs(const char* name, uint32_t fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = strtoull(text, &end, 10);
  if (*end != '\0' || value == 0 || value > 24ull * 3600 * 1000) {
    MB_LOG(WARNING) << name << "=" << text << " is not a number of milliseconds; using "
                    << fallback;
    return fallback;
  }
  return static_cast<uint32_t>(value);
}

// A raw quote would end the quoted name in the part's header, and a raw CR or LF would end the
// header line itself. For example, a"b becomes a%22b. A percent sign is left alone, so the mapping
// can't be undone exactly.
std::string FieldName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string NewBoundary() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string boundary = "----crashkit";
  // The -1 leaves out the array's closing NUL, which must not get into a header. The result has 12
  // + 24 = 36 characters, within the 70 that multipart allows.
  for (int i = 0; i < 24; ++i) boundary += kLetters[device() % (sizeof(kLetters) - 1)];
  return boundary;
}

// Rewinds first, so the reader's earlier position doesn't matter. On false, bytes may hold part of
// the file and must not be used. The size is checked after each block, so memory use passes the
// limit by at most one 64 KiB buffer.
bool ReadWhole(crashkit::FileReaderInterface* reader, std::string* bytes) {
  if (reader == nullptr || !reader->SeekSet(0)) return false;
  bytes->clear();
  char buffer[64 * 1024];
  for (;;) {
    const auto got = reader->Read(buffer, sizeof(buffer));
    if (got < 0) return false;
    if (got == 0) return true;
    bytes->append(buffer, static_cast<size_t>(got));
    if (bytes->size() > kMaxReportFileBytes) return false;
  }
}

// Closes the handles of one request whatever way it ends.
struct Handles {
  inet::InternetHandle session = nullptr, connection = nullptr, request = nullptr;
  ~Handles() {
    // Children are closed before their parents: the request, then the connection, then the
    // session. Handles never opened are still null and are skipped, which lets any early return
    // rely on this.
    for (inet::InternetHandle handle : {request, connection, session})
      if (handle != nullptr) inet::CloseHandle(handle);
  }
};

std::string HttpError(const char* step) {
  return std::string(step) + " failed (error " + std::to_string(platform::GetLastError()) + ")";
}

}  // namespace

std::optional<UploadTarget> ParseUploadUrl(std::string_view url, std::string* error) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    *error = "the crash-upload address must be an https address";
    return std::nullopt;
  }
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as blanks.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      *error = "the crash-upload address holds a blank or a control character";
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(kScheme.size());
  const size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  UploadTarget target;
  target.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (const size_t fragment = target.path.find('#'); fragment != std::string::npos)
    target.path.resize(fragment);
  // A request path must begin with a slash. "?x=1" becomes "/?x=1", and "#top", emptied by the
  // fragment cut above, becomes "/".
  if (target.path.empty() || target.path[0] != '/') target.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) {
    *error = "the crash-upload address must not carry a user name";
    return std::nullopt;
  }
  // Finds where the host stops and the port begins. In "[::1]:8443" the bracket is at 4, so
  // host_end is 5, the host is "[::1]" and the port text ":8443". Looking for the first colon
  // there would cut the address apart, hence the separate branch.
  size_t host_end = authority.size();
  if (!authority.empty() && authority[0] == '[') {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) {
      *error = "the crash-upload address has an unclosed IPv6 address";
      return std::nullopt;
    }
    ++host_end;
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  target.host = std::string(authority.substr(0, host_end));
  const std::string_view port = authority.substr(host_end);
  if (!port.empty()) {
    // The size counts the colon, so one to five digits pass. That keeps value at 99999 or less in
    // the loop below, with no overflow before the range check. Text after a closing bracket that
    // doesn't start with a colon is refused here too.
    if (port[0] != ':' || port.size() < 2 || port.size() > 6) {
      *error = "the crash-upload address has a bad port";
      return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') {
        *error = "the crash-upload address has a bad port";
        return std::nullopt;
      }
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) {
      *error = "the crash-upload address has a bad port";
      return std::nullopt;
    }
    target.port = static_cast<uint16_t>(value);
  }
  if (target.host.empty() || target.host == "[]") {
    *error = "the crash-upload address has no host";
    return std::nullopt;
  }
  return target;
}

std::string MultipartBody(const std::vector<FormPart>& parts, std::string* boundary) {
  // Report files are arbitrary bytes, so a boundary could occur in one by chance and end that part
  // early. A new one is drawn until no part's data holds it.
  for (;;) {
    *boundary = NewBoundary();
    bool clash = false;
    for (const FormPart& part : parts)
      clash = clash || part.data.find(*boundary) != std::string::npos;
    if (!clash) break;
  }
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + *boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + FieldName(part.name) + "\"";
    if (!part.filename.empty()) {
      body += "; filename=\"" + FieldName(part.filename) + "\"\r\n";
      body += "Content-Type: application/octet-stream";
    }
    // Ends the last header line and adds the empty line that separates headers from data. It
    // serves both kinds of part, which is why the Content-Type line above has no line end of its
    // own.
    body += "\r\n\r\n";
    body += part.data;
    body += "\r\n";
  }
  body += "--" + *boundary + "--\r\n";
  return body;
}

// Runs the exchange on the calling thread while a watchdog thread sets stop, the flag handed to
// the request. Check replied first: on failure, body may hold the start of a reply, and status
// stays 0 even if a status had arrived.
PostResult PostMultipart(const UploadTarget& target, const std::string& body,
                         const std::string& boundary, uint32_t deadline_ms,
                         const std::atomic<bool>* cancel) {
  PostResult result;
  // The deadline cancels the request wherever it stands; the caller's
  // cancel does the same.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable done_changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (!done) {
      // Sleeps at most 50 ms at a time because nothing notifies this condition variable when the
      // caller sets cancel; it has to be polled. The end of the exchange does notify it, so a
      // quick reply isn't held up by the poll.
      if (done_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                               std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          (std::chrono::steady_clock::now() >= deadline || (cancel != nullptr && cancel->load()))) {
        stop.store(true);
        return;
      }
    }
  });
  // The exchange is a lambda so that each early return still reaches the code that ends and joins
  // the watchdog. Its handles are also closed on the way out, while stop, which the request points
  // to, still exists.
  [&] {
    Handles handles;
    handles.session = inet::OpenSession(kAgent, inet::kOpenTypePreconfig);
    if (handles.session == nullptr) {
      result.error = HttpError("OpenSession");
      return;
    }
    // Each phase gets the full deadline, so these timeouts together could last longer than it. The
    // watchdog is what bounds the total.
    const uint32_t timeout = deadline_ms;
    for (uint32_t option :
         {inet::kOptionConnectTimeout, inet::kOptionSendTimeout, inet::kOptionReceiveTimeout})
      inet::SetOption(handles.session, option, &timeout, sizeof(timeout));
    handles.connection =
        inet::Connect(handles.session, target.host, target.port, inet::kServiceHttp, 0);
    if (handles.connection == nullptr) {
      result.error = HttpError("Connect");
      return;
    }
    handles.request = inet::OpenRequest(
        handles.connection, "POST", target.path,
        inet::kFlagSecure | inet::kFlagReload | inet::kFlagNoCacheWrite | inet::kFlagNoUi, &stop);
    if (handles.request == nullptr) {
      result.error = HttpError("OpenRequest");
      return;
    }
    const std::string headers = "Content-Type: multipart/form-data; boundary=" + boundary;
    if (!inet::AddRequestHeaders(handles.request, headers, inet::kAddRequestFlagAdd)) {
      result.error = HttpError("AddRequestHeaders");
      return;
    }
    if (!inet::SendRequest(handles.request, body.data(), static_cast<uint32_t>(body.size()))) {
      result.error = HttpError("SendRequest");
      result.reason = inet::LastErrorText();
      return;
    }
    uint32_t status = 0;
    uint32_t length = sizeof(status);
    if (!inet::QueryInfo(handles.request, inet::kQueryStatusCode | inet::kQueryFlagNumber, &status,
                         &length)) {
      result.error = HttpError("QueryInfo");
      return;
    }
    char buffer[16 * 1024];
    for (;;) {
      uint32_t got = 0;
      if (!inet::ReadFile(handles.request, buffer, sizeof(buffer), &got)) {
        result.error = HttpError("ReadFile");
        result.reason = inet::LastErrorText();
        return;
      }
      if (got == 0) break;
      // Checked before appending, so the kept body never exceeds the limit; a reply of exactly
      // kMaxReplyBytes is accepted.
      if (result.body.size() + got > kMaxReplyBytes) {
        result.error = "the reply is larger than " + std::to_string(kMaxReplyBytes) + " bytes";
        result.body.clear();
        return;
      }
      result.body.append(buffer, got);
    }
    // Set only once the body has ended, so a 200 whose body breaks off or is too large doesn't
    // count as a reply.
    result.status = static_cast<int>(status);
    result.replied = true;
  }();
  {
    // Changing done under the lock keeps the watchdog from missing the notification between its
    // test of done and its wait.
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
  // Reworded only when the deadline was the cause; the step that was interrupted stays in the
  // parentheses. After a caller's cancel, the step's own error is left as it is.
  if (!result.replied && stop.load() && (cancel == nullptr || !cancel->load()))
    result.error = "no reply within " + std::to_string(deadline_ms) + " ms (" + result.error + ")";
  return result;
}

// Characters outside printable ASCII are dropped, not replaced, and the limit counts only those
// kept. A reply of " ab", a tab, "c" and a line end gives "abc". A blank reply gives an empty id.
std::string ReportIdOf(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = body.find_last_not_of(" \t\r\n");
  std::string id;
  for (char c : body.substr(first, last - first + 1)) {
    if (c >= 0x20 && c < 0x7F) id += c;
    if (id.size() == kMaxReportIdBytes) break;
  }
  return id;
}

Uploader::Options Uploader::OptionsFromEnvironment(std::string url, bool rate_limit) {
  Options options;
  options.url = std::move(url);
  options.rate_limit = rate_limit;
  options.retry_interval_ms = EnvironmentMs("CRASHKIT_UPLOAD_RETRY_MS", kDefaultRetryIntervalMs);
  options.deadline_ms = EnvironmentMs("CRASHKIT_UPLOAD_DEADLINE_MS", kDefaultUploadDeadlineMs);
  return options;
}

// An empty address leaves target_ unset without a message, and a bad one logs an error. In both
// cases Start does nothing, so the object can still be used, with uploads off.
Uploader::Uploader(Database* database, Options options)
    : database_(database), options_(std::move(options)) {
  std::string error;
  if (!options_.url.empty()) {
    target_ = ParseUploadUrl(options_.url, &error);
    if (!target_) MB_LOG(ERROR) << "no uploads: " << error;
  }
}

Uploader::~Uploader() { Stop(); }

// A second call does nothing, also after Stop, because started_ is never reset. busy_ is set here
// and not in the thread, so a WaitIdle right after Start waits for the first pass instead of
// finding the uploader idle too early.
void Uploader::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || !target_) return;
  started_ = true;
  busy_ = true;  // the first pass
  thread_ = std::thread([this] { Main(); });
}

// The flag persists, so a wake during a pass isn't lost: Main finds it set when it comes to wait
// and runs another pass at once. Several wakes during one pass merge into one.
void Uploader::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_) return;
  wake_ = true;
  changed_.notify_all();
}

// False means the time ran out. True says only that no pass runs or is requested; reports may
// still be pending because of a back-off, the rate limit or disabled uploads. It is also true at
// once if the thread was never started or has been told to stop.
bool Uploader::WaitIdle(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return !started_ || stop_ || (!busy_ && !wake_); });
}

void Uploader::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cancel_.store(true);
    changed_.notify_all();
  }
  // Joined after mu_ is released, since Main needs that lock to see stop_ and return. The
  // destructor can call Stop again after an explicit one: the thread is then no longer joinable.
  if (thread_.joinable()) thread_.join();
}

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall time is only for comparison with the times stored in the database. Waits are measured with
// SteadyMs, which a change of the system clock doesn't move.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Needs upload_attempts of at least 1, as a negative shift is undefined. With the default 900,000
// ms, the first failure waits 15 minutes, the fourth 2 hours, and the eighth would wait 32 hours
// but is cut to 24. Limiting the shift to 20 keeps the 64-bit product from overflowing even with
// an interval of a day.
int64_t Uploader::BackoffMs(int32_t upload_attempts) const {
  const int shift = std::min(upload_attempts - 1, 20);
  return std::min<int64_t>(static_cast<int64_t>(options_.retry_interval_ms) << shift,
                           kMaxBackoffSeconds * 1000);
}

int64_t Uploader::DueMs(const Database::Report& report, int64_t now_ms) const {
  if (report.upload_attempts <= 0) return now_ms;
  const int64_t backoff = BackoffMs(report.upload_attempts);
  // The database keeps whole seconds (and the tries of other handlers);
  // this uploader's own last try is known to the millisecond.
  const int64_t due = now_ms + (report.last_upload_attempt_time * 1000 + backoff - WallMs());
  const auto tried = tried_ms_.find(report.uuid.ToText());
  // The later of the two wins, so the database's dropped fraction of a second can't make a retry
  // early.
  return tried == tried_ms_.end() ? due : std::max(due, tried->second + backoff);
}

void Uploader::Main() {
  bool first = true;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The pass runs without mu_, as an upload may take minutes and Wake, Stop and WaitIdle must
    // not block on it.
    lock.unlock();
    const int64_t next_due_ms = Pass(first);
    first = false;
    lock.lock();
    busy_ = false;
    changed_.notify_all();
    // The next pass comes after the retry interval, or sooner when a
    // report's back-off ends sooner.
    int64_t wait_ms = options_.retry_interval_ms;
    // A due time already past gives 1 ms, and one far off is cut to the retry interval. std::clamp
    // requires that the interval be at least 1, which EnvironmentMs ensures for options from the
    // environment.
    if (next_due_ms != 0) wait_ms = std::clamp<int64_t>(next_due_ms - SteadyMs(), 1, wait_ms);
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return wake_ || stop_; });
    if (stop_) return;
    // Both flags change under one hold of the lock, so WaitIdle can't see a moment with neither
    // set between the request and its pass.
    wake_ = false;
    busy_ = true;
  }
}

int64_t Uploader::Pass(bool first_pass) {
  // A handler ended while it uploaded (killed, or its machine went down)
  // left its report in upload; a live one holds the report locked.
  std::vector<crashkit::UUID> recovered;
  // Comes before the settings check and the listing: cut-off reports are recovered even while
  // uploads are disabled, and otherwise can be tried in this same pass.
  database_->RecoverAbandonedUploads(&recovered);
  for (const crashkit::UUID& uuid : recovered)
    MB_LOG(INFO) << "upload of report " << uuid.ToText() << " was cut off; it is pending again";
  crashkit::Settings* settings = database_->GetSettings();
  bool enabled = false;
  if (settings == nullptr || !settings->GetUploadsEnabled(&enabled) || !enabled) return 0;
  std::vector<Database::Report> reports;
  if (database_->GetPendingReports(&reports) != Database::kOk) return 0;
  // Reports no longer pending need no time of their own.
  std::map<std::string, int64_t> still_pending;
  for (const Database::Report& report : reports) {
    const auto tried = tried_ms_.find(report.uuid.ToText());
    if (tried != tried_ms_.end()) still_pending.insert(*tried);
  }
  // Keeps the map from growing with each report ever tried. It is reached only after a successful
  // listing, so a failed one doesn't lose the known times.
  tried_ms_.swap(still_pending);
  int64_t next_due_ms = 0;
  // Oldest first, so when the rate limit ends the pass early, the newer reports are the ones left
  // waiting.
  std::sort(reports.begin(), reports.end(),
            [](const Database::Report& a, const Database::Report& b) {
              return a.creation_date < b.creation_date;
            });
  for (const Database::Report& report : reports) {
    // Stop ends the current request through cancel_; this keeps the pass from going on to the
    // remaining reports.
    if (cancel_.load()) return 0;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // A report that failed waits longer after each try; a start tries again.
    if (!first_pass) {
      const int64_t now_ms = SteadyMs();
      const int64_t due_ms = DueMs(report, now_ms);
      if (now_ms < due_ms) {
        if (next_due_ms == 0 || due_ms < next_due_ms) next_due_ms = due_ms;
        continue;
      }
    }
    if (options_.rate_limit) {
      time_t last = 0;
      // A last attempt that lies in the future, as after the clock was set back, doesn't hold
      // uploads up. The limit applies to the first pass too, and returning 0 makes Main wait the
      // full retry interval unless it is woken.
      if (settings->GetLastUploadAttemptTime(&last) && now >= last &&
          now - last < kRateLimitSeconds) {
        MB_LOG(INFO) << "upload of report " << report.uuid.ToText() << " waits: one upload an hour";
        return 0;
      }
    }
    UploadOne(report);
    const int64_t tried_ms = SteadyMs();
    tried_ms_[report.uuid.ToText()] = tried_ms;
    // Tried again no sooner than its new back-off (the retry interval at
    // least) from now.
    const int64_t due_ms = tried_ms + BackoffMs(report.upload_attempts + 1);
    if (next_due_ms == 0 || due_ms < next_due_ms) next_due_ms = due_ms;
  }
  return next_due_ms;
}

bool Uploader::UploadOne(const Database::Report& report) {
  std::unique_ptr<Database::UploadReport> upload;
  if (database_->StartUpload(report.uuid, &upload, false) != Database::kOk) return false;
  std::string bytes;
  if (!ReadWhole(upload->Reader(), &bytes)) {
    MB_LOG(ERROR) << "report " << report.uuid.ToText() << " could not be read for its upload";
    // An unreadable report is recorded as a failed try, like a failed transfer, and not left
    // without an outcome.
    database_->RecordUploadAttempt(upload.get(), false, std::string());
    return false;
  }
  std::vector<FormPart> parts;
  std::string error;
  // Only the report stream is read: a damaged or crafted file goes as it is.
  if (const auto info = crashkit::minidump::ReadReportInfo(bytes, &error)) {
    for (auto& [key, value] : info->AllAnnotations()) parts.push_back({key, "", value});
  } else {
    MB_LOG(ERROR) << "report " << report.uuid.ToText() << " gives no annotations (" << error
                  << "); it is uploaded as it is";
  }
  parts.push_back({"report", report.uuid.ToText() + ".dmp", bytes});
  for (const auto& [name, reader] : upload->GetAttachments()) {
    std::string data;
    // An attachment that can't be read or is too large is left out, and the report goes without
    // it.
    if (ReadWhole(reader, &data)) parts.push_back({name, name, std::move(data)});
  }
  std::string boundary;
  const std::string body = MultipartBody(parts, &boundary);
  // target_ is set whenever this runs, because Start doesn't launch the thread without it. Passing
  // cancel_ lets Stop end the request within about one poll of the watchdog.
  const PostResult result = PostMultipart(*target_, body, boundary, options_.deadline_ms, &cancel_);
  const bool success = result.replied && result.status >= 200 && result.status < 300;
  const std::string id = success ? ReportIdOf(result.body) : std::string();
  if (success) {
    MB_LOG(INFO) << "report " << report.uuid.ToText() << " uploaded as " << id;
  } else if (result.replied) {
    MB_LOG(ERROR) << "upload of report " << report.uuid.ToText() << " refused with status "
                  << result.status << "; it stays pending";
  } else {
    MB_LOG(ERROR) << "upload of report " << report.uuid.ToText() << " failed: " << result.error
                  << "; it stays pending";
    // The error's number alone does not tell a refused port from a bad
    // certificate.
    MB_LOG(ERROR) << "crash upload to " << target_->host << ":" << target_->port
                  << " failed: " << (result.reason.empty() ? result.error : result.reason);
  }
  // Reached after any outcome of the transfer, so a try that Stop cut short is also recorded as
  // failed. The id is empty unless the upload succeeded.
  database_->RecordUploadAttempt(upload.get(), success, id);
  return success;
}

}  // namespace crashkit_handler
