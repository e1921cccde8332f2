// The urlcanon program, run as scripts run it.
#include <gtest/gtest.h>

#include <string>

#include "testing/fresh_process.h"

namespace {

mv_testing::ProcessResult RunUrlcanon(const std::vector<std::string>& args,
                                      const std::string& input) {
  mv_testing::ProcessOptions options;
  options.stdin_text = input;
  return mv_testing::RunProgram(URLCANON_PATH, args, options);
}

// The first input line ends in \r\n, so it also covers dropping the carriage return. Port 80
// vanishes from the http spec yet stays the effective port, while mailto, without a default port,
// gives -1.
TEST(Urlcanon, PrintsOneLinePerUrl) {
  const auto result =
      RunUrlcanon({}, "HTTPS://u:p@SRV:8443/a/../b?x y#f\r\nsrv/x\nhttp://[::1]:80/\nmailto:a@b\n");
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text,
            "https://u:p@srv:8443/b?x%20y#f\tvalid\thttps\tu\tp\tsrv\t8443\t/b\tx%20y\tf\t8443\n"
            "\tinvalid\t\t\t\t\t\t\t\t\t-1\n"
            "http://[::1]/\tvalid\thttp\t\t\t[::1]\t\t/\t\t\t80\n"
            "mailto:a@b\tvalid\tmailto\t\t\t\t\ta@b\t\t\t-1\n");
}

TEST(Urlcanon, SpansAndHeader) {
  const auto result = RunUrlcanon({"--header", "--spans"}, "http://srv#\n");
  ASSERT_TRUE(result.exited) << result.stderr_text;
  EXPECT_EQ(result.stdout_text,
            "spec\tvalidity\tscheme\tusername\tpassword\thost\tport\tpath\tquery\tref\t"
            "effective_port\n"
            "http://srv/#\tvalid\t0,4\t0,-1\t0,-1\t7,3\t0,-1\t10,1\t0,-1\t12,0\t80\n");
}

TEST(Urlcanon, RejectsUnknownOptions) {
  const auto result = RunUrlcanon({"--nope"}, "");
  // Exit code 2 tells a usage error from 1, which the program returns when its output fails.
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.stderr_text.find("usage: urlcanon"), std::string::npos);
  EXPECT_EQ(result.stdout_text, "");
}

}  // namespace
