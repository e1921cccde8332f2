/*
 * Checks SummarizeBatchText from the outside by looking for substrings in the text it returns. One
 * test feeds it a well-formed batch holding several kinds of record and expects table rows,
 * histogram bars and quantiles. The other feeds it broken or empty text and expects a short reason
 * or an empty summary. The expected strings include the padding, so a change to column widths or
 * bar length has to be made here as well.
 */
#include "demo/batch_summary.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace demo {
namespace {

using ::testing::HasSubstr;

// A batch as the recorder prints it: the recorder's own events, a duration,
// a counter, a histogram and a summarized metric whose sketch has a second
// level (items of weight 2), so the quantiles weigh the items.
constexpr char kBatch[] = R"(records {
  event_code: 1
  client_timing_info {
    instant_timing {
      client_time_usec: 1798450381661399
    }
  }
}
records {
  event_code: 30005
  client_timing_info {
    elapsed_timing {
      start_client_time_usec: 1
      end_client_time_usec: 2
    }
  }
}
records {
  event_code: 30005
  client_timing_info {
    elapsed_timing {
      start_client_time_usec: 3
      end_client_time_usec: 4
    }
  }
}
records {
  event_code: 10009
  event_details {
    high_frequency_count: 3
  }
}
records {
  event_code: 10008
  event_details {
    histogram_buckets {
      range_start: 16
      range_end: 17
      count: 4
    }
    histogram_buckets {
      range_start: 1000
      range_end: 2000
      count: 1
    }
  }
}
records {
  event_code: 10013
  event_details {
    statistics {
      num_values: 5
      mean: 3.4
      kll_sketch {
        type: KLL_QUANTILES
        num_values: 5
        value_type: 4
        [dist_proc.aggregation.kll_quantiles_state] {
          k: 4096
          compactors {
            packed_values: "\001\002\003"
          }
          compactors {
            packed_values: "\005"
          }
        }
      }
    }
  }
}
records {
  event_code: 99999999
}
session_info {
  session_id: "a \"quoted\" id\\"
}
)";

// The count of 7 covers the records blocks only; the session_info block at the end of kBatch, with
// its escaped quotes and backslash, must be read past without adding to it.
TEST(BatchSummary, TableBarsAndQuantiles) {
  const std::string summary = SummarizeBatchText(kBatch);
  EXPECT_THAT(summary, HasSubstr("batch summary: 7 records\n")) << summary;
  // Records with the same code share a row, so the two 30005 records give a count of 2. The last
  // column counts records, not what they hold: the 10009 record carries a high_frequency_count of
  // 3 and still shows 1. A code without a name, and without details, is listed as an instant
  // event.
  for (const char* row : {
           "RECORDER_INSTANCE_CREATED        1  instant        1\n",
           "MRVS_LAUNCH_GAME_SUCCEEDED   30005  duration       2\n",
           "EMULATOR_GRAPHICS_FREEZE     10009  counter        1\n",
           "EMULATOR_FRAME_TIME          10008  histogram      1\n",
           "EMULATOR_PROCESS_IO_READ     10013  summarized     1\n",
           "event 99999999             99999999  instant        1\n",
       }) {
    EXPECT_THAT(summary, HasSubstr(row)) << summary;
  }
  // Bars are scaled to the fullest bucket: a count of 4 fills all 40 places and a count of 1 gets
  // 40 * 1 / 4 = 10, then 30 spaces so that the counts line up. The 5 values are the sum 4 + 1.
  EXPECT_THAT(summary, HasSubstr("EMULATOR_FRAME_TIME (histogram, 5 values)\n"
                                 "  [16, 17)         " +
                                 std::string(40, '#') +
                                 " 4\n"
                                 "  [1000, 2000)     " +
                                 std::string(10, '#') + std::string(30, ' ') + " 1\n"));
  // Items 1, 2, 3 once and 5 twice: a total weight of 5.
  EXPECT_THAT(summary, HasSubstr("EMULATOR_PROCESS_IO_READ (summarized, 5 values, mean 3.4)\n"
                                 "  p50 3   p90 5   p99 5\n"));
}

// Each broken input must come back as a reason, not a crash. The 1000 blocks opened and never
// closed test deep nesting. The packed_values case is well-formed text whose two bytes both have
// the high bit set, so as a varint they never end; only the quantiles are lost there. Empty text
// is no error and gives zero records.
TEST(BatchSummary, UnreadableTextGivesAReason) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "a { ";
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"records {\n  event_code: 1\n", "unreadable batch text"},
      {"records }", "unreadable batch text"},
      {"a: \"unterminated", "unreadable batch text"},
      {"a: \"\\", "unreadable batch text"},
      {"a:", "unreadable batch text"},
      {"[open", "unreadable batch text"},
      {deep, "unreadable batch text"},
      {"records {\n  event_code: 10013\n  event_details {\n    statistics {\n      kll_sketch {\n"
       "        [x.kll_quantiles_state] {\n          compactors {\n"
       "            packed_values: \"\\377\\377\"\n          }\n        }\n      }\n    }\n  "
       "}\n}\n",
       "no quantiles"},
      {"", "batch summary: 0 records\n"},
  };
  // The trace shows just the first 40 characters, since the nested case is 4000 long; substr at
  // position 0 is valid for the empty case too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_THAT(SummarizeBatchText(c.text), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace demo
