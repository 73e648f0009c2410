// What the server logs of the clients its admission callback refuses: any
// peer can provoke these lines, so each refusal is worth one error line at
// most, and the callback's (which knows why) is that one.
#include <gtest/gtest.h>

#include <mutex>

#include "natsserver/server.h"
#include "natsserver/testing/support.h"

namespace vesk::natsserver::testing {
namespace {

using namespace std::chrono_literals;

TEST(Admission, RefusalIsNoErrorOfTheServerAndNamesTheConnection) {
  std::mutex mu;
  std::vector<AdmissionRequest> seen;
  Options o;
  o.port = 0;
  o.admission = MakeAdmission([&](const AdmissionRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return AdmissionDecision::Refuse();
  });
  std::string error;
  auto server = Server::Create(o, &error);
  ASSERT_TRUE(server) << error;
  auto log = std::make_shared<RecordingLogger>();
  server->SetLogger(log, false, false);
  ASSERT_TRUE(server->Start());
  for (int i = 0; i < 3; ++i) {
    RawConn c(server->port());
    ASSERT_TRUE(c.ok());
    c.Send("CONNECT {\"verbose\":false,\"user\":\"u\",\"pass\":\"p\"}\r\nPING\r\n");
    EXPECT_NE(c.ReadUntil("Authorization Violation", 2s).find("-ERR 'Authorization Violation'"), std::string::npos);
  }
  std::vector<AdmissionRequest> requests;
  {
    std::lock_guard lock(mu);
    requests = seen;
  }
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    // The line starts with what the callback was given, so the two can be
    // matched in the log.
    std::string prefix = r.remote + " - cid:" + std::to_string(r.cid) + " - ";
    auto line = log->WaitFor(prefix + "authentication error", 2s);
    ASSERT_TRUE(line) << prefix;
    EXPECT_EQ(line->level, RecordingLogger::Level::kNotice) << line->text;
  }
  server->Shutdown();
  for (const auto& l : log->Lines()) EXPECT_NE(l.level, RecordingLogger::Level::kError) << l.text;
}

}  // namespace
}  // namespace vesk::natsserver::testing
