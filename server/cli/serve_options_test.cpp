// The serve command's flags and keys as they reach the server's options.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "config/command.h"
#include "server/cli/cli.h"
#include "server/options.h"

namespace vesk::server::cli {
namespace {

// Parses `args` (after "veskd serve") over a configuration file text and
// gives the options the serve command would make.
Options Parse(const std::string& yaml, std::vector<std::string> args,
              std::map<std::string, std::string> env = {}) {
  config::Config cfg;
  cfg.SetEnvPrefix("veskd");
  cfg.AutomaticEnv();
  cfg.SetEnvLookup([env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_FALSE(cfg.ReadConfig(yaml));
  config::Command root("veskd", "test");
  auto& serve = root.AddCommand("serve", "test");
  BuildServeFlags(serve, cfg);
  Options out;
  serve.SetAction([&](config::Command&, const std::vector<std::string>&) {
    out = ServeOptions(cfg);
    return 0;
  });
  args.insert(args.begin(), {"veskd", "serve"});
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  EXPECT_EQ(config::Execute(root, static_cast<int>(argv.size()), argv.data()), 0);
  return out;
}

TEST(ServeOptions, Defaults) {
  Options o = Parse("database:\n  dsn: x\n", {});
  for (bool on : {o.ServeNATS, o.ServeBroker, o.ServeClientAPI, o.ServeDirector, o.ServeEnvelopeStorage,
                  o.ServeControl, o.ServeMetrics, o.ServePostmortem, o.ServeProcessState, o.ServeRegistration,
                  o.ServeSentinel, o.ServeSentryCapture}) {
    EXPECT_TRUE(on);
  }
  EXPECT_EQ(o.StorageEnvelopeImpl, "sql");
  EXPECT_EQ(o.StorageEnvelopeFallback, "");
  EXPECT_FALSE(o.StorageEnvelopeCache);
  EXPECT_EQ(o.StorageEnvelopeCacheMaxSize, 1073741824);
  EXPECT_EQ(o.MetricsDelayHint, std::chrono::seconds(15));
  EXPECT_EQ(o.ServiceSentinel.SurveyOnlineStatusDelay, std::chrono::nanoseconds(0));
  EXPECT_TRUE(o.MetricsMergeGlobal);
  EXPECT_EQ(o.MetricsHTTPPort, 0);
  EXPECT_EQ(o.Instance.Name, "vesk");
  EXPECT_EQ(o.Instance.Logo, "img/logoVesk-white.png");
  EXPECT_EQ(o.DatabaseLogFlags, 0u);
  EXPECT_EQ(o.DatabaseDSN, "x");
  EXPECT_EQ(o.RootCA, o.ServerCert);
  EXPECT_TRUE(o.Storages.Account && o.Storages.Envelope && o.Storages.Process);
}

TEST(ServeOptions, FlagsFileAndEnvironment) {
  Options o = Parse("cert-dir: /c\nserve:\n  broker: false\nstorage:\n  envelope:\n    impl: sql-ng\n",
                    {"--nats=false", "--emitter=false", "--debug-sql-queries", "--metrics-delay-hint", "2m",
                     "--gnatsd.http_port", "8222", "--storage.envelope.cache.enabled"},
                    {{"VESKD_DEBUG-SQL-BINDINGS", "true"}, {"VESKD_SERVE.SENTINEL", "false"}});
  EXPECT_FALSE(o.ServeNATS);
  EXPECT_FALSE(o.ServeBroker);
  EXPECT_FALSE(o.ServeSentinel);
  EXPECT_TRUE(o.ServeControl);
  EXPECT_EQ(o.StorageEnvelopeImpl, "sql-ng");
  EXPECT_TRUE(o.StorageEnvelopeCache);
  EXPECT_EQ(o.DatabaseLogFlags, 2u | 4u);
  EXPECT_EQ(o.MetricsDelayHint, std::chrono::minutes(2));
  EXPECT_EQ(o.GnatsdOptions.http_port, 8222);
  EXPECT_EQ(o.RootCA, "/c/ServerCA.crt");
  EXPECT_EQ(o.ServerCert, "/c/ServerCA.crt");
  EXPECT_EQ(o.ServerKey, "/c/ServerCA.key");
  EXPECT_EQ(o.ClientCA, "/c/ClientCA.crt");
  EXPECT_EQ(o.ClientCAKey, "/c/ClientCA.key");
}

TEST(ServeOptions, ClientBounds) {
  Options d = Parse("database:\n  dsn: x\n", {});
  EXPECT_EQ(d.GnatsdOptions.max_pending, 16 * 1024 * 1024);
  EXPECT_EQ(d.GnatsdOptions.anonymous_account, "anonymous");
  EXPECT_EQ(d.GnatsdOptions.anonymous_max_subscriptions, 16);
  EXPECT_EQ(d.GnatsdOptions.max_anonymous_connections, 256);
  EXPECT_EQ(d.GnatsdOptions.max_anonymous_connections_per_address, 16);
  EXPECT_DOUBLE_EQ(d.PoolAccountShare, 0.5);
  EXPECT_EQ(d.RetrieveReaderAhead, 2 * 1024 * 1024);
  EXPECT_EQ(d.RetrieveAccountInFlight, 1024 * 1024);
  Options o = Parse(
      "database:\n  dsn: x\ngnatsd:\n  max_pending: 4194304\n  anonymous:\n    max_subscriptions: 4\n"
      "    max_connections: 10\n    max_connections_per_address: 2\npools:\n  account-share: 0.25\n"
      "retrieve:\n  reader-ahead: 65536\n  account-in-flight: 131072\n",
      {});
  EXPECT_EQ(o.GnatsdOptions.max_pending, 4194304);
  EXPECT_EQ(o.GnatsdOptions.anonymous_max_subscriptions, 4);
  EXPECT_EQ(o.GnatsdOptions.max_anonymous_connections, 10);
  EXPECT_EQ(o.GnatsdOptions.max_anonymous_connections_per_address, 2);
  EXPECT_DOUBLE_EQ(o.PoolAccountShare, 0.25);
  EXPECT_EQ(o.RetrieveReaderAhead, 65536);
  EXPECT_EQ(o.RetrieveAccountInFlight, 131072);
}

TEST(ServeOptions, NatsLimitsFitTheDescriptors) {
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  rlimit low = r;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Options o = Parse("", {}, {});
  ::setrlimit(RLIMIT_NOFILE, &r);
  EXPECT_EQ(o.GnatsdOptions.max_subscriptions, 10000);
  EXPECT_GT(o.GnatsdOptions.max_connections, 0);
  EXPECT_LE(o.GnatsdOptions.max_connections, 256 - 64);
}

}  // namespace
}  // namespace vesk::server::cli
