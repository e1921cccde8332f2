/*
 * Turns the text form of a batch into a readable report. TextReader parses the text into a tree of
 * Node, and SummarizeBatchText walks the top-level "records" entries twice: once to count them by
 * event code and kind, once to append details for histograms and summarized metrics. Kind
 * classifies a record by which children it has, and the Append functions rely on that answer when
 * they follow the same children without null checks. Unreadable text yields a one-line message in
 * place of the report.
 */
#include "demo/batch_summary.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "dravolk/event_codes.h"

namespace demo {
namespace {

// One entry of the text: "name: value" or "name { children }".
struct Node {
  // A bracketed name keeps its brackets.
  std::string name;
  std::string value;  // a quoted value unescaped
  // A vector may hold the type still being defined, which lets the tree own its children by value.
  std::vector<Node> children;

  // The first child of that name, or null. The pointer refers into children and is good only while
  // that vector is unchanged.
  const Node* Find(std::string_view child) const {
    for (const Node& node : children) {
      if (node.name == child) return &node;
    }
    return nullptr;
  }
};

// Deep enough for any batch; deeper text is refused rather than recursed.
constexpr int kMaxDepth = 32;

// A recursive-descent reader with a single forward position. It only views the text, which must
// outlive it.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  bool ReadAll(Node* root, std::string* error) {
    // ReadEntries also stops successfully at a closing brace. At the top level nothing opened one,
    // so text left over means a stray brace. On failure root may hold the entries read so far.
    if (!ReadEntries(root, 0) || pos_ < text_.size()) {
      *error = "unreadable batch text at offset " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  static bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  }

  bool ReadName(std::string* name) {
    if (pos_ < text_.size() && text_[pos_] == '[') {
      // Takes everything up to the closing bracket, so such names may hold characters that
      // NameChar refuses.
      const size_t end = text_.find(']', pos_);
      if (end == std::string_view::npos) return false;
      *name = std::string(text_.substr(pos_, end + 1 - pos_));
      pos_ = end + 1;
      return true;
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && NameChar(text_[pos_])) ++pos_;
    *name = std::string(text_.substr(start, pos_ - start));
    // An empty name means an unexpected character; failing here keeps ReadEntries from looping
    // without progress.
    return !name->empty();
  }

  bool ReadQuoted(std::string* out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      // The escaped character is consumed here, so an escaped quote does not end the loop.
      c = text_[pos_++];
      if (c >= '0' && c <= '7') {
        int value = c - '0';
        // Up to two more octal digits, three in all: \101 gives 65. The mask below brings \777
        // (511) down to 255.
        for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7';
             ++i) {
          value = value * 8 + (text_[pos_++] - '0');
        }
        out->push_back(static_cast<char>(value & 0xff));
      } else if (c == 'x') {
        int value = 0;
        int digits = 0;
        while (digits < 2 && pos_ < text_.size() &&
               std::isxdigit(static_cast<unsigned char>(text_[pos_]))) {
          const char h = text_[pos_++];
          // Setting bit 0x20 folds upper case to lower, so \x4A gives 4 * 16 + 10 = 74.
          value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          ++digits;
        }
        if (digits == 0) return false;
        out->push_back(static_cast<char>(value));
      } else {
        static const std::map<char, char> kSimple = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'},
                                                     {'a', '\a'}, {'b', '\b'}, {'f', '\f'},
                                                     {'v', '\v'}};
        const auto it = kSimple.find(c);
        // A character not in the table stands for itself, which covers the escaped quote and
        // backslash.
        out->push_back(it == kSimple.end() ? c : it->second);
      }
    }
    // The text ended before the closing quote.
    if (pos_ >= text_.size()) return false;
    ++pos_;  // the closing quote
    return true;
  }

  // Entries until the end of the text or a closing brace (not consumed).
  bool ReadEntries(Node* parent, int depth) {
    // The top level is depth 0, so 32 nested blocks are read and the 33rd is refused.
    if (depth > kMaxDepth) return false;
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] == '}') return true;
      Node node;
      if (!ReadName(&node.name)) return false;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ':') {
        ++pos_;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == '"') {
          if (!ReadQuoted(&node.value)) return false;
        } else {
          // An unquoted value runs to a space or newline and is kept as raw text; Number converts
          // it when needed.
          const size_t start = pos_;
          while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != ' ') ++pos_;
          node.value = std::string(text_.substr(start, pos_ - start));
          if (node.value.empty()) return false;
        }
      } else if (pos_ < text_.size() && text_[pos_] == '{') {
        ++pos_;
        if (!ReadEntries(&node, depth + 1)) return false;
        // The nested call also returns true at the end of the text, so a block that was not closed
        // is caught here.
        if (pos_ >= text_.size()) return false;
        ++pos_;  // the closing brace
      } else {
        return false;
      }
      // Added only once complete, and moved so that the subtree is not copied.
      parent->children.push_back(std::move(node));
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// A missing field, text without a leading number and a value outside the int64 range all give 0.
int64_t Number(const Node* node) {
  if (node == nullptr) return 0;
  errno = 0;
  const long long value = std::strtoll(node->value.c_str(), nullptr, 10);
  return errno == 0 ? value : 0;
}

