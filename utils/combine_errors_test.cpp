#include "utils/combine_errors.h"

#include <gtest/gtest.h>

#include "utils/context.h"

namespace vesk::utils {
namespace {

TEST(CombineErrors, DropsEmptyEntriesAndCancellations) {
  EXPECT_TRUE(CombineErrors("failed: ", {}).ok());
  EXPECT_TRUE(CombineErrors("failed: ", {Error(), ErrCanceled, Error::Wrap("purge", ErrCanceled)}).ok());
}

TEST(CombineErrors, JoinsTextsAndKeepsEachRecognisable) {
  const Error a = Error::New("a broke");
  const Error b = Error::New("b broke");
  const Error other = Error::New("other");
  Error e = CombineErrors("several failures: ", {a, Error(), ErrCanceled, Error::Wrap("step", b)});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "several failures: a broke, step: b broke");
  EXPECT_TRUE(e.Is(a));
  EXPECT_TRUE(e.Is(b));
  EXPECT_FALSE(e.Is(other));
  EXPECT_FALSE(e.Is(ErrCanceled));
  // Still recognisable once wrapped again.
  EXPECT_TRUE(Error::Wrap("outer", e).Is(b));
}

}  // namespace
}  // namespace vesk::utils
