/*
 * Splits a byte stream into tokens with line and column positions, and converts token texts into
 * numbers and strings. Next records the bytes it consumes into the current token through small
 * helpers, which step through the buffer and call Refresh when it runs out. current_char_ is the
 * single byte of lookahead; it is 0 both at a real zero byte and at the end of input, and
 * read_error_ tells them apart. Errors go to the collector and scanning continues, so the parse
 * functions must give some result for text already reported as bad. The number helpers at the end
 * format and parse independently of locale.
 */
#include "tessera/io/tokenizer.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "keel/log/log.h"
#include "keel/strings/charconv.h"
#include "keel/strings/escaping.h"
#include "keel/strings/numbers.h"
#include "keel/strings/str_cat.h"
#include "keel/strings/str_format.h"
#include "tessera/io/zero_copy_stream.h"

namespace tessera {
namespace io {

// --- error collector ---------------------------------------------------------

ErrorCollector::~ErrorCollector() = default;

// By default the Record functions pass on to the Add functions, so a collector may override either
// kind. One that overrides neither error function ends in the fatal log below.
void ErrorCollector::RecordError(int line, int column, std::string_view message) {
  AddError(line, column, std::string(message));
}

void ErrorCollector::RecordWarning(int line, int column, std::string_view message) {
  AddWarning(line, column, std::string(message));
}

void ErrorCollector::AddError(int, int, const std::string&) {
  LOG(FATAL) << "AddError or RecordError must be implemented.";
}

// Unlike errors, warnings may be ignored: a collector that does not handle them drops them
// silently.
void ErrorCollector::AddWarning(int, int, const std::string&) {}

namespace {

// --- character classes -------------------------------------------------------
//
// ASCII only: a byte of 0x80 or more belongs to none of them.

struct Whitespace {
  // False because the class holds newline and tab, which move the position by something other than
  // one column. ConsumeZeroOrMore chooses its loop by this answer.
  static constexpr bool MovesColumnByOne() { return false; }
  static bool InClass(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
};
struct WhitespaceNoNewline {
  static constexpr bool MovesColumnByOne() { return false; }
  // The range starts at '\v' so that '\n' between it and '\t' is left out.
  static bool InClass(char c) { return c == ' ' || c == '\t' || (c >= '\v' && c <= '\r'); }
};
struct Unprintable {
  static constexpr bool MovesColumnByOne() { return false; }
  // Works for signed and unsigned char alike: a byte of 0x80 or more is either negative and fails
  // the first test, or large and fails the second. Zero is left out because it may also mean the
  // end of input.
  static bool InClass(char c) { return c > '\0' && c < ' '; }
};
struct Digit {
  static constexpr bool MovesColumnByOne() { return true; }
  static bool InClass(char c) { return c >= '0' && c <= '9'; }
};
struct OctalDigit {
  static constexpr bool MovesColumnByOne() { return true; }
  static bool InClass(char c) { return c >= '0' && c <= '7'; }
};
struct HexDigit {
  static constexpr bool MovesColumnByOne() { return true; }
  static bool InClass(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
};
struct Letter {
  static constexpr bool MovesColumnByOne() { return true; }
  static bool InClass(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
};
struct Alphanumeric {
  static constexpr bool MovesColumnByOne() { return true; }
  static bool InClass(char c) { return Letter::InClass(c) || Digit::InClass(c); }
};
struct Escape {
  // This class is only tested one byte at a time through TryConsumeOne, so the answer selects no
  // loop.
  static constexpr bool MovesColumnByOne() { return false; }
  static bool InClass(char c) {
    return c == 'a' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == 'v' ||
           c == '\\' || c == '?' || c == '\'' || c == '"';
  }
};
struct ExponentMarker {
  static constexpr bool MovesColumnByOne() { return false; }
  static bool InClass(char c) { return c == 'e' || c == 'E'; }
};
struct Sign {
  static constexpr bool MovesColumnByOne() { return false; }
  static bool InClass(char c) { return c == '+' || c == '-'; }
};

constexpr int kTabWidth = 8;

// 0-9, then 10-35 for letters of either case, 36 for every other byte.
int DigitValue(char c) { return keel::numbers_internal::kAsciiToInt[static_cast<uint8_t>(c)]; }

}  // namespace

// --- tokenizer -------------------------------------------------------------------

Tokenizer::Tokenizer(ZeroCopyInputStream* input, ErrorCollector* error_collector)
    : input_(input), error_collector_(error_collector) {
  // Loads the first byte, so that current_char_ is valid before the first call of Next.
  Refresh();
}

Tokenizer::~Tokenizer() {
  // buffer_pos_ is the index of the lookahead byte, which has not been consumed and so goes back
  // with the rest.
  if (buffer_size_ > buffer_pos_) input_->BackUp(buffer_size_ - buffer_pos_);
}

void Tokenizer::AddError(std::string_view message) {
  // Without a collector errors vanish, and scanning goes on in the same way.
  if (error_collector_ != nullptr) error_collector_->RecordError(line_, column_, message);
}

void Tokenizer::NextChar() {
  // The position moves past the byte being left.
  if (current_char_ == '\n') {
    ++line_;
    column_ = 0;
  } else if (current_char_ == '\t') {
    // Moves to the next multiple of eight: column 3 gives 3 + 8 - 3 = 8, and column 8 gives 16.
    column_ += kTabWidth - column_ % kTabWidth;
  } else {
    ++column_;
  }
  ++buffer_pos_;
  if (buffer_pos_ < buffer_size_) {
    current_char_ = buffer_[buffer_pos_];
  } else {
    Refresh();
  }
}

void Tokenizer::Refresh() {
  // Once the input has ended, its Next is not called again; the lookahead simply stays 0.
  if (read_error_) {
    current_char_ = '\0';
    return;
  }
  // A token that spans buffers keeps what this buffer holds of it.
  if (record_target_ != nullptr && record_start_ < buffer_size_) {
    // This must happen before the next call to the input, after which the old buffer may no longer
    // be valid.
    record_target_->append(buffer_ + record_start_, buffer_size_ - record_start_);
    // Recording continues from the first byte of the buffer about to be loaded.
    record_start_ = 0;
  }
  buffer_ = nullptr;
  // Set before the read so that at the end of input position and record start are both 0 and
  // StopRecording appends nothing more.
  buffer_pos_ = 0;
  const void* data = nullptr;
  // An input may hand out empty chunks, which do not mean the end, so the loop asks again until a
  // byte arrives or the read fails.
  do {
    if (!input_->Next(&data, &buffer_size_) || buffer_size_ < 0) {
      // A stream failure counts as the end of input.
      buffer_size_ = 0;
      read_error_ = true;
      current_char_ = '\0';
      return;
    }
  } while (buffer_size_ == 0);
  buffer_ = static_cast<const char*>(data);
  current_char_ = buffer_[0];
}

void Tokenizer::RecordTo(std::string* target) {
  record_target_ = target;
  // The lookahead byte is not consumed yet, so it becomes the first recorded one.
  record_start_ = buffer_pos_;
}

void Tokenizer::StopRecording() {
  // Only the part in the present buffer is missing here, since Refresh has saved the earlier
  // parts. Nothing is missing when the token ended exactly with its buffer.
  if (buffer_pos_ > record_start_) {
    record_target_->append(buffer_ + record_start_, buffer_pos_ - record_start_);
  }
  record_target_ = nullptr;
  record_start_ = -1;
}

void Tokenizer::StartToken() {
  current_.type = START;
  // The swap in Next leaves an older token in current_, so its text has to be emptied before
  // recording appends to it.
  current_.text.clear();
  current_.line = line_;
  current_.column = column_;
  RecordTo(&current_.text);
}

void Tokenizer::EndToken() {
  StopRecording();
  // The end column is exclusive: a three-letter token at column 4 ends at 7.
  current_.end_column = column_;
}

bool Tokenizer::TryConsume(char c) {
  if (current_char_ == c) {
    NextChar();
    return true;
  }
  return false;
}

template <typename CharClass>
bool Tokenizer::LookingAt() const {
  return CharClass::InClass(current_char_);
}

template <typename CharClass>
bool Tokenizer::TryConsumeOne() {
  if (CharClass::InClass(current_char_)) {
    NextChar();
    return true;
  }
  return false;
}

template <typename CharClass>
void Tokenizer::ConsumeZeroOrMore() {
  if constexpr (CharClass::MovesColumnByOne()) {
    // No byte of the class is a newline or a tab: a run within the buffer
    // moves the column by its length.
    while (CharClass::InClass(current_char_)) {
      // Starts one further on because the loop condition has already accepted the current byte.
      int pos = buffer_pos_ + 1;
      while (pos < buffer_size_ && CharClass::InClass(buffer_[pos])) ++pos;
      column_ += pos - buffer_pos_;
      buffer_pos_ = pos;
      if (pos < buffer_size_) {
        current_char_ = buffer_[pos];
        return;
      }
      // The run reached the end of the buffer, so the first byte of the next one decides whether
      // it goes on.
      Refresh();
    }
  } else {
    // Newlines and tabs one by one; the other bytes in runs as above.
    while (CharClass::InClass(current_char_)) {
      if (current_char_ == '\n' || current_char_ == '\t') {
        // NextChar knows how both bytes change line and column, which the run below cannot express
        // as a length.
        NextChar();
        continue;
      }
      int pos = buffer_pos_ + 1;
      while (pos < buffer_size_ && buffer_[pos] != '\n' && buffer_[pos] != '\t' &&
             CharClass::InClass(buffer_[pos])) {
        ++pos;
      }
      column_ += pos - buffer_pos_;
      buffer_pos_ = pos;
      if (pos < buffer_size_) {
        current_char_ = buffer_[pos];
      } else {
        Refresh();
      }
    }
  }
}

template <typename CharClass>
void Tokenizer::ConsumeOneOrMore(std::string_view error) {
  if (!CharClass::InClass(current_char_)) {
    // Nothing is consumed on failure, so the offending byte is left for the next token.
    AddError(error);
    return;
  }
  do {
    NextChar();
  } while (CharClass::InClass(current_char_));
}

bool Tokenizer::TryConsumeWhitespace() {
  // When newlines are reported, a run of blanks has to stop before '\n' so that TryConsumeNewline
  // can see it.
  if (report_newlines_) {
    if (TryConsumeOne<WhitespaceNoNewline>()) {
      ConsumeZeroOrMore<WhitespaceNoNewline>();
      current_.type = WHITESPACE;
      return true;
    }
    return false;
  }
  if (TryConsumeOne<Whitespace>()) {
    ConsumeZeroOrMore<Whitespace>();
    current_.type = WHITESPACE;
    // The blanks are consumed either way. False only tells Next not to return them, and it goes on
    // in the same round with what follows.
    return report_whitespace_;
  }
  return false;
}

bool Tokenizer::TryConsumeNewline() {
  // A newline becomes a token of its own only when both options are on.
  if (!report_whitespace_ || !report_newlines_) return false;
  if (TryConsume('\n')) {
    current_.type = NEWLINE;
    return true;
  }
  return false;
}

Tokenizer::NextCommentStatus Tokenizer::TryConsumeCommentStart() {
  // The first slash is taken before it is known whether a comment follows, and it cannot be put
  // back; hence the symbol built by hand below.
  if (comment_style_ == SLASH_COMMENTS && TryConsume('/')) {
    if (TryConsume('/')) return LINE_COMMENT;
    if (TryConsume('*')) return BLOCK_COMMENT;
    // A lone slash is a symbol.
    current_.type = SYMBOL;
    // Recording had already stopped when the slash was consumed, so the text and the position, one
    // column back, are filled in directly.
    current_.text.assign(1, '/');
    current_.line = line_;
    current_.column = column_ - 1;
    current_.end_column = column_;
    return SLASH_NOT_COMMENT;
  }
  if (comment_style_ == HASH_COMMENTS && TryConsume('#')) return LINE_COMMENT;
  return NO_COMMENT;
}

void Tokenizer::ConsumeLineComment() {
  while (current_char_ != '\0' && current_char_ != '\n') NextChar();
  // The newline belongs to the comment. This does nothing when the loop stopped at a zero byte or
  // the end of input.
  TryConsume('\n');
}

void Tokenizer::ConsumeBlockComment() {
  // The "/*" has been consumed; the comment started at its slash.
  const int start_line = line_;
  // Both opening characters have just been passed on the same line, hence two columns back.
  const int start_column = column_ - 2;
  while (true) {
    // Runs over the bytes that cannot end the comment, open a nested one, start a line or mark the
    // end of input.
    while (current_char_ != '\0' && current_char_ != '*' && current_char_ != '/' &&
           current_char_ != '\n') {
      NextChar();
    }
    if (TryConsume('\n')) {
      // A continuation line may begin with blanks and a '*'.
      ConsumeZeroOrMore<WhitespaceNoNewline>();
      if (TryConsume('*') && TryConsume('/')) break;
    } else if (TryConsume('*') && TryConsume('/')) {
      break;
    } else if (TryConsume('/') && current_char_ == '*') {
      // The '*' is left for the next round.
      AddError("\"/*\" inside block comment.  Block comments cannot be nested.");
    } else if (current_char_ == '\0') {
      // Two errors are given: one where the input ended and one where the comment began, since the
      // two may be far apart.
      AddError("End-of-file inside block comment.");
      if (error_collector_ != nullptr) {
        error_collector_->RecordError(start_line, start_column, "  Comment started here.");
      }
      break;
    }
  }
}

// The caller has consumed the opening quote. On an error that ends the literal the text so far
// still becomes a STRING token, lacking its closing quote.
void Tokenizer::ConsumeString(char delimiter) {
  while (true) {
    switch (current_char_) {
      case '\0':
        // A real zero byte ends the literal in the same way as the end of input.
        AddError("Unexpected end of string.");
        return;
      case '\n':
        if (!allow_multiline_strings_) {
          // The newline stays unconsumed, so the next token begins from a clean line and one
          // missing quote does not swallow the rest of the text.
          AddError("Multiline strings are not allowed. Did you miss a \"?.");
          return;
        }
        NextChar();
        break;
      case '\\': {
        NextChar();
        // Both quote characters are in this class, which keeps an escaped delimiter from closing
        // the literal.
        if (TryConsumeOne<Escape>()) {
          // A one-letter escape.
        } else if (TryConsumeOne<OctalDigit>()) {
          // Further octal digits are ordinary bytes of the literal here.
        } else if (TryConsume('x') || TryConsume('X')) {
          // One digit is enough. A second one is taken as an ordinary byte here and given its
          // meaning by ParseStringAppend.
          if (!TryConsumeOne<HexDigit>()) AddError("Expected hex digits for escape sequence.");
        } else if (TryConsume('u')) {
          if (!TryConsumeOne<HexDigit>() || !TryConsumeOne<HexDigit>() ||
              !TryConsumeOne<HexDigit>() || !TryConsumeOne<HexDigit>()) {
            AddError("Expected four hex digits for \\u escape sequence.");
          }
        } else if (TryConsume('U')) {
          // Eight digits, of which only 00000000 to 0010ffff are code points.
          if (!TryConsume('0') || !TryConsume('0') || !(TryConsume('0') || TryConsume('1')) ||
              !TryConsumeOne<HexDigit>() || !TryConsumeOne<HexDigit>() ||
              !TryConsumeOne<HexDigit>() || !TryConsumeOne<HexDigit>() ||
              !TryConsumeOne<HexDigit>()) {
            AddError("Expected eight hex digits up to 10ffff for \\U escape sequence");
          }
        } else {
          AddError("Invalid escape sequence in string literal.");
        }
        break;
      }
      default: {
        // Only the quote that opened the literal closes it; the other kind is ordinary text.
        if (current_char_ == delimiter) {
          NextChar();
          return;
        }
        if (current_char_ == '\t') {
          // A tab moves the column by a varying amount, so it cannot be part of the run below.
          NextChar();
          break;
        }
        // Ordinary bytes up to the next one that needs a look.
        int pos = buffer_pos_ + 1;
        while (pos < buffer_size_) {
          const char c = buffer_[pos];
          // A zero byte stops the run as well, so that the outer switch reports it.
          if (c == delimiter || c == '\\' || c == '\n' || c == '\t' || c == '\0') break;
          ++pos;
        }
        // No byte in the run is a tab or newline, so its length is also its width in columns.
        column_ += pos - buffer_pos_;
        buffer_pos_ = pos;
        if (pos < buffer_size_) {
          current_char_ = buffer_[pos];
        } else {
          Refresh();
        }
        break;
      }
    }
  }
}

// The caller has already consumed the first digit or the dot, and the flags say which it was.
// Errors are reported without giving up, so the result is a number token in any case.
Tokenizer::TokenType Tokenizer::ConsumeNumber(bool started_with_zero, bool started_with_dot) {
  bool is_float = false;
  if (started_with_zero && (TryConsume('x') || TryConsume('X'))) {
    ConsumeOneOrMore<HexDigit>("\"0x\" must be followed by hex digits.");
  } else if (started_with_zero && LookingAt<Digit>()) {
    // In "0128" this takes "12" and stops at the 8; after the error the remaining digits are
    // consumed too, so the bad number stays one token. "0" and "0.5" do not come here, as no digit
    // follows the zero.
    ConsumeZeroOrMore<OctalDigit>();
    if (LookingAt<Digit>()) {
      AddError("Numbers starting with leading zero must be in octal.");
      ConsumeZeroOrMore<Digit>();
    }
  } else {
    if (started_with_dot) {
      is_float = true;
      ConsumeZeroOrMore<Digit>();
    } else {
      ConsumeZeroOrMore<Digit>();
      if (TryConsume('.')) {
        is_float = true;
        ConsumeZeroOrMore<Digit>();
      }
    }
    // An exponent alone makes a float: "1e5" needs no dot.
    if (TryConsumeOne<ExponentMarker>()) {
      TryConsumeOne<Sign>();
      ConsumeOneOrMore<Digit>("\"e\" must be followed by exponent.");
      is_float = true;
    }
    // With the option on, the suffix makes even "1f" a float.
    if (allow_f_after_float_ && (TryConsume('f') || TryConsume('F'))) is_float = true;
  }

  // For "12ab" the token is "12" with an error, and "ab" stays in the input as the next token.
  if (LookingAt<Letter>() && require_space_after_number_) {
    AddError("Need space between number and identifier.");
  } else if (current_char_ == '.') {
    // "1.2.3" ends up here with the second dot as lookahead. The dot is not consumed.
    if (is_float) {
      AddError("Already saw decimal point or exponent; can't have another one.");
    } else {
      // Only hex and octal numbers get here, because the decimal branch would have consumed the
      // dot itself.
      AddError("Hex and octal numbers must be integers.");
    }
  }
  return is_float ? FLOAT : INTEGER;
}

// Returns true with one token in current_, or false with an END token at the final position.
// Comments, and blanks that are not reported, only send the loop round again.
bool Tokenizer::Next() {
  // Every path below rewrites the current token.
  std::swap(previous_, current_);
  while (!read_error_) {
    // Recording starts before it is known whether blanks follow; if they are not reported, a
    // second StartToken begins the real token further down.
    StartToken();
    const bool report_token = TryConsumeWhitespace() || TryConsumeNewline();
    EndToken();
    if (report_token) return true;

    switch (TryConsumeCommentStart()) {
      case LINE_COMMENT:
        ConsumeLineComment();
        continue;
      case BLOCK_COMMENT:
        ConsumeBlockComment();
        continue;
      case SLASH_NOT_COMMENT:
        return true;
      case NO_COMMENT:
        break;
    }

    // Blanks may have used up the input, and the 0 in the lookahead would otherwise be taken for a
    // bad control character.
    if (read_error_) break;

    if (LookingAt<Unprintable>() || current_char_ == '\0') {
      AddError("Invalid control characters encountered in text.");
      // One error covers the whole run of such bytes, which the loop below discards without
      // further reports.
      NextChar();
      // A 0 byte is also what the end of input looks like, so only real ones
      // (before a read error) are skipped.
      while (TryConsumeOne<Unprintable>() || (!read_error_ && TryConsume('\0'))) {
      }
      continue;
    }

    StartToken();
    if (TryConsumeOne<Letter>()) {
      ConsumeZeroOrMore<Alphanumeric>();
      current_.type = IDENTIFIER;
    } else if (TryConsume('0')) {
      current_.type = ConsumeNumber(true, false);
    } else if (TryConsume('.')) {
      if (TryConsumeOne<Digit>()) {
        // previous_ is the token last returned. The error is for "foo.5", where the number touches
        // the identifier; "foo .5" has a gap between the columns and passes.
        if (previous_.type == IDENTIFIER && current_.line == previous_.line &&
            current_.column == previous_.end_column) {
          // The '.' lies two columns back, before the digit.
          if (error_collector_ != nullptr) {
            error_collector_->RecordError(line_, column_ - 2,
                                          "Need space between identifier and decimal point.");
          }
        }
        current_.type = ConsumeNumber(false, true);
      } else {
        current_.type = SYMBOL;
      }
    } else if (TryConsumeOne<Digit>()) {
      current_.type = ConsumeNumber(false, false);
    } else if (TryConsume('"')) {
      ConsumeString('"');
      current_.type = STRING;
    } else if (TryConsume('\'')) {
      ConsumeString('\'');
      current_.type = STRING;
    } else {
      // Each such byte is reported and becomes a SYMBOL of its own, so a two-byte UTF-8 character
      // outside strings and comments gives two errors and two tokens.
      if (static_cast<uint8_t>(current_char_) >= 0x80) {
        AddError(keel::StrCat("Interpreting non ascii codepoint ",
                              static_cast<int>(static_cast<uint8_t>(current_char_)), "."));
      }
      NextChar();
      current_.type = SYMBOL;
    }
    EndToken();
    return true;
  }

  current_.type = END;
  current_.text.clear();
  // Line and column lie just behind the last byte, so an error about a missing token can point
  // there.
  current_.line = line_;
  current_.column = column_;
  current_.end_column = column_;
  return false;
}

// --- value functions ---------------------------------------------------------

bool Tokenizer::ParseInteger(std::string_view text, uint64_t max_value, uint64_t* output) {
  // *output is written only on success. A bare "0x", which the scanner has already reported, has
  // no digits to read and gives 0.
  size_t pos = 0;
  uint64_t base = 10;
  if (!text.empty() && text[0] == '0') {
    if (text.size() >= 2 && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      pos = 2;
    } else {
      // "0" alone is treated as octal as well, with the same value.
      base = 8;
    }
  }
  // Multiplying a value at or above this by the base overflows 64 bits.
  const uint64_t overflow_if_mul_base = std::numeric_limits<uint64_t>::max() / base + 1;

  uint64_t result = 0;
  // Leading zeros, and the first non-zero digit, need no multiplication.
  while (pos < text.size()) {
    const int digit = DigitValue(text[pos++]);
    // Letters count from 10 and other bytes give 36, so this one test rejects every character that
    // is not a digit of the base.
    if (static_cast<uint64_t>(digit) >= base) return false;
    if (digit != 0) {
      result = static_cast<uint64_t>(digit);
      break;
    }
  }
  for (; pos < text.size(); ++pos) {
    const int digit = DigitValue(text[pos]);
    if (static_cast<uint64_t>(digit) >= base) return false;
    // For base 10 the bound is 1844674407370955162. The largest value below it, times ten, is
    // 18446744073709551610, which still fits in 64 bits.
    if (result >= overflow_if_mul_base) return false;
    result = result * base + static_cast<uint64_t>(digit);
    // Adding the digit can still overflow: 18446744073709551616 wraps to 0. As result starts at 1
    // or more, a product that did not wrap is never below the base, so a smaller value proves the
    // wrap.
    if (result < base) return false;  // wrapped around
  }
  if (result > max_value) return false;
  *output = result;
  return true;
}

double Tokenizer::ParseFloat(std::string_view text) {
  // NoLocaleStrtod needs a NUL-terminated text.
  const std::string copy(text);
  const char* start = copy.c_str();
  const char* end = start;
  const double result = NoLocaleStrtod(start, &end);

  // The scanner returns "1e" and "1e+" (with an error) and, when asked,
  // an 'f' suffix; all of those are floats it may hand over.
  if (*end == 'e' || *end == 'E') {
    // Steps over an exponent mark without digits, so that such text, already reported by the
    // scanner, is not logged as impossible.
    ++end;
    if (*end == '-' || *end == '+') ++end;
  }
  if (*end == 'f' || *end == 'F') ++end;

  // All of the text must have been used. A minus sign is refused because the scanner makes it a
  // separate symbol. The value is returned even after the message.
  if (static_cast<size_t>(end - start) != copy.size() || *start == '-') {
    LOG(ERROR) << " Tokenizer::ParseFloat() passed text that could not have been tokenized as a "
                  "float: "
               << keel::CEscape(text);
  }
  return result;
}

namespace {

bool IsHeadSurrogate(uint32_t code_point) { return code_point >= 0xD800 && code_point < 0xDC00; }
bool IsTrailSurrogate(uint32_t code_point) { return code_point >= 0xDC00 && code_point < 0xE000; }

// Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
uint32_t AssembleUtf16(uint32_t head, uint32_t trail) {
  return 0x10000 + ((head - 0xD800) << 10) + (trail - 0xDC00);
}

// The byte at `pos`, or 0 past the end (the text as a NUL-terminated one).
char At(std::string_view text, size_t pos) { return pos < text.size() ? text[pos] : '\0'; }

// Reads `count` digits from `pos` without checking that they are hex (the
// scanner has reported bad ones); false when the text ends first.
bool ReadHexDigits(std::string_view text, size_t pos, int count, uint32_t* result) {
  *result = 0;
  if (count == 0) return false;
  // A bad digit counts as 36 and merely distorts the result. A zero byte inside the text is
  // treated as its end.
  for (int i = 0; i < count; ++i) {
    const char c = At(text, pos + static_cast<size_t>(i));
    if (c == '\0') return false;
    *result = (*result << 4) + static_cast<uint32_t>(DigitValue(c));
  }
  return true;
}

// `pos` is at the 'u' or 'U' of an escape. On success stores the code point
// (a surrogate pair combined) and returns the position after the escape;
// else returns `pos`.
size_t FetchUnicodePoint(std::string_view text, size_t pos, uint32_t* code_point) {
  const int count = text[pos] == 'u' ? 4 : 8;
  if (!ReadHexDigits(text, pos + 1, count, code_point)) return pos;
  // One for the letter itself, then its digits.
  size_t p = pos + 1 + static_cast<size_t>(count);
  // A head surrogate may be followed by its trail, which only \u can write.
  if (IsHeadSurrogate(*code_point) && At(text, p) == '\\' && At(text, p + 1) == 'u') {
    uint32_t trail = 0;
    if (ReadHexDigits(text, p + 2, 4, &trail) && IsTrailSurrogate(trail)) {
      *code_point = AssembleUtf16(*code_point, trail);
      // The second escape is six bytes long: backslash, u and four digits.
      p += 6;
    }
    // Otherwise the head surrogate stands alone.
  }
  return p;
}

// Writes one to four bytes by size: U+00E9 becomes C3 A9. A lone surrogate is not singled out; it
// lies below 0x10000 and is written as three bytes.
void AppendUtf8(uint32_t code_point, std::string* output) {
  char bytes[4];
  int size;
  if (code_point <= 0x7F) {
    bytes[0] = static_cast<char>(code_point);
    size = 1;
  } else if (code_point <= 0x7FF) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    size = 2;
  } else if (code_point <= 0xFFFF) {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    size = 3;
  } else if (code_point <= 0x10FFFF) {
    bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    size = 4;
  } else {
    // Beyond Unicode: the escape is kept as text.
    output->append(keel::StrFormat("\\U%08x", code_point));
    return;
  }
  output->append(bytes, static_cast<size_t>(size));
}

char TranslateEscape(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
      return '\\';
    case '?':
      return '?';
    case '\'':
      return '\'';
    case '"':
      return '"';
    default:
      // The scanner has reported it.
      return '?';
  }
}

}  // namespace

void Tokenizer::ParseStringAppend(std::string_view text, std::string* output) {
  if (text.empty()) {
    LOG(ERROR) << " Tokenizer::ParseStringAppend() passed text that could not have been "
                  "tokenized as a string: "
               << keel::CEscape(text);
    return;
  }
  output->reserve(output->size() + text.size());

  // Bad escapes were reported while scanning; here they only need some
  // result.
  const size_t size = text.size();
  // Begins after the opening quote, which is not checked but is compared with the last byte
  // further down.
  for (size_t pos = 1; pos < size; ++pos) {
    const char c = text[pos];
    // A backslash that is the last byte, or stands before a zero byte, has nothing to escape and
    // is copied as it is.
    if (c == '\\' && At(text, pos + 1) != '\0') {
      ++pos;
      const char e = text[pos];
      if (OctalDigit::InClass(e)) {
        // Takes up to three octal digits: \101 is 64 + 1 = 65, an 'A'. \777 is 511, of which the
        // cast keeps the low byte, 0xFF.
        int code = DigitValue(e);
        if (OctalDigit::InClass(At(text, pos + 1))) {
          ++pos;
          code = code * 8 + DigitValue(text[pos]);
        }
        if (OctalDigit::InClass(At(text, pos + 1))) {
          ++pos;
          code = code * 8 + DigitValue(text[pos]);
        }
        output->push_back(static_cast<char>(code));
      } else if (e == 'x' || e == 'X') {
        // At most two digits belong to the escape, so \x414 is 'A' followed by a plain '4'.
        // Without a digit the result is a zero byte.
        int code = 0;
        if (HexDigit::InClass(At(text, pos + 1))) {
          ++pos;
          code = DigitValue(text[pos]);
        }
        if (HexDigit::InClass(At(text, pos + 1))) {
          ++pos;
          code = code * 16 + DigitValue(text[pos]);
        }
        output->push_back(static_cast<char>(code));
      } else if (e == 'u' || e == 'U') {
        uint32_t code_point = 0;
        const size_t end = FetchUnicodePoint(text, pos, &code_point);
        if (end == pos) {
          // Not enough digits: keep the letter.
          output->push_back(e);
        } else {
          AppendUtf8(code_point, output);
          // The loop adds one itself, so pos is left on the last byte of the escape.
          pos = end - 1;
        }
      } else {
        output->push_back(TranslateEscape(e));
      }
    } else if (c == text[0] && pos + 1 == size) {
      // The closing quote.
    } else {
      // Also copies a last byte that differs from the opening quote, as in an unterminated
      // literal, and an unescaped quote in the middle.
      output->push_back(c);
    }
  }
}

// Matches what Next returns as an IDENTIFIER: an ASCII letter or underscore, then letters,
// underscores and digits. The empty text is not one.
bool Tokenizer::IsIdentifier(std::string_view text) {
  if (text.empty() || !Letter::InClass(text[0])) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (!Alphanumeric::InClass(text[i])) return false;
  }
  return true;
}

// --- number text ---------------------------------------------------------------

double NoLocaleStrtod(const char* text, const char** end) {
  // Gives the result a defined value should the parser store none.
  double value = 0.0;
  const keel::from_chars_result result =
      keel::from_chars(text, text + std::strlen(text), value, keel::chars_format::general);
  // The same code reports both overflow and underflow. The comparison with 1 separates them, since
  // an underflow leaves a value close to zero.
  if (result.ec == ERANGE) {
    // The library leaves the largest finite double on overflow; an
    // underflow keeps its result.
    if (value > 1.0) {
      value = std::numeric_limits<double>::infinity();
    } else if (value < -1.0) {
      value = -std::numeric_limits<double>::infinity();
    }
  }
  // Lets the caller see how much of the text was used; ParseFloat depends on it.
  if (end != nullptr) *end = result.ptr;
  return value;
}

float SafeDoubleToFloat(double value) {
  // The largest float, and the midpoint between it and 2^128: values up to
  // the midpoint round down to the largest float.
  constexpr double kMaxFloat = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kMidpoint = 3.4028235677973366e38;
  // Converting a double outside the float range is undefined in C++, so these values are settled
  // by comparison: 3.4028235e38 lies below the midpoint and gives the largest float, 3.5e38 gives
  // infinity. A NaN fails both tests and reaches the plain conversion.
  if (value > kMaxFloat) {
    return value <= kMidpoint ? std::numeric_limits<float>::max()
                              : std::numeric_limits<float>::infinity();
  }
  if (value < -kMaxFloat) {
    return value >= -kMidpoint ? -std::numeric_limits<float>::max()
                               : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

namespace {

bool IsValidFloatChar(char c) {
  // The characters a formatted number may hold besides its radix; the first one outside this set
  // is therefore taken to be the radix.
  return (c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Makes the radix a '.', whatever text the formatter used for it.
void DelocalizeRadix(char* buffer) {
  if (std::strchr(buffer, '.') != nullptr) return;
  while (IsValidFloatChar(*buffer)) ++buffer;
  if (*buffer == '\0') return;  // an integer
  *buffer = '.';
  ++buffer;
  if (!IsValidFloatChar(*buffer) && *buffer != '\0') {
    // A radix of several bytes: drop the rest of it.
    char* target = buffer;
    // For "1,5" the text is already right once the comma is replaced. Only a radix of several
    // bytes leaves something behind the dot to remove.
    do {
      ++buffer;
    } while (!IsValidFloatChar(*buffer) && *buffer != '\0');
    // The ranges overlap, so memcpy would not do. The extra byte moves the terminating NUL along.
    std::memmove(target, buffer, std::strlen(buffer) + 1);
  }
}

}  // namespace

// The caller has to provide at least 32 bytes, the limit passed to the formatter. The length
// returned leaves out the terminating NUL, which the copies below include.
size_t SimpleDtoaToBuffer(double value, char* buffer) {
  if (value == std::numeric_limits<double>::infinity()) {
    std::memcpy(buffer, "inf", 4);
    return 3;
  }
  if (value == -std::numeric_limits<double>::infinity()) {
    std::memcpy(buffer, "-inf", 5);
    return 4;
  }
  // NaN has to be dealt with first, because it never equals itself and the round-trip test further
  // down could not succeed.
  if (std::isnan(value)) {
    std::memcpy(buffer, "nan", 4);
    return 3;
  }
  keel::SNPrintF(buffer, 32, "%.*g", 15, value);
  // Fifteen digits keep 0.1 short, but 1.0 / 3 does not survive them and is written again as
  // 0.33333333333333331. Seventeen digits are enough to restore any double.
  if (NoLocaleStrtod(buffer, nullptr) != value) {
    keel::SNPrintF(buffer, 32, "%.*g", 17, value);
  }
  DelocalizeRadix(buffer);
  return std::strlen(buffer);
}

std::string SimpleDtoa(double value) {
  char buffer[32];
  // Both arguments are evaluated before the string copies anything, so the buffer is filled by
  // then whatever their order.
  return std::string(buffer, SimpleDtoaToBuffer(value, buffer));
}

std::string SimpleFtoa(float value) {
  char buffer[32];
  keel::numbers_internal::FloatToBuffer(value, buffer);
  return buffer;
}

}  // namespace io
}  // namespace tessera
