#pragma once
// `veskd serve` on the test database with a connected USER account and
// its control stubs, for the tests of the control methods.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/api/control/services/client.h"
#include "services/testing/account.h"
#include "services/testing/serve.h"

namespace vesk::control {

class AdminFixture : public services::testing::ServeFixture {
 protected:
  explicit AdminFixture(std::string dir_prefix) : ServeFixture(std::move(dir_prefix)) {}

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    admin_ = NewAccount("admin", vesk::Account::USER);
    ASSERT_TRUE(admin_ && admin_->bus.conn) << "admin not connected";
    ctl_ = std::make_unique<Client>(admin_->bus.conn);
  }

  std::unique_ptr<services::testing::TestAccount> admin_;
  std::unique_ptr<Client> ctl_;
};

}  // namespace vesk::control
