/*
 * Checks that storage errors keep their exact texts and are told apart by identity, directly and
 * through wrappers, and that a missing-ID error keeps its kind readable for callers.
 */
#include "storage/errors.h"

#include <gtest/gtest.h>

namespace vesk::storage {
namespace {

TEST(Errors, NoSuchIDErrorIsErrNoSuchID) {
  utils::Error e = NewNoSuchIDError(kDatatypeEnvelope, api::UUID());
  EXPECT_EQ(e.message(), "No such envelope: 00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(e.Is(ErrNoSuchID));
  EXPECT_FALSE(e.Is(ErrNotExist));
  // Still recognised, with its fields, through a wrapper.
  utils::Error wrapped = utils::Error::Wrap("read envelope", e);
  EXPECT_TRUE(wrapped.Is(ErrNoSuchID));
  ASSERT_NE(wrapped.As<NoSuchIDError>(), nullptr);
  EXPECT_EQ(wrapped.As<NoSuchIDError>()->datatype, "envelope");

  auto id = api::MustUUIDFromString("0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d");
  // kDatatypeEnvelope is not required: any string serves as the kind and is placed unchanged in
  // the message.
  EXPECT_EQ(NewNoSuchIDError("actor", id).message(), "No such actor: 0b5d7c3e-9a31-4f5e-8d6c-1e2f3a4b5c6d");
}

TEST(Errors, SentinelsKeepTheirTexts) {
  EXPECT_EQ(ErrNoSuchID.message(), "no such ID");
  EXPECT_EQ(ErrNotExist.message(), "item does not exist");
  EXPECT_EQ(ErrInvalidMatchPriority.message(), "invalid match priority");
  EXPECT_EQ(ErrInvalidPipelineStatus.message(), "invalid pipeline status");
  // A session lookup wraps ErrNotExist without showing the token.
  utils::Error e = utils::Error::Wrap("no session with this token", ErrNotExist);
  EXPECT_TRUE(e.Is(ErrNotExist));
  EXPECT_FALSE(e.Is(ErrNoSuchID));
  // A fresh error with the same text is a different node, so equal wording alone is not enough to
  // match.
  EXPECT_FALSE(utils::Error::New("no such ID").Is(ErrNoSuchID));
}

}  // namespace
}  // namespace vesk::storage
