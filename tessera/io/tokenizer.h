// The lexer of the tessera text format, and the number text of the runtime.
//
// A Tokenizer splits the bytes of a ZeroCopyInputStream into identifiers,
// integers, floats, quoted strings and one-byte symbols, skipping comments
// and whitespace (or returning whitespace as tokens on request). Lexical
// errors go to an ErrorCollector with a zero-based line and column (tabs
// advance the column to the next multiple of 8); scanning always goes on.
// The static functions turn token text into values, and the free functions
// read and write floating-point text without regard to the C locale.
//
// A tokenizer belongs to one thread at a time and holds no locks; the
// static and free functions are pure and may be called from any thread.
#ifndef TESSERA_IO_TOKENIZER_H_
#define TESSERA_IO_TOKENIZER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tessera {
namespace io {

class ZeroCopyInputStream;

// Receives positioned diagnostics of text input. Lines and columns are
// zero-based; a collector that shows them to people adds 1 to each. Every
// collector of the system overrides RecordError and RecordWarning.
class ErrorCollector {
 public:
  ErrorCollector() = default;
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;
  virtual ~ErrorCollector();

  // By default these forward to AddError and AddWarning.
  virtual void RecordError(int line, int column, std::string_view message);
  virtual void RecordWarning(int line, int column, std::string_view message);

  // The older forms. AddError without an override of either ends the
  // process with "AddError or RecordError must be implemented."; AddWarning
  // does nothing.
  virtual void AddError(int line, int column, const std::string& message);
  virtual void AddWarning(int line, int column, const std::string& message);
};

class Tokenizer {
 public:
  // `input` and `error_collector` are not owned and must outlive the
  // tokenizer; `error_collector` may be null (errors are then dropped). The
  // constructor fetches the first buffer but reads no token: call Next.
  Tokenizer(ZeroCopyInputStream* input, ErrorCollector* error_collector);
  // Hands unread buffered bytes back to the stream, which is then just
  // after the last byte consumed.
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  enum TokenType {
    START = 0,       // no token read yet
    END = 1,         // end of input (or a read error of the stream)
    IDENTIFIER = 2,  // a letter or '_', then letters, digits and '_'
    INTEGER = 3,     // decimal, octal (leading 0) or hexadecimal (0x) digits
    FLOAT = 4,       // digits with a point, an exponent or an 'f' suffix
    STRING = 5,      // a quoted literal, quotes and escapes included
    SYMBOL = 6,      // any other single byte
    WHITESPACE = 7,  // a run of whitespace (only while reported)
    NEWLINE = 8,     // one newline (only while whitespace and newlines are reported)
  };

  struct Token {
    TokenType type = START;
    std::string text;  // exactly the source bytes
    int line = 0;      // zero-based
    int column = 0;    // zero-based, tab stops of 8
    int end_column = 0;
  };

  enum CommentStyle {
    SLASH_COMMENTS = 0,  // "//" to end of line, "/*" to "*/"
    HASH_COMMENTS = 1,   // '#' to end of line
  };

  const Token& current() const { return current_; }
  const Token& previous() const { return previous_; }

  // Moves the current token into the previous one and reads the next. False
  // at the end of input (the current token is then END), and on every later
  // call.
  bool Next();

  // Settings; each takes effect with the next token.
  void set_allow_f_after_float(bool value) { allow_f_after_float_ = value; }
  void set_comment_style(CommentStyle style) { comment_style_ = style; }
  void set_require_space_after_number(bool value) { require_space_after_number_ = value; }
  void set_allow_multiline_strings(bool value) { allow_multiline_strings_ = value; }
  // Turning whitespace reporting off also turns newline reporting off.
  void set_report_whitespace(bool value) {
    report_whitespace_ = value;
    report_newlines_ &= value;
  }
  void set_report_newlines(bool value) { report_newlines_ = value; }
  bool report_whitespace() const { return report_whitespace_; }
  bool report_newlines() const { return report_newlines_; }

