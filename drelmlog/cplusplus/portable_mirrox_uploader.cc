/*
 * Sends stored log events over HTTP and decides which of them leave the store. Upload works
 * through a stack of sets and hands each to SendToMirrox, which checks the limits, serializes the
 * request, posts it and blocks until the client's callback fills a shared Pending or a deadline
 * passes. The callback runs HandleResponse, which sets the time of the next allowed upload and
 * turns the status code into a keel::Status. One mutex guards the state shared by uploading
 * threads, callbacks and setters, and a generation counter makes waiting uploads look at changed
 * deadlines.
 */
#include "drelmlog/cplusplus/portable_mirrox_uploader.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "keel/log/log.h"
#include "keel/strings/escaping.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/wire_format_lite.h"
#include "url/url_record.h"

namespace wireless_vistrel_drelm_drelmlog {

namespace {

// "host:port" of `url`, for log lines (never its user name or password).
std::string ServerOf(std::string_view url) {
  const url::UrlRecord record(url);
  // The text does not echo an unparsable URL, since its user info could not be told apart and left
  // out.
  if (!record.valid() || record.Host().empty()) return "an invalid URL";
  return keel::StrCat(record.Host(), ":", record.EffectivePort());
}

}  // namespace

// A clock that is not also a trimbel::SteadyClock leaves steady_clock_ null, which SteadyNow tests
// on each call.
PortableMirroxUploader::PortableMirroxUploader(std::unique_ptr<HttpClient> http_client,
                                               TokenProvider token_provider, std::string_view url,
                                               util::Clock* clock)
    : token_provider_(std::move(token_provider)),
      url_(url),
      server_(ServerOf(url)),
      http_client_(std::move(http_client)),
      clock_(clock),
      steady_clock_(dynamic_cast<trimbel::SteadyClock*>(clock)) {}

PortableMirroxUploader::PortableMirroxUploader(std::unique_ptr<HttpClient> http_client,
                                               TokenProvider token_provider, std::string_view url)
    : PortableMirroxUploader(std::move(http_client), std::move(token_provider), url,
                             util::Clock::RealClock()) {}

// Members die in reverse order of declaration, so without this reset mutex_ and in_flight_ would
// be destroyed before the client, while a late callback could still lock the mutex.
PortableMirroxUploader::~PortableMirroxUploader() { http_client_.reset(); }

// One request in flight: written by its callback, read by the uploading
// thread, both under the uploader's mutex.
struct PortableMirroxUploader::Pending {
  // Once true, outcome holds the final result and the waiting thread may move it out.
  bool done = false;
  Outcome outcome;
  // The earliest delivery deadline set while the request was in flight:
  // lifting the deadline later does not extend it.
  Deadline delivery_deadline = Deadline::max();
};

// The single argument a Condition passes to Settled. It lives on the waiting thread's stack for
// one wait, and generation is the counter's value when that wait began.
struct PortableMirroxUploader::PendingWait {
  PortableMirroxUploader* uploader;
  const Pending* pending;
  uint64_t generation;
};

// True does not imply a reply: SendToMirrox tests done again and otherwise works out a new limit.
bool PortableMirroxUploader::Settled(PendingWait* wait) {
  return wait->pending->done || wait->uploader->deadline_generation_ != wait->generation;
}

// The loop ends at the first failure that keeps its events, and that failure is what the caller
// gets, even when an earlier half was accepted.
keel::Status PortableMirroxUploader::Upload(LogStore* store) {
  keel::StatusOr<std::unique_ptr<LogEventSet>> next = store->GetNextLogEventSet();
  if (!next.ok()) return next.status();
  std::unique_ptr<LogEventSet> set = std::move(*next);
  if (set == nullptr) return keel::OkStatus();

  LOG(INFO) << "Calling SendToMirroxAsync";
  const LogContext log_context = store->GetLogContext();
  // The sets still to send, the next one last. Only the halves of a set
  // refused as too large join the first; they go out at once, whatever
  // back-off the refusal set, as parts of the same upload.
  std::vector<std::unique_ptr<LogEventSet>> sets;
  sets.push_back(std::move(set));
  bool first = true;
  keel::Status status;
  while (!sets.empty()) {
    std::unique_ptr<LogEventSet> current = std::move(sets.back());
    sets.pop_back();
    const Outcome outcome = SendToMirrox(log_context, current.get(), first);
    first = false;
    status = outcome.status;
    // HandleResponse reports 413 as UNKNOWN like other unlisted codes, so only the HTTP code tells
    // this case apart.
    if (outcome.http_status == 413) {
      // Counted before the split takes events out of the set, so the log line gives the size of
      // the refused request.
      const size_t events = current->log_events().size() + current->serialized_log_events().size();
      // Null means that nothing could be split off, and the set is dropped below.
      if (std::unique_ptr<LogEventSet> newer = current->SplitOffNewerHalf()) {
        LOG(INFO) << "The service refused " << events << " log events as too large (413); "
                  << "sending them as two requests";
        // Pushed first and so sent last, which keeps the order oldest first: if events 1-4 are
        // refused, 1-2 go before 3-4, and a second refusal sends 1, then 2, then 3-4.
        sets.push_back(std::move(newer));
        sets.push_back(std::move(current));
        continue;
      }
      // The event may sit in either list, parsed or already serialized; a set with neither is
      // reported as 0 bytes.
      const size_t size = current->log_events().empty()
                              ? (current->serialized_log_events().empty()
                                     ? 0
                                     : current->serialized_log_events()[0].size())
                              : current->log_events()[0].ByteSizeLong();
      LOG(ERROR) << "Dropping a log event of " << size
                 << " bytes: the service refuses it as too large (413) even alone";
      store->RemoveLogEventSet(std::move(current));
      // Replaces the refusal's status, which would otherwise be returned if this was the last set;
      // halves still on the stack are sent next.
      status = keel::OkStatus();
      continue;
    }
    if (!status.ok()) LOG(ERROR) << "Failed to send to mirrox: " << status;
    // A request the service calls malformed would fail the same way again.
    if (status.ok() || keel::IsInvalidArgument(status)) {
      // Each set is removed as soon as it is settled, so a half already accepted is not sent again
      // when a later half fails.
      store->RemoveLogEventSet(std::move(current));
      continue;
    }
    // Kept: this set and every half not sent yet stay stored.
    break;
  }
  return status;
}

void PortableMirroxUploader::SetDorrickCookie(const std::string& cookie) {
  keel::MutexLock lock(&mutex_);
  dorrick_cookie_override_ = cookie;
}

PortableMirroxUploader::Deadline PortableMirroxUploader::SteadyNow() const {
  return steady_clock_ != nullptr ? steady_clock_->SteadyNow() : std::chrono::steady_clock::now();
}

keel::Status PortableMirroxUploader::CheckUploadAllowed() {
  const Deadline now = SteadyNow();
  keel::MutexLock lock(&mutex_);
  if (now < next_allowed_upload_) {
    // The back-off is kept in steady time, so the wall time for the message is the clock's now
    // plus what is left: with 30 s left at 12:00:00 it names 12:00:30.
    const keel::Time until = clock_->Now() + keel::FromChrono(next_allowed_upload_ - now);
    return keel::FailedPreconditionError(
        keel::StrCat("Not valid for uploading until: ", keel::FormatTime(until)));
  }
  return keel::OkStatus();
}

void PortableMirroxUploader::ResetBackoff() {
  keel::MutexLock lock(&mutex_);
  next_allowed_upload_ = Deadline::min();
}

void PortableMirroxUploader::SetRequestDeadline(std::chrono::milliseconds deadline) {
  keel::MutexLock lock(&mutex_);
  request_deadline_ = std::max(deadline, std::chrono::milliseconds(1));
  // Makes Settled true for waiting uploads, which then apply the new length from their original
  // start: a request already 10 s old ends at once when the deadline becomes 5 s.
  ++deadline_generation_;
}

void PortableMirroxUploader::SetDeliveryDeadline(Deadline deadline) {
  keel::MutexLock lock(&mutex_);
  delivery_deadline_ = deadline;
  // These raw pointers are valid under the mutex, because SendToMirrox erases its entry under the
  // same mutex before it lets go of its Pending.
  for (Pending* pending : in_flight_) {
    pending->delivery_deadline = std::min(pending->delivery_deadline, deadline);
  }
  ++deadline_generation_;
}

PortableMirroxUploader::Outcome PortableMirroxUploader::SendToMirrox(const LogContext& log_context,
                                                                     LogEventSet* set,
                                                                     bool check_backoff) {
  // Both deadlines are measured on the system's steady clock, not through SteadyNow, so an
  // injected clock with a steady side moves the back-off but not these waits.
  const Deadline start = std::chrono::steady_clock::now();
  {
    keel::MutexLock lock(&mutex_);
    // Runs for split halves too, so a shutdown can end an upload between two of them. The zero
    // code in the outcome tells Upload that no reply came.
    if (start >= delivery_deadline_) {
      return {keel::DeadlineExceededError(
                  keel::StrCat("Not sent to ", server_, ": the shutdown's wait has ended")),
              0};
    }
  }
  if (check_backoff) {
    keel::Status allowed = CheckUploadAllowed();
    if (!allowed.ok()) return {std::move(allowed), 0};
  }

  // BuildRequestFields locks mutex_ itself, so the mutex must not be held here.
  std::string body = SerializeLogRequest(log_context, set);
  std::map<std::string, std::string> headers;
  const std::string token = token_provider_();
  if (!token.empty()) headers["Authorization"] = keel::StrCat("Bearer ", token);

  // Shared with the callback, which may still run after this function has given up and returned.
  auto pending = std::make_shared<Pending>();
  {
    // Copying the deadline and registering under one lock leaves no gap: a SetDeliveryDeadline
    // call either comes before and is copied, or comes after and finds the entry in the list.
    keel::MutexLock lock(&mutex_);
    pending->delivery_deadline = delivery_deadline_;
    in_flight_.push_back(pending.get());
  }
  // The mutex is free during the post because the callback locks it, and a client that ran the
  // callback inside Post would otherwise deadlock.
  HttpClient::CancelHandle cancel =
      http_client_->Post(url_, std::move(body), std::move(headers),
                         [this, pending](keel::StatusOr<HttpResponse> result) {
                           // No HTTP reply: the back-off stays as it was.
                           Outcome outcome;
                           if (result.ok()) {
                             outcome.http_status = result->status_code;
                             // Called before the lock below is taken, since HandleResponse locks
                             // the same mutex.
                             outcome.status = HandleResponse(*result);
                           } else {
                             outcome.status = result.status();
                           }
                           keel::MutexLock lock(&mutex_);
                           pending->outcome = std::move(outcome);
                           pending->done = true;
                         });
  LOG(INFO) << "Returning future status";

  bool gave_up = false;
  std::chrono::milliseconds request_deadline;
  {
    keel::MutexLock lock(&mutex_);
    for (;;) {
      // Tested before the time, so a reply that arrived just as the limit passed still counts.
      if (pending->done) {
        std::erase(in_flight_, pending.get());
        return std::move(pending->outcome);
      }
      request_deadline = request_deadline_;
      // The earlier limit wins: with a request deadline of 300 s and a delivery deadline 20 s
      // after the start, the wait ends after 20 s.
      const Deadline limit = std::min(start + request_deadline, pending->delivery_deadline);
      const Deadline now = std::chrono::steady_clock::now();
      if (now >= limit) {
        // When both limits have passed, the outcome names the shutdown rather than the request
        // deadline.
        gave_up = now >= pending->delivery_deadline;
        break;
      }
      // The generation is read under the lock that the wait gives up, so a deadline change cannot
      // slip in unnoticed between computing the limit and waiting.
      PendingWait wait{this, pending.get(), deadline_generation_};
      mutex_.AwaitWithTimeout(keel::Condition(&Settled, &wait), keel::FromChrono(limit - now));
    }
    // Unregistered while the lock is still held; the cancel below runs without it, because the
    // callback needs the mutex to record the request's end.
    std::erase(in_flight_, pending.get());
  }
  // The request ends as cancelled; should its reply win the race, it only
  // sets the back-off. The events stay stored either way.
  if (cancel) cancel();
  if (gave_up) {
    return {keel::DeadlineExceededError(
                keel::StrCat("No reply from ", server_,
                             " before the shutdown's wait ended; the request was cancelled")),
            0};
  }
  return {keel::DeadlineExceededError(
              keel::StrCat("No reply from ", server_, " within the request deadline of ",
                           request_deadline.count(), " ms; the request was cancelled")),
          0};
}

void PortableMirroxUploader::BuildLogRequest(const LogContext& log_context, LogEventSet* set,
                                             LogRequest* request) {
  BuildRequestFields(log_context, set, request);
  request->mutable_log_event()->Reserve(static_cast<int>(set->log_events().size()));
  for (const LogEvent& event : set->log_events()) *request->add_log_event() = event;
}

std::string PortableMirroxUploader::SerializeLogRequest(const LogContext& log_context,
                                                        LogEventSet* set) {
  // The request's own fields go around the events: those numbered below
  // theirs (client_info, log_source) before them, the others after.
  LogRequest after;
  // Filled once and then divided, so both parts come from a single reading of the clock and the
  // cookie.
  BuildRequestFields(log_context, set, &after);
  LogRequest before;
  *before.mutable_client_info() = std::move(*after.mutable_client_info());
  before.set_log_source(after.log_source());
  after.clear_client_info();
  after.clear_log_source();
  using tessera::internal::WireFormatLite;
  // Stops the build if renumbering moves either field past the events, since the parts would then
  // no longer be written in field order.
  static_assert(LogRequest::kClientInfoFieldNumber < LogRequest::kLogEventFieldNumber &&
                LogRequest::kLogSourceFieldNumber < LogRequest::kLogEventFieldNumber);
  const size_t tag_size = WireFormatLite::TagSize(LogRequest::kLogEventFieldNumber);
  size_t size = before.ByteSizeLong() + after.ByteSizeLong();
  // ByteSizeLong also caches each event's size, which the writing loop below relies on, so the
  // events must not change between the two loops. An event of 300 bytes adds its tag, 2 bytes of
  // length and the 300 bytes.
  for (const LogEvent& event : set->log_events()) {
    const size_t event_size = event.ByteSizeLong();
    size += tag_size + tessera::io::CodedOutputStream::VarintSize64(event_size) + event_size;
  }
  // The stream takes its size as an int and the event lengths are written as 32-bit varints, so a
  // larger request cannot take the direct path.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    // The whole request refuses to serialize, with its error.
    LogRequest request;
    BuildLogRequest(log_context, set, &request);
    return request.SerializeAsString();
  }
  std::string out(size, '\0');
  auto* target = reinterpret_cast<uint8_t*>(out.data());
  // Writes straight into out, which cannot grow, so the size computed above must match the bytes
  // written exactly.
  tessera::io::EpsCopyOutputStream stream(
      target, static_cast<int>(size),
      tessera::io::CodedOutputStream::IsDefaultSerializationDeterministic());
  target = before.SerializeWithCachedSizes(target, &stream);
  for (const LogEvent& event : set->log_events()) {
    // The tag and length writers below check no bounds themselves, so the stream has to make room
    // first.
    target = stream.EnsureSpace(target);
    target = WireFormatLite::WriteTagToArray(LogRequest::kLogEventFieldNumber,
                                             WireFormatLite::WIRETYPE_LENGTH_DELIMITED, target);
    target = tessera::io::CodedOutputStream::WriteVarint32ToArray(
        static_cast<uint32_t>(event.GetCachedSize()), target);
    target = event.SerializeWithCachedSizes(target, &stream);
  }
  after.SerializeWithCachedSizes(target, &stream);
  return out;
}

