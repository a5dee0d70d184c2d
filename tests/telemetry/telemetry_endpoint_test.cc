#include "telemetry/telemetry_endpoint.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace nivora::internal {
namespace {

TEST(TelemetryEndpointTest, OnlyHttpsHostAndPortAreAccepted) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://telemetry.example.com", true},
      {"https://telemetry.example.com/", true},
      {"HTTPS://127.0.0.1:8443", true},
      {"https://[::1]:443", true},
      {"https://my_host:65535", true},
      {"http://telemetry.example.com", false},
      {"ftp://host", false},
      {"telemetry.example.com", false},
      {"https://", false},
      {"https://host:0", false},
      {"https://host:65536", false},
      {"https://host:", false},
      {"https://host:80x", false},
      {"https://user:pw@host", false},
      {"https://host/path", false},
      {"https://host?q=1", false},
      {"https://host#f", false},
      {"https://ho st", false},
      {"https://host\r\nX: y", false},
      {"https://[::1", false},
      {"https://[]", false},
      {" https://host", false},
  };
  for (const auto& [url, valid] : cases) EXPECT_EQ(IsTelemetryBaseUrl(url), valid) << url;
}

class TelemetryEnvironmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(kTelemetryUrlVariable);
    unsetenv(kTelemetryCaFileVariable);
  }
};

TEST_F(TelemetryEnvironmentTest, UnsetEmptyAndRefusedMeanNoEndpoint) {
  unsetenv(kTelemetryUrlVariable);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadTelemetryEndpoint());
  setenv(kTelemetryUrlVariable, "", 1);
  EXPECT_FALSE(ReadTelemetryEndpoint());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  setenv(kTelemetryUrlVariable, "http://user:secret@host", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadTelemetryEndpoint());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[Telemetry] NIVORADB_TELEMETRY_URL is not an https://host[:port] URL; telemetry is "
            "not sent\n");
}

TEST_F(TelemetryEnvironmentTest, PathIsAppendedAndCaFileTaken) {
  setenv(kTelemetryUrlVariable, "https://t.example.com:8443/", 1);
  auto endpoint = ReadTelemetryEndpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->url, "https://t.example.com:8443/v1/telemetry/events");
  EXPECT_EQ(endpoint->ca_file, "");

  setenv(kTelemetryCaFileVariable, "/tmp/ca.pem", 1);
  endpoint = ReadTelemetryEndpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->ca_file, "/tmp/ca.pem");
}

}  // namespace
}  // namespace nivora::internal
