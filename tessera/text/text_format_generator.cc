// The text generator of the printer.
#include <cstring>

#include "keel/log/log.h"
#include "tessera/io/zero_copy_stream.h"
#include "tessera/text/text_format.h"

namespace tessera {

namespace {

// What the marker option inserts: nothing, in this system.
constexpr std::string_view kSilentMarker = "";

}  // namespace

TextFormat::BaseTextGenerator::~BaseTextGenerator() = default;

// --- the text generator ------------------------------------------------------

TextFormat::Printer::TextGenerator::TextGenerator(io::ZeroCopyOutputStream* output,
                                                  bool insert_silent_marker,
                                                  int initial_indent_level)
    : output_(output),
      insert_silent_marker_(insert_silent_marker),
      indent_level_(initial_indent_level),
      initial_indent_level_(initial_indent_level) {}

// Ends the generator's hold on the stream. buffer_size_ is the unwritten room in the current
// chunk, so 3 bytes written to a 16-byte chunk give 13 back. No chunk was taken while buffer_ is
// null, and after a refusal there is no current chunk to return from. The stream's final length is
// right only after this has run.
TextFormat::Printer::TextGenerator::~TextGenerator() {
  if (!failed_ && buffer_ != nullptr) output_->BackUp(buffer_size_);
}

void TextFormat::Printer::TextGenerator::Indent() { ++indent_level_; }

void TextFormat::Printer::TextGenerator::Outdent() {
  // The level may drop one step below the initial one before this refuses: from an initial 2, the
  // first Outdent gives 1 and the next is refused because 1 < 2.
  if (indent_level_ == 0 || indent_level_ < initial_indent_level_) {
    LOG(ERROR) << " Outdent() without matching Indent().";
    return;
  }
  --indent_level_;
}

size_t TextFormat::Printer::TextGenerator::IndentationWidth() const {
  // A level below 0 is clamped before the cast, which would otherwise turn it into a huge size_t.
  return 2 * static_cast<size_t>(indent_level_ > 0 ? indent_level_ : 0);
}

void TextFormat::Printer::TextGenerator::Print(const char* text, size_t size) {
  // Without indentation there is nothing to insert after inner line breaks, so the text goes out
  // in one piece and just its last byte decides whether a new line begins.
  if (indent_level_ <= 0) {
    Write(text, size);
    if (size > 0 && text[size - 1] == '\n') at_start_of_line_ = true;
    return;
  }
  // Each line gets its indentation together with its first piece.
  const char* const end = text + size;
  while (text != end) {
    const void* newline = std::memchr(text, '\n', static_cast<size_t>(end - text));
    if (newline == nullptr) {
      Write(text, static_cast<size_t>(end - text));
      return;
    }
    const char* const piece_end = static_cast<const char*>(newline) + 1;
    Write(text, static_cast<size_t>(piece_end - text));
    // Must follow Write, which clears the flag. After a final line break the loop ends with the
    // flag set, so the next Print indents at whatever level holds by then.
    at_start_of_line_ = true;
    text = piece_end;
  }
}

void TextFormat::Printer::TextGenerator::PrintMarker() {
  if (insert_silent_marker_) {
    // Clearing the flag first limits the marker to the first PrintWithMarker call of this
    // generator, whichever overload that is.
    insert_silent_marker_ = false;
    Print(kSilentMarker);
  }
}

void TextFormat::Printer::TextGenerator::PrintWithMarker(std::string_view first,
                                                         std::string_view second) {
  Print(first);
  PrintMarker();
  Print(second);
}

void TextFormat::Printer::TextGenerator::PrintWithMarker(std::string_view text) {
  Print(text);
  PrintMarker();
}

void TextFormat::Printer::TextGenerator::Write(const char* data, size_t size) {
  // Most pieces are short and fit the chunk in the middle of a line.
  if (!at_start_of_line_ && size <= static_cast<size_t>(buffer_size_)) {
    std::memcpy(buffer_, data, size);
    buffer_ += size;
    buffer_size_ -= static_cast<int>(size);
    return;
  }
  // Empty text returns before the line-start flag is touched, so it neither writes indentation nor
  // uses up the line start.
  if (failed_ || size == 0) return;
  if (at_start_of_line_) {
    at_start_of_line_ = false;
    WriteIndent();
    if (failed_) return;
  }
  // Text that exactly fills the chunk leaves the loop, so another chunk is requested only when
  // more bytes need it. A chunk of size 0 just goes round again.
  while (size > static_cast<size_t>(buffer_size_)) {
    // Fill the rest of this chunk and ask for the next one.
    if (buffer_size_ > 0) {
      std::memcpy(buffer_, data, static_cast<size_t>(buffer_size_));
      data += buffer_size_;
      size -= static_cast<size_t>(buffer_size_);
    }
    void* chunk = nullptr;
    if (!output_->Next(&chunk, &buffer_size_) || buffer_size_ < 0) {
      failed_ = true;
      // Zero room keeps later non-empty text off the fast path above and makes Reserve return
      // null, so nothing is copied through the stale buffer_.
      buffer_size_ = 0;
      return;
    }
    buffer_ = static_cast<char*>(chunk);
  }
  std::memcpy(buffer_, data, size);
  buffer_ += size;
  buffer_size_ -= static_cast<int>(size);
}

void TextFormat::Printer::TextGenerator::WriteIndent() {
  if (indent_level_ == 0) return;
  size_t size = IndentationWidth();
  // Indentation may span chunks: four spaces into fresh 3-byte chunks become three in the first
  // and one in the second.
  while (size > static_cast<size_t>(buffer_size_)) {
    if (buffer_size_ > 0) {
      std::memset(buffer_, ' ', static_cast<size_t>(buffer_size_));
      size -= static_cast<size_t>(buffer_size_);
    }
    void* chunk = nullptr;
    if (!output_->Next(&chunk, &buffer_size_) || buffer_size_ < 0) {
      failed_ = true;
      buffer_size_ = 0;
      return;
    }
    buffer_ = static_cast<char*>(chunk);
  }
  std::memset(buffer_, ' ', size);
  buffer_ += size;
  buffer_size_ -= static_cast<int>(size);
}

}  // namespace tessera