  // The value of an INTEGER token's text (no sign; 0x prefix for hex, a
  // leading 0 for octal). False on a digit outside the base, on overflow of
  // 64 bits, or when the value exceeds `max_value`; "0" and "0x" give 0.
  static bool ParseInteger(std::string_view text, uint64_t max_value, uint64_t* output);
  // The value of a FLOAT token's text. Text the tokenizer cannot have
  // produced writes an ERROR line; the parsed value is returned anyway.
  static double ParseFloat(std::string_view text);
  // Appends the unescaped bytes of a STRING token's text (opening quote
  // first) to `output`. Empty text writes an ERROR line and appends nothing.
  static void ParseStringAppend(std::string_view text, std::string* output);
  static void ParseString(std::string_view text, std::string* output) {
    output->clear();
    ParseStringAppend(text, output);
  }
  // Not empty, a letter or '_' first, then letters, digits and '_'.
  static bool IsIdentifier(std::string_view text);

 private:
  enum NextCommentStatus { LINE_COMMENT, BLOCK_COMMENT, SLASH_NOT_COMMENT, NO_COMMENT };

  void NextChar();
  void Refresh();
  void RecordTo(std::string* target);
  void StopRecording();
  void StartToken();
  void EndToken();
  void AddError(std::string_view message);

  bool TryConsume(char c);
  template <typename CharClass>
  bool LookingAt() const;
  template <typename CharClass>
  bool TryConsumeOne();
  template <typename CharClass>
  void ConsumeZeroOrMore();
  template <typename CharClass>
  void ConsumeOneOrMore(std::string_view error);

  bool TryConsumeWhitespace();
  bool TryConsumeNewline();
  NextCommentStatus TryConsumeCommentStart();
  void ConsumeLineComment();
  void ConsumeBlockComment();
  void ConsumeString(char delimiter);
  TokenType ConsumeNumber(bool started_with_zero, bool started_with_dot);

  Token current_;
  Token previous_;

  ZeroCopyInputStream* const input_;
  ErrorCollector* const error_collector_;

  char current_char_ = '\0';  // 0 at end of input
  const char* buffer_ = nullptr;
  int buffer_size_ = 0;
  int buffer_pos_ = 0;
  bool read_error_ = false;

  int line_ = 0;
  int column_ = 0;

  // The string collecting the current token's text, and where in the buffer
  // recording started (-1 when not recording).
  std::string* record_target_ = nullptr;
  int record_start_ = -1;

  bool allow_f_after_float_ = false;
  CommentStyle comment_style_ = SLASH_COMMENTS;
  bool require_space_after_number_ = true;
  bool allow_multiline_strings_ = false;
  bool report_whitespace_ = false;
  bool report_newlines_ = false;
};

// Reads the NUL-terminated decimal (or 0x-prefixed hexadecimal) text at
// `text` in the C locale's format whatever the process locale. A value too
// large for a double gives +-infinity. When `end` is not null it receives
// where parsing stopped (`text` itself when nothing was read; the result is
// then 0).
double NoLocaleStrtod(const char* text, const char** end);

// `value` as a float; finite values beyond the largest float round to it up
// to the midpoint towards 2^128 and become infinity beyond. NaN stays NaN.
float SafeDoubleToFloat(double value);

// "inf", "-inf", "nan", or "%.15g" of `value` when that reads back exactly,
// else "%.17g"; the radix is always '.'.
std::string SimpleDtoa(double value);
// SimpleDtoa's text, NUL-terminated, into `buffer` (room for 32 bytes);
// returns its length.
size_t SimpleDtoaToBuffer(double value, char* buffer);

// The shortest decimal text that reads back as `value` ("nan", "inf",
// "-inf", "0" and "-0" for the special values).
std::string SimpleFtoa(float value);

}  // namespace io
}  // namespace tessera

#endif  // TESSERA_IO_TOKENIZER_H_
