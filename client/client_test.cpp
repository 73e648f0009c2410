#include "client/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/connection.h"
#include "client/logsentry/sentry_writer.h"
#include "client/store.h"
#include "client/tools/tls_probe.h"

namespace vesk::client {
namespace {

// Sets the package values for one test and puts them back.
class PackageValues {
 public:
  PackageValues(std::string name, std::string version) : name_(ClientName), version_(ClientVersion) {
    ClientName = std::move(name);
    ClientVersion = std::move(version);
  }
  ~PackageValues() {
    ClientName = name_;
    ClientVersion = version_;
  }

 private:
  std::string name_, version_;
};

TEST(ConnectionName, AccountProtocolAndProgram) {
  struct Case {
    const char* account;
    const char* program;
    const char* version;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"acme", "", "", "acme@3.0"},
           // An anonymous client that has no name yet.
           {"", "", "", "@3.0"},
           {"acme", "vesk-client", "3.5.0", "acme@3.0(vesk-client@3.5.0)"},
           {"", "veskctl", "3.5.0", "@3.0(veskctl@3.5.0)"},
           {"acme", "", "3.5.0", "acme@3.0(@3.5.0)"},
       }) {
    PackageValues p(c.program, c.version);
    EXPECT_EQ(ConnectionName(c.account), c.want) << c.account << " " << c.program;
  }
}

TEST(WhoAmIIdentifier, GatewayTokensAndNames) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    vesk::Account_Type type;
    std::string token;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {vesk::Account_Type_GATEWAY, "webhook:" + uuid, uuid},
           {vesk::Account_Type_GATEWAY, "gateway", "gw"},
           {vesk::Account_Type_GATEWAY, "", "gw"},
           {vesk::Account_Type_GATEWAY, "AbCdEfGhIjKlMnOp", "AbCdEfGhIjKlMnOp"},
           // Only a gateway speaks for others by its token.
           {vesk::Account_Type_ACTOR, "webhook:" + uuid, "gw"},
           {vesk::Account_Type_USER, "session#abc", "gw"},
       }) {
    COptions o;
    o.Name = "gw";
    o.Type = c.type;
    o.ConnOptions.token = c.token;
    EXPECT_EQ(WhoAmIIdentifier(o), c.want) << c.token;
  }
}

TEST(URLWithoutUserInfo, DropsUserAndPassword) {
  struct Case {
    const char* url;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"nats://user:s3cret@localhost:4222", "nats://localhost:4222"},
           {"nats://token@host:1/path", "nats://host:1/path"},
           {"nats://localhost:4222", "nats://localhost:4222"},
           {"tls://a:b@[::1]:4222", "tls://[::1]:4222"},
           // An '@' after the authority is not user information.
           {"nats://host:1/x@y", "nats://host:1/x@y"},
           {"u:p@host:2", "host:2"},
       }) {
    EXPECT_EQ(URLWithoutUserInfo(c.url), c.want) << c.url;
  }
}

TEST(URLHostPort, HostAndPortOfTheURL) {
  struct Case {
    const char* url;
    const char* host;
    int port;
  };
  for (const Case& c : std::vector<Case>{
           {"nats://localhost:4333", "localhost", 4333},
           {"nats://u:p@example.org", "example.org", 4222},
           {"tls://[::1]:5000", "::1", 5000},
           {"nats://127.0.0.1:7/", "127.0.0.1", 7},
       }) {
    HostPort hp = URLHostPort(c.url);
    EXPECT_EQ(hp.host, c.host) << c.url;
    EXPECT_EQ(hp.port, c.port) << c.url;
  }
}

TEST(MaskSecret, EveryOccurrence) {
  EXPECT_EQ(MaskSecret("vesk.default.client.whoami.KEY.reply", "KEY"), "vesk.default.client.whoami.***.reply");
  EXPECT_EQ(MaskSecret("KEY and KEY", "KEY"), "*** and ***");
  EXPECT_EQ(MaskSecret("nothing", ""), "nothing");
}

TEST(NewClient, RefusesOptionsWithoutIDOrName) {
  COptions o;
  auto c = NewClient(nullptr, o, logger::Logger());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "Account ID and name both missing");
}

TEST(NewClient, NotConnectedUntilConnect) {
  COptions o;
  o.Name = "acme";
  o.PersistentStorePath = "unused";
  auto dir = std::filesystem::temp_directory_path() / "vesk-client-test-pstore";
  std::filesystem::create_directories(dir);
  auto store = FilePersistentStore::New((dir / "pstore.db").string());
  ASSERT_TRUE(store.ok()) << store.error().message();
  o.PersistentStore = std::make_shared<FilePersistentStore>(std::move(store).value());
  auto c = NewClient(nullptr, o, logger::Logger());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE((*c)->Connected());
  EXPECT_EQ((*c)->API(), nullptr);
  EXPECT_EQ((*c)->Control(), nullptr);
  EXPECT_TRUE((*c)->WhoAmI("acme").error().Is(ErrNotConnected));
  EXPECT_TRUE((*c)->Register().error().Is(ErrNotConnected));
  EXPECT_EQ(ErrNotConnected.message(), "not connected");
  // Closing a client that never connected is harmless.
  (*c)->Close();
  std::filesystem::remove_all(dir);
}

// A scratch persistent store, so that no test leaves "pstore.db" behind.
struct ScratchStore {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "vesk-client-test-sentry";
  std::shared_ptr<PersistentStore> store;
  ScratchStore() {
    std::filesystem::create_directories(dir);
    auto s = FilePersistentStore::New((dir / "pstore.db").string());
    if (s.ok()) store = std::make_shared<FilePersistentStore>(std::move(s).value());
  }
  ~ScratchStore() { std::filesystem::remove_all(dir); }
};

TEST(NewClient, SentryWrapsTheLogOutputWithTheProgramTags) {
  PackageValues p("vesk-client", "3.5.0");
  ScratchStore scratch;
  ASSERT_TRUE(scratch.store);
  auto out = std::make_shared<logger::BufferWriter>();
  COptions o;
  o.Name = "acme";
  o.PersistentStore = scratch.store;
  o.SentryDSN = "http://public@127.0.0.1:9/1";
  auto c = NewClient(out, o, logger::Logger(logger::BaseLogger(out)));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto* w = dynamic_cast<logsentry::SentryWriter*>((*c)->Log().GetWriter().get());
  ASSERT_NE(w, nullptr) << "the log output is not wrapped";
  ASSERT_TRUE(w->hub()->client());
  EXPECT_EQ(w->hub()->client()->options().release, "3.2.1");
  EXPECT_EQ(w->hub()->scope().tags.at("vesk-client-name"), "vesk-client");
  EXPECT_EQ(w->hub()->scope().tags.at("vesk-client-version"), "3.5.0");
  // Lines still reach the program's output.
  (*c)->Log().Info().Msg("hello");
  EXPECT_NE(out->Contents().find("hello"), std::string::npos);

  // A DSN that does not read is only logged.
  o.SentryDSN = "not a dsn";
  auto d = NewClient(out, o, logger::Logger(logger::BaseLogger(out)));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_NE(out->Contents().find("Could not setup sentry"), std::string::npos) << out->Contents();
}

TEST(SHA256Fingerprint, ColonSeparatedUpperHex) {
  // SHA-256 of "abc".
  EXPECT_EQ(tools::SHA256Fingerprint("abc"),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

}  // namespace
}  // namespace vesk::client
