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

// A server whose clients wait for the program to open it: its client port
// refuses connections as a closed port does, its start-up port admits
// the unrestricted connection alone; once open, the roles swap.
TEST(Admission, ClientsWaitUntilTheServerIsOpened) {
  Options o;
  o.port = 0;
  o.clients_wait_for_open = true;
  o.admission = MakeAdmission([](const AdmissionRequest& r) {
    if (r.auth_token == "own") return AdmissionDecision::Unrestricted();
    return AdmissionDecision::Account("acc", Permissions{{">"}, {">"}});
  });
  std::string error;
  auto server = Server::Create(o, &error);
  ASSERT_TRUE(server) << error;
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(server->ReadyForConnections(2s));
  const int port = server->port(), startup = server->startup_port();
  ASSERT_GT(port, 0);
  ASSERT_GT(startup, 0);
  ASSERT_NE(port, startup);

  auto admitted = [](int at, const std::string& connect) {
    RawConn c(at);
    if (!c.ok()) return std::string("refused");
    c.Send("CONNECT " + connect + "\r\nPING\r\n");
    std::string got = c.ReadUntil("\r\n", 2s);
    return got.find("PONG") != std::string::npos ? std::string("admitted") : got;
  };
  const std::string own = R"({"verbose":false,"auth_token":"own"})";
  const std::string account = R"({"verbose":false,"user":"u","pass":"p"})";

  EXPECT_EQ(ConnectTCP(port), -1) << "the client port took a connection before it opened";
  EXPECT_EQ(admitted(startup, own), "admitted");
  EXPECT_NE(admitted(startup, account).find("Authorization Violation"), std::string::npos);

  ASSERT_TRUE(server->OpenForClients());
  EXPECT_TRUE(server->OpenForClients()) << "opening twice";
  EXPECT_EQ(server->startup_port(), -1);
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(admitted(port, account), "admitted");
  EXPECT_EQ(admitted(port, own), "admitted");
  EXPECT_EQ(ConnectTCP(startup), -1) << "the start-up port is still open";
  server->Shutdown();
  EXPECT_EQ(ConnectTCP(port), -1);
}

// Shut down before it opened: nothing of it is left listening.
TEST(Admission, AServerNeverOpenedShutsDownWhole) {
  Options o;
  o.port = 0;
  o.clients_wait_for_open = true;
  o.admission = MakeAdmission([](const AdmissionRequest&) { return AdmissionDecision::Unrestricted(); });
  std::string error;
  auto server = Server::Create(o, &error);
  ASSERT_TRUE(server) << error;
  ASSERT_TRUE(server->Start());
  const int port = server->port(), startup = server->startup_port();
  RawConn c(startup);
  ASSERT_TRUE(c.ok());
  server->Shutdown();
  EXPECT_FALSE(server->OpenForClients());
  EXPECT_EQ(ConnectTCP(startup), -1);
  // The bound port is free again.
  Options again;
  again.port = port;
  auto other = Server::Create(again, &error);
  ASSERT_TRUE(other) << error;
  EXPECT_TRUE(other->Start()) << other->start_error();
}

}  // namespace
}  // namespace vesk::natsserver::testing
