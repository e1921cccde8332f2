/*
 * Turns an uploaded form into a stored crash report. Handle gives the request's Content-Type and
 * body to ParseMultipartForm, sorts the resulting parts into the report, plain fields and
 * attachments, then numbers, writes, prints and finally keeps them in reports_. That last step
 * wakes WaitForReports, so whoever waits there finds the files and printed text already attempted.
 * mutex_ guards the id counter and the kept list, and is released during disk and print work so
 * that one slow upload does not hold up the others.
 */
#include "tools/collector/crash_route.h"

#include <cstdio>
#include <fstream>

#include "crashkit/minidump/report_reader.h"
#include "tools/crashview/report_text.h"

namespace collector {
namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The value of parameter `name` in a header value ("a; name=value" or
// name="value").
std::optional<std::string> Parameter(const std::string& header, const std::string& name) {
  // The search runs on a lowered copy while values are cut from the original. Lower keeps the
  // length, so offsets agree and the value keeps its case, which matters for a boundary.
  const std::string lower = Lower(header);
  size_t at = 0;
  while ((at = lower.find(name + "=", at)) != std::string::npos) {
    // A match counts only at the start or after a blank or semicolon. Without this, looking for
    // "name" would stop inside "filename=", where the character before the match is 'e'.
    if (at == 0 || lower[at - 1] == ' ' || lower[at - 1] == ';') {
      size_t start = at + name.size() + 1;
      if (start < header.size() && header[start] == '"') {
        const size_t end = header.find('"', start + 1);
        // A quoted value that never closes is treated as an absent parameter.
        if (end == std::string::npos) return std::nullopt;
        return header.substr(start + 1, end - start - 1);
      }
      // An unquoted value runs to the next semicolon, or to the end of the header when there is
      // none.
      const size_t end = header.find(';', start);
      std::string value = header.substr(start, end == std::string::npos ? end : end - start);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      return value;
    }
    at += name.size();
  }
  return std::nullopt;
}

// Undoes only the three escapes %22, %0D and %0A, with upper-case hex digits; any other percent
// sign stays as it is. So "a%22b" becomes a"b, while "a%20b" is unchanged.
std::string Unescape(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      const std::string code = name.substr(i + 1, 2);
      if (code == "22" || code == "0D" || code == "0A") {
        out += code == "22" ? '"' : code == "0D" ? '\r' : '\n';
        i += 2;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

}  // namespace

// Walks the body from delimiter to delimiter; at the top of each round `at` stands on the first
// dash of one. The only successful exit is the closing delimiter, so an error in a later part also
// discards the parts already read.
std::optional<std::vector<FormPart>> ParseMultipartForm(const std::string& content_type,
                                                        const std::string& body,
                                                        std::string* error) {
  if (Lower(content_type).rfind("multipart/form-data", 0) != 0) {
    *error = "the body is not multipart/form-data";
    return std::nullopt;
  }
  const std::optional<std::string> boundary = Parameter(content_type, "boundary");
  // An empty boundary would leave just "--" as the delimiter, which ordinary data may well
  // contain.
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    *error = "the form has no boundary";
    return std::nullopt;
  }
  const std::string delimiter = "--" + *boundary;
  std::vector<FormPart> parts;
  size_t at = body.find(delimiter);
  if (at == std::string::npos) {
    *error = "the form has no part";
    return std::nullopt;
  }
  for (;;) {
    at += delimiter.size();
    // `at` is at most body.size(), so at the very end compare sees an empty string instead of
    // throwing.
    if (body.compare(at, 2, "--") == 0) return parts;  // the closing delimiter
    if (body.compare(at, 2, "\r\n") != 0) {
      *error = "a delimiter is not followed by a line end";
      return std::nullopt;
    }
    at += 2;
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) {
      *error = "a part has no end of its headers";
      return std::nullopt;
    }
    FormPart part;
    bool named = false;
    size_t line_at = at;
    while (line_at < head_end) {
      size_t line_end = body.find("\r\n", line_at);
      if (line_end > head_end) line_end = head_end;
      const std::string line = body.substr(line_at, line_end - line_at);
      if (Lower(line).rfind("content-disposition:", 0) == 0) {
        if (const auto name = Parameter(line, "name")) {
          part.name = Unescape(*name);
          named = true;
        }
        if (const auto filename = Parameter(line, "filename")) part.filename = Unescape(*filename);
      }
      line_at = line_end + 2;
    }
    const size_t data_at = head_end + 4;
    // The line end before a delimiter belongs to the delimiter, not to the data. For "abc\r\n--B"
    // the part holds 3 bytes, and data that itself ends in a line end keeps it.
    const size_t next = body.find("\r\n" + delimiter, data_at);
    if (next == std::string::npos) {
      *error = "a part is not closed";
      return std::nullopt;
    }
    if (!named) {
      *error = "a part has no name";
      return std::nullopt;
    }
    part.data = body.substr(data_at, next - data_at);
    parts.push_back(std::move(part));
    // Skips the line end so that `at` is on the dashes again, as the top of the loop expects.
    at = next + 2;
  }
}

// Compares the path exactly and ignores the query: "/cr/report?x=1" matches, "/cr/report/" does
// not.
bool CrashReportRoute::Handles(const HttpRequest& request) {
  return request.target.substr(0, request.target.find('?')) == "/cr/report";
}

HttpReply CrashReportRoute::Handle(const HttpRequest& request) {
  HttpReply reply;
  if (request.method != "POST") {
    reply.status = 405;
    reply.headers.emplace_back("Allow", "POST");
    return reply;
  }
  const std::string* content_type = request.Header("Content-Type");
  std::string error;
  const auto parts = ParseMultipartForm(content_type ? *content_type : "", request.body, &error);
  Received received;
  bool has_report = false;
  if (parts) {
    for (const FormPart& part : *parts) {
      // A part without a file name is a field even if it is called "report", so such a form still
      // lacks its report. Only the first file part of that name is the report; later ones become
      // attachments.
      if (part.filename.empty()) {
        received.fields.emplace_back(part.name, part.data);
      } else if (part.name == "report" && !has_report) {
        received.report = part.data;
        has_report = true;
      } else {
        received.attachments.push_back(part);
      }
    }
  }
  if (!parts || !has_report) {
    reply.status = 400;
    reply.body = parts ? "The form has no report part." : "The body is not a form: " + error + ".";
    return reply;
  }
  {
    // The lock covers just the numbering. The first report gets "report-000001".
    std::lock_guard<std::mutex> lock(mutex_);
    char id[32];
    snprintf(id, sizeof(id), "report-%06d", next_id_++);
    received.id = id;
  }
  if (!options_.folder.empty()) {
    std::ofstream(options_.folder + "/" + received.id + ".dmp", std::ios::binary)
        << received.report;
    std::ofstream fields(options_.folder + "/" + received.id + ".txt", std::ios::binary);
    for (const auto& [name, value] : received.fields) fields << name << "=" << value << "\n";
    // Attachments are listed by name and size only; their bytes stay in memory.
    for (const FormPart& attachment : received.attachments) {
      fields << "attachment " << attachment.filename << " (" << attachment.data.size()
             << " bytes)\n";
    }
  }
  if (options_.print != nullptr) {
    std::string reader_error;
    const auto report = crashkit::minidump::ReadReport(received.report, &reader_error);
    // Static, so routes that print to the same stream share it and their texts do not interleave.
    static std::mutex print_mutex;
    std::lock_guard<std::mutex> lock(print_mutex);
    *options_.print << "crash report " << received.id << " (" << received.report.size()
                    << " bytes, " << received.fields.size() << " fields, "
                    << received.attachments.size() << " attachments)\n"
                    << (report ? crashview::ReportText(*report)
                               : "the report is unreadable: " + reader_error + "\n")
                    << std::flush;
  }
  // The id must be copied out before `received` is moved into the list below.
  reply.body = received.id;
  reply.headers.emplace_back("Content-Type", "text/plain");
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back(std::move(received));
  kept_.notify_all();
  return reply;
}

// reports_ never shrinks, so count is a total since construction, not a number of new reports. If
// it is already reached, the call returns at once.
bool CrashReportRoute::WaitForReports(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return kept_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
}

std::vector<CrashReportRoute::Received> CrashReportRoute::Reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

}  // namespace collector
