// The text generator over real output streams: indentation, chunking, a
// stream that refuses, and the Outdent rule.
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tessera/io/zero_copy_stream_impl.h"
#include "tessera/text/chunked_output_for_testing.h"
#include "tessera/text/text_format.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;
using Generator = TextFormat::Printer::TextGenerator;

using io_testing::ChunkedOutput;

// A fixed sequence of generator calls used by several tests.
void PrintSample(Generator& generator) {
  generator.Print("id: 7\n");
  generator.Print("child");
  // The marker's place is between the two pieces, which still join up as one line.
  generator.PrintWithMarker(" ", "{\n");
  generator.Indent();
  generator.Print("on: true\n");
  generator.Print("inner {\n");
  generator.Indent();
  // Two lines in a single call, so the generator has to split the text itself to indent both.
  generator.Print("a\nb\n");
  generator.Outdent();
  generator.Print("}\n");
  generator.Outdent();
  generator.Print("}\n");
  // Comes after the two-piece call, so with the marker option on, the once-only flag is already
  // cleared here.
  generator.PrintWithMarker(": ");
  generator.Print("x\n");
}

constexpr char kSample[] =
    "id: 7\n"
    "child {\n"
    "  on: true\n"
    "  inner {\n"
    "    a\n"
    "    b\n"
    "  }\n"
    "}\n"
    ": x\n";

TEST(TextGeneratorTest, IndentsEveryLineWhateverTheChunks) {
  // The longest sample line has 11 bytes, so even 9-byte chunks split lines, and sizes 1 to 3 also
  // split the four-space indentation. The whole text is 57 bytes, far below the limit of 1000
  // chunks.
  for (int chunk_size = 1; chunk_size <= 9; ++chunk_size) {
    SCOPED_TRACE(chunk_size);
    ChunkedOutput output(chunk_size, 1000);
    {
      Generator generator(&output, /*insert_silent_marker=*/false, /*initial_indent_level=*/0);
      PrintSample(generator);
      EXPECT_FALSE(generator.failed());
    }
    // Read after the inner scope closes, since the generator's destructor trims the unused '?'
    // filler from the last chunk.
    EXPECT_EQ(output.bytes(), kSample);
  }
}

TEST(TextGeneratorTest, TheSilentMarkerIsEmpty) {
  std::string text;
  {
    io::StringOutputStream output(&text);
    // Declared after the stream so that it is destroyed first: its destructor still calls BackUp
    // on the stream.
    Generator generator(&output, /*insert_silent_marker=*/true, 0);
    PrintSample(generator);
  }
  EXPECT_EQ(text, kSample);
}

TEST(TextGeneratorTest, InitialLevelIndentsFromTheFirstLine) {
  mv_testing::ScopedLogCapture capture;
  std::string text;
  {
    io::StringOutputStream output(&text);
    Generator generator(&output, false, 2);
    EXPECT_EQ(generator.IndentationWidth(), 4u);
    generator.Print("a\nb\n");
    generator.Outdent();  // 2 -> 1
    EXPECT_EQ(generator.IndentationWidth(), 2u);
    generator.Print("c\n");
    generator.Outdent();  // below the initial level: refused
    EXPECT_EQ(generator.IndentationWidth(), 2u);
    // The refused call left the level at 1, so this line keeps two spaces.
    generator.Print("d\n");
  }
  EXPECT_EQ(text, "    a\n    b\n  c\n  d\n");
  EXPECT_THAT(capture.texts(), ElementsAre(" Outdent() without matching Indent()."));
}

TEST(TextGeneratorTest, OutdentAtLevelZeroIsRefused) {
  mv_testing::ScopedLogCapture capture;
  std::string text;
  {
    io::StringOutputStream output(&text);
    Generator generator(&output, false, 0);
    // Current and initial level are both 0, so it is the level-zero half of the check that refuses
    // here.
    generator.Outdent();
    generator.Print("x\n");
  }
  EXPECT_EQ(text, "x\n");
  ASSERT_EQ(capture.sink().lines().size(), 1u);
  EXPECT_EQ(capture.sink().lines()[0].severity, keel::LogSeverity::kError);
}

TEST(TextGeneratorTest, PiecesAfterNewlinesAreIndented) {
  std::string text;
  {
    io::StringOutputStream output(&text);
    Generator generator(&output, false, 1);
    // The last piece has no line break and takes the branch that writes the remaining text whole,
    // yet still gets its indentation.
    generator.Print("a\nb");
  }
  EXPECT_EQ(text, "  a\n  b");
}

TEST(TextGeneratorTest, AnEmptyPrintChangesNothing) {
  ChunkedOutput output(8, 10);
  {
    Generator generator(&output, false, 1);
    // If empty text counted as the start of the line, two spaces would be written here at level 1
    // and the result would be "  x".
    generator.Print("");
    generator.Outdent();
    // Still at the start of a line, now at level 0: no indentation.
    generator.Print("x");
  }
  EXPECT_EQ(output.bytes(), "x");
}

TEST(TextGeneratorTest, NothingPrintedTakesNoChunk) {
  // With no chunks allowed, a single request would be refused and set failed(), so the check below
  // shows that none was made.
  ChunkedOutput output(8, 0);
  {
    Generator generator(&output, false, 0);
    generator.Print("");
    EXPECT_FALSE(generator.failed());
  }
  EXPECT_EQ(output.backed_up(), 0);
  EXPECT_EQ(output.bytes(), "");
}

TEST(TextGeneratorTest, ARefusedChunkDropsEverythingAfterIt) {
  ChunkedOutput output(4, 1);
  {
    Generator generator(&output, false, 0);
    // "abcd" fills the only chunk; the request for room for "efgh" is refused.
    generator.Print("abcdefgh");
    EXPECT_TRUE(generator.failed());
    generator.Print("ij");
    EXPECT_TRUE(generator.failed());
  }
  // Exactly the first chunk, and nothing handed back.
  EXPECT_EQ(output.bytes(), "abcd");
  // BackUp on this stream would shorten bytes(), so the destructor has to skip it after a failure
  // for the four bytes to stay.
  EXPECT_EQ(output.backed_up(), 0);
}

TEST(TextGeneratorTest, TheUnwrittenRestOfAChunkIsHandedBack) {
  ChunkedOutput output(16, 1);
  {
    Generator generator(&output, false, 0);
    generator.Print("abc");
  }
  EXPECT_EQ(output.bytes(), "abc");
  // 16 bytes handed out minus 3 written.
  EXPECT_EQ(output.backed_up(), 13);
}

}  // namespace
}  // namespace tessera
