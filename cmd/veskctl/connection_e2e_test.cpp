// veskctl's connection mistakes, named once and in the user's words.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cmd/veskctl/serve_fixture_test.h"
#include "services/testing/http.h"

namespace vesk::veskctl {
namespace {

class CtlConnectionTest : public CtlServeTest {};

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

TEST_F(CtlConnectionTest, MistakesAreNamedOnce) {
  ServeWithCtl();
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("daemon not running");
    const std::string url = "nats://localhost:" + std::to_string(services::testing::FreePort());
    auto r = Ctl({"--nats-url", url, "actor", "list"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Count(r.err, "no Vesk daemon answers at " + url), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  {
    SCOPED_TRACE("registered, not yet accepted");
    const std::string pend = dir_ + "/pend.yaml";
    std::ofstream(pend) << "account-name: pend\nnats-url: nats://localhost:" << nats_port_ << "\n";
    auto reg = testutils::RunProgram({.binary = VESKCTL_BINARY,
                                      .args = {"--config", pend, "register"},
                                      .env = {{"HOME", dir_}},
                                      .drop_prefixes = {"VESKCTL_"},
                                      .dir = dir_});
    ASSERT_EQ(reg.status, 0) << reg.err;
    auto r = testutils::RunProgram({.binary = VESKCTL_BINARY,
                                    .args = {"--config", pend, "account", "list"},
                                    .env = {{"HOME", dir_}},
                                    .drop_prefixes = {"VESKCTL_"},
                                    .dir = dir_});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Count(r.err, "registration is PENDING"), 1u) << r.err;
    EXPECT_TRUE(Contains(r.err, "account accept \\\"pend\\\"")) << r.err;
    EXPECT_TRUE(Contains(r.err, "run 'veskctl register' again")) << r.err;
    EXPECT_FALSE(Contains(r.err, "Permissions Violation")) << r.err;
  }
  {
    SCOPED_TRACE("a mistyped key");
    std::ofstream(cfg_, std::ios::app) << "nats-ulr: nats://localhost:1\n";
    auto r = Ctl({"actor", "list"});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "unknown key \"nats-ulr\" in the configuration file " + cfg_ +
                                    ", line 8 (did you mean \"nats-url\"?)"))
        << r.err;
  }
}

}  // namespace
}  // namespace vesk::veskctl