// The first match wins, so a record with both buckets and statistics is a histogram. The details
// are tried before the timing, and a record with neither is an instant event.
std::string Kind(const Node& record) {
  const Node* details = record.Find("event_details");
  if (details != nullptr) {
    if (details->Find("histogram_buckets") != nullptr) return "histogram";
    if (details->Find("statistics") != nullptr) return "summarized";
    if (details->Find("high_frequency_count") != nullptr) return "counter";
    if (details->Find("metric_value") != nullptr) return "metric";
  }
  const Node* timing = record.Find("client_timing_info");
  if (timing != nullptr && timing->Find("elapsed_timing") != nullptr) return "duration";
  return "instant";
}

// A varint at `*pos` of `bytes`; false when it runs past the end or is
// longer than ten bytes.
bool ReadVarint(const std::string& bytes, size_t* pos, uint64_t* value) {
  *value = 0;
  // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. The shift runs from
  // 0 to 63, which is ten bytes.
  for (int shift = 0; shift < 70 && *pos < bytes.size(); shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(bytes[(*pos)++]);
    *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The items of a sketch with their weights: compactor i holds items of
// weight 2^i; the sampler's item has its own weight. Integer sketches only
// (the recorder's summarized metrics are int64).
bool SketchItems(const Node& state, std::vector<std::pair<int64_t, uint64_t>>* items) {
  int level = 0;
  for (const Node& node : state.children) {
    if (node.name != "compactors") continue;
    const uint64_t weight = level < 63 ? uint64_t{1} << level : 0;
    // Raised before any skip below, because the position alone sets the weight: the first three
    // compactors weigh 1, 2 and 4 even if one is empty.
    ++level;
    const bool diff = node.Find("diff_encoded_packed_values") != nullptr;
    const Node* packed =
        diff ? node.Find("diff_encoded_packed_values") : node.Find("packed_values");
    // An empty compactor is skipped, but one with other content holds items in a form not read
    // here, so the whole sketch is given up.
    if (packed == nullptr) {
      if (node.children.empty()) continue;
      return false;
    }
    size_t pos = 0;
    int64_t previous = 0;
    bool first = true;
    while (pos < packed->value.size()) {
      uint64_t raw = 0;
      if (!ReadVarint(packed->value, &pos, &raw)) return false;
      int64_t value = static_cast<int64_t>(raw);
      // The first value is absolute and the later ones are differences: 5, 3, 2 gives 5, 8, 10.
      // The sum is done unsigned because signed overflow is undefined.
      if (diff && !first) value = static_cast<int64_t>(static_cast<uint64_t>(previous) + raw);
      items->emplace_back(value, weight);
      previous = value;
      first = false;
    }
  }
  if (const Node* sampler = state.Find("sampler")) {
    const Node* item = sampler->Find("sampled_item");
    const int64_t weight = Number(sampler->Find("sampled_weight"));
    // A missing weight reads as 0 and drops the item. Requiring a positive weight also keeps a
    // negative one from becoming huge in the unsigned cast.
    if (item != nullptr && weight > 0) {
      size_t pos = 0;
      uint64_t raw = 0;
      if (!ReadVarint(item->value, &pos, &raw)) return false;
      items->emplace_back(static_cast<int64_t>(raw), static_cast<uint64_t>(weight));
    }
  }
  return true;
}

// The smallest item whose weight with all smaller ones reaches q of the
// total.
int64_t Quantile(const std::vector<std::pair<int64_t, uint64_t>>& sorted, uint64_t total,
                 double q) {
  // Needs items sorted by value and at least one of them. With (10, 1), (20, 2), (30, 1) and q 0.5
  // the target is 2; the running weight goes 1, 3, so the answer is 20. For q 0.9 the target is
  // 3.6 and the answer 30.
  const double target = q * static_cast<double>(total);
  uint64_t seen = 0;
  for (const auto& [value, weight] : sorted) {
    seen += weight;
    if (static_cast<double>(seen) >= target) return value;
  }
  return sorted.back().first;
}

// Declared apart so that the attribute lets the compiler check the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 characters and a NUL.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Call only for a record that Kind names "histogram", since details is used unchecked. All buckets
// are gathered first because each bar is scaled to the largest count.
void AppendHistogram(const Node& record, std::string* out) {
  const Node* details = record.Find("event_details");
  struct Bucket {
    int64_t start, end, count;
  };
  std::vector<Bucket> buckets;
  int64_t largest = 0;
  int64_t total = 0;
  for (const Node& node : details->children) {
    if (node.name != "histogram_buckets") continue;
    const Bucket bucket = {Number(node.Find("range_start")), Number(node.Find("range_end")),
                           Number(node.Find("count"))};
    buckets.push_back(bucket);
    largest = std::max(largest, bucket.count);
    total += bucket.count;
  }
  const int64_t code = Number(record.Find("event_code"));
  *out += Format("%s (histogram, %" PRId64 " values)\n", EventName(code).c_str(), total);
  constexpr int kWidth = 40;
  for (const Bucket& b : buckets) {
    // The largest bucket gets 40 marks and half of it 20. A count of 1 against 100 would round
    // down to 0, so any positive count shows at least one mark; with no positive count the
    // division is skipped.
    const int bar =
        largest <= 0
            ? 0
            : static_cast<int>(std::max<int64_t>(b.count > 0 ? 1 : 0, b.count * kWidth / largest));
    const std::string range = Format("[%" PRId64 ", %" PRId64 ")", b.start, b.end);
    *out +=
        Format("  %-16s %-*s %" PRId64 "\n", range.c_str(), kWidth,
               std::string(static_cast<size_t>(std::clamp(bar, 0, kWidth)), '#').c_str(), b.count);
  }
}

// Call only for a record that Kind names "summarized", which guarantees event_details and
// statistics.
void AppendSummarized(const Node& record, std::string* out) {
  const Node* statistics = record.Find("event_details")->Find("statistics");
  const int64_t code = Number(record.Find("event_code"));
  *out += Format("%s (summarized, %" PRId64 " values, mean %s)\n", EventName(code).c_str(),
                 Number(statistics->Find("num_values")),
                 statistics->Find("mean") ? statistics->Find("mean")->value.c_str() : "-");
  const Node* sketch = statistics->Find("kll_sketch");
  const Node* state = nullptr;
  if (sketch != nullptr) {
    for (const Node& node : sketch->children) {
      // Matched by substring, as the name comes in brackets with more around it. If several match,
      // the last is used.
      if (node.name.find("kll_quantiles_state") != std::string::npos) state = &node;
    }
  }
  std::vector<std::pair<int64_t, uint64_t>> items;
  // Items gathered before a failed read are not used, so quantiles do not come from part of a
  // sketch.
  if (state == nullptr || !SketchItems(*state, &items) || items.empty()) {
    *out += "  no quantiles: the sketch holds no integer values this summary reads\n";
    return;
  }
  // Pairs sort by value first, the order Quantile needs.
  std::sort(items.begin(), items.end());
  uint64_t total = 0;
  for (const auto& item : items) total += item.second;
  *out += Format("  p50 %" PRId64 "   p90 %" PRId64 "   p99 %" PRId64 "\n",
                 Quantile(items, total, 0.50), Quantile(items, total, 0.90),
                 Quantile(items, total, 0.99));
}

}  // namespace

std::string EventName(int64_t code) {
  switch (code) {
// Turns each entry of the event list into a case that returns its name as text; kind is unused
// here. Two entries with the same number would not compile.
#define DEMO_EVENT_NAME(name, number, kind) \
  case number:                              \
    return #name;
    DRAVOLK_EVENT_CODE_LIST(DEMO_EVENT_NAME)
#undef DEMO_EVENT_NAME
    default:
      return "event " + std::to_string(code);
  }
}

std::string SummarizeBatchText(std::string_view text) {
  Node root;
  std::string error;
  // The half-built tree is dropped and only the message is returned.
  if (!TextReader(text).ReadAll(&root, &error)) return "batch summary: " + error + "\n";

  struct Row {
    int64_t code;
    std::string kind;
    int count;
  };
  std::vector<Row> rows;  // in the order events first appear
  int records = 0;
  for (const Node& node : root.children) {
    if (node.name != "records") continue;
    ++records;
    const int64_t code = Number(node.Find("event_code"));
    const std::string kind = Kind(node);
    // One code seen with two kinds gets two rows. The linear search keeps the order of first
    // appearance.
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const Row& r) { return r.code == code && r.kind == kind; });
    if (row == rows.end()) {
      rows.push_back({code, kind, 1});
    } else {
      ++row->count;
    }
  }
  std::string out = Format("batch summary: %d records\n", records);
  // Starts at the length of the heading "event", so the column fits both the heading and the
  // longest name.
  size_t width = 5;
  for (const Row& row : rows) width = std::max(width, EventName(row.code).size());
  out +=
      Format("  %-*s %7s  %-10s %5s\n", static_cast<int>(width), "event", "code", "kind", "count");
  for (const Row& row : rows) {
    out += Format("  %-*s %7" PRId64 "  %-10s %5d\n", static_cast<int>(width),
                  EventName(row.code).c_str(), row.code, row.kind.c_str(), row.count);
  }
  // A second pass puts the details after the whole table, one block per record in text order,
  // without merging records of the same event.
  for (const Node& node : root.children) {
    if (node.name != "records") continue;
    const std::string kind = Kind(node);
    if (kind == "histogram") AppendHistogram(node, &out);
    if (kind == "summarized") AppendSummarized(node, &out);
  }
  return out;
}

}  // namespace demo
