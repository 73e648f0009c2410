#include "client/fromfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace vesk::client {
namespace {

namespace fs = std::filesystem;

TEST(NewPrefixedLogger, LinesCarryTheContextAndThePrefix) {
  auto out = std::make_shared<logger::BufferWriter>();
  logger::Logger base(logger::BaseLogger(out).With().Str("app", "vesk-fullenv").Logger());
  auto prefixed = NewPrefixedLogger("-- veskd ", base);
  prefixed.Info().Msg("a");
  base.Info().Msg("b");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto a = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(a.value("app", ""), "vesk-fullenv");
  EXPECT_EQ(a.value("prefix", ""), "-- veskd ");
  EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("prefix"));
}

class FromFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fromfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
  std::shared_ptr<logger::BufferWriter> out_ = std::make_shared<logger::BufferWriter>();
  logger::Logger log_{logger::BaseLogger(out_)};
};

TEST_F(FromFile, OptionsFromTheFileOverTheFlagDefaults) {
  auto path = Write("veskctl.yaml", "account-name: ops\ntls:\n  timeout: 0.5\n");
  auto opts = COptionsFromFile(path, vesk::Account::USER, log_);
  ASSERT_TRUE(opts.ok()) << opts.error().message();
  EXPECT_EQ(opts->Name, "ops");
  EXPECT_EQ(opts->Type, vesk::Account::USER);
  EXPECT_EQ(opts->ConnOptions.url, "nats://localhost:4222");
  EXPECT_EQ(opts->ConnOptions.timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(opts->PersistentStorePath, dir_ + "/pstore.db");
  EXPECT_NE(opts->TLS.TLSSaver, nullptr);

  auto c = ClientFromFile(path, vesk::Account::USER, out_, log_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_FALSE((*c)->Connected());
  EXPECT_EQ((*c)->Name(), "ops");
}

TEST_F(FromFile, TheFirstFailureIsReturned) {
  auto missing = ClientFromFile(dir_ + "/none.yaml", vesk::Account::USER, out_, log_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none.yaml: No such file or directory");

  auto unnamed = COptionsFromFile(Write("a.yaml", "nats-url: nats://h:1\n"), vesk::Account::USER, log_);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().message(), "Cannot do much without a 'account-name' defined");

  EXPECT_FALSE(COptionsFromFile(Write("b.yaml", "account-name: [x\n"), vesk::Account::USER, log_).ok());
}

}  // namespace
}  // namespace vesk::client
