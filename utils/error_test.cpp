/*
 * Tests that wrapping keeps both text and identity, that a subclassed node can stand for a
 * sentinel, and that an Error survives being thrown and caught.
 */
#include "utils/error.h"

#include <gtest/gtest.h>

namespace vesk::utils {
namespace {

const Error ErrSentinel = Error::New("sentinel");

struct NoSuchThing : ErrorNode {
  // Addresses are compared, so the text of either node plays no part; the second half keeps the
  // identity match of the default that this override replaces.
  bool Matches(const ErrorNode& t) const override { return &t == ErrSentinel.node().get() || this == &t; }
};

TEST(Error, WrapKeepsChainAndText) {
  Error e = Error::Wrap("could not setup nats", Error::Wrap("dial", ErrSentinel));
  EXPECT_EQ(e.message(), "could not setup nats: dial: sentinel");
  EXPECT_TRUE(e.Is(ErrSentinel));
  EXPECT_FALSE(Error::New("sentinel").Is(ErrSentinel));  // same text, other identity
  EXPECT_FALSE(Error::Wrap("x", Error()));                 // wrapping success is success
}

TEST(Error, CustomNodeMatchesSentinelAndAs) {
  auto n = std::make_shared<NoSuchThing>();
  n->text = "No such actor: 1";
  Error e = Error::Wrap("lookup", Error(n));
  EXPECT_TRUE(e.Is(ErrSentinel));
  // As passes over the outer link, which Wrap makes a plain ErrorNode, and finds the cause. ASSERT
  // stops the test before the next line could dereference null.
  ASSERT_NE(e.As<NoSuchThing>(), nullptr);
  EXPECT_EQ(e.As<NoSuchThing>()->text, "No such actor: 1");
}

TEST(Error, ResultAndException) {
  Result<int> ok = 3;
  Result<int> bad = Error::Wrap("ctx", ErrSentinel);
  EXPECT_EQ(*ok, 3);
  EXPECT_TRUE(bad.error().Is(ErrSentinel));
  try {
    (void)bad.value();
    FAIL();
  } catch (const Exception& ex) {
    EXPECT_TRUE(ex.error().Is(ErrSentinel));
    EXPECT_EQ(ErrorFromException(std::current_exception()).message(), "ctx: sentinel");
  }
}

}  // namespace
}  // namespace vesk::utils
