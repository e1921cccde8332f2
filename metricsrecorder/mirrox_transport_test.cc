// The stand-in upload transport keeps what it is given, bounded in count
// and bytes, with the token current at each export.

#include "metricsrecorder/mirrox_transport.h"

#include <string>

#include "gtest/gtest.h"

namespace drelm::orvik::metricsrecorder {
namespace {

TEST(MirroxTransportTest, KeepsTheNewestExportsWithTheirToken) {
  LogContext context;
  context.set_log_source(wireless_vistrel_drelm_drelmlog::LogSourceEnum::MORVANE_RECORDER);
  auto transport = MirroxTransport::Create(context, "https://h/log?hasfast=true");
  ASSERT_TRUE(transport.ok());
  MirroxTransport& t = **transport;
  EXPECT_EQ(t.upload_url(), "https://h/log?hasfast=true");
  EXPECT_EQ(t.log_context().log_source(), 1518);
  ExportOptions options;
  options.experiment_token = "e";
  t.Export("one", options);
  t.SetOAuthToken("secret");
  t.ExportNow("two", {});
  const auto stored = t.stored_exports();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].batch, "one");
  EXPECT_FALSE(stored[0].now);
  EXPECT_EQ(stored[0].oauth_token, "");
  EXPECT_EQ(stored[0].options.experiment_token, "e");
  EXPECT_TRUE(stored[1].now);
  EXPECT_EQ(stored[1].oauth_token, "secret");

  for (size_t i = 0; i < MirroxTransport::kMaxStoredExports + 5; ++i) {
    t.Export(std::to_string(i), {});
  }
  EXPECT_EQ(t.stored_exports().size(), MirroxTransport::kMaxStoredExports);
  EXPECT_EQ(t.stored_exports().back().batch,
            std::to_string(MirroxTransport::kMaxStoredExports + 4));

  const std::string big(MirroxTransport::kMaxStoredBytes / 3 + 1, 'b');
  for (int i = 0; i < 4; ++i) t.Export(big, {});
  EXPECT_EQ(t.stored_exports().size(), 2u);
}

}  // namespace
}  // namespace drelm::orvik::metricsrecorder