void PortableMirroxUploader::BuildRequestFields(const LogContext& log_context, LogEventSet* set,
                                                LogRequest* request) {
  request->set_request_time_ms(keel::ToUnixMillis(clock_->Now()));
  request->set_log_source(log_context.log_source());
  {
    // SetDorrickCookie may run on another thread; one lock over the test and the copy makes both
    // see the same override.
    keel::MutexLock lock(&mutex_);
    request->set_dorrick_cookie(dorrick_cookie_override_.empty() ? log_context.dorrick_cookie()
                                                                 : dorrick_cookie_override_);
  }
  // Present also when the context has none.
  *request->mutable_client_info() = log_context.client_info();
  for (const std::string& bytes : set->serialized_log_events()) {
    request->add_serialized_log_events(bytes);
  }
}

// The wait is applied for error replies as well as for 200, before the status code is looked at.
keel::Status PortableMirroxUploader::HandleResponse(const HttpResponse& response) {
  keel::Duration wait = kDefaultWait;
  // Empty input would parse as a message with no fields set, which means no wait; skipping it
  // keeps the default of 60 s.
  if (!response.body.empty()) {
    LogResponse log_response;
    // -1 when the field is absent: like any negative wait, no wait at all.
    if (log_response.ParseFromString(response.body)) {
      wait = keel::Milliseconds(log_response.next_request_wait_millis());
    }
  }
  const Deadline now = SteadyNow();
  {
    keel::MutexLock lock(&mutex_);
    // A negative wait is no wait; one past the clock's range, for ever.
    const std::chrono::nanoseconds wait_ns = keel::ToChronoNanoseconds(wait);
    if (wait_ns <= std::chrono::nanoseconds::zero()) {
      // CheckUploadAllowed refuses only times strictly before this one, so an upload may start at
      // once.
      next_allowed_upload_ = now;
    } else if (wait_ns >= Deadline::max() - now) {
      next_allowed_upload_ = Deadline::max();
    } else {
      // Cannot overflow, because the branch above took the waits that reach Deadline::max(). A
      // reply asking for 5000 ms allows the next upload at now + 5 s.
      next_allowed_upload_ = now + wait_ns;
    }
  }

  if (response.status_code == 200) {
    LOG(INFO) << "Successfully sending LogRequest to mirrox backend";
    return keel::OkStatus();
  }
  // Status and reason only: a server may echo credentials in its headers.
  LOG(ERROR) << "Failed sending LogRequest to mirrox backend: " << HttpResponseSummary(response);
  // Upload acts on this mapping: INVALID_ARGUMENT removes the set, while the 401 and 403 results
  // leave it stored for a later upload.
  switch (response.status_code) {
    case 400:
      return keel::InvalidArgumentError("Request was malformed");
    case 401:
      return keel::UnauthenticatedError("Oauth token is invalid");
    case 403:
      return keel::PermissionDeniedError("Error sending LogRequest to mirrox backend: Forbidden");
    default:
      return keel::UnknownError(keel::StrCat(
          "Error sending LogRequest to mirrox backend, error code: ", response.status_code));
  }
}

std::string PortableMirroxUploader::HttpResponseSummary(const HttpResponse& response) {
  std::string text = keel::StrFormat("HttpResponse[%d]", response.status_code);
  if (!response.reason.empty()) {
    constexpr size_t kMaxReason = 64;
    std::string reason = keel::CEscape(response.reason);
    // Cut after escaping, so the limit holds for the text as logged: 64 characters stay whole,
    // while 70 become the first 61 and three dots. The cut may fall inside an escape sequence.
    if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason - 3) + "...";
    keel::StrAppend(&text, " ", reason);
  }
  return text;
}

std::string PortableMirroxUploader::HttpResponseToString(const HttpResponse& response) {
  std::string text = keel::StrFormat("HttpResponse[%d]", response.status_code);
  // A section without entries is left out together with its title, so a reply with no headers
  // gives just the first line.
  if (!response.headers.empty()) {
    text += "\n\tHeaders:";
    for (const auto& [name, value] : response.headers) {
      keel::StrAppendFormat(&text, "\n\t\t%s: %s", name, value);
    }
  }
  if (!response.unparsed_headers.empty()) {
    text += "\n\tUnparsed headers:";
    for (const std::string& line : response.unparsed_headers) {
      keel::StrAppendFormat(&text, "\n\t\t%s", line);
    }
  }
  return text;
}

}  // namespace wireless_vistrel_drelm_drelmlog
