// The validation messages as an error: the text an operator reads, one
// message a line, and the messages given back to the caller.
#include <gtest/gtest.h>

#include "client/control.h"

namespace vesk::client {
namespace {

TEST(ValidationMessagesList, OneMessageALine) {
  struct Case {
    std::vector<std::string> messages;
    std::string text;
  } cases[] = {
      {{}, "Graph Validation error: \n* "},
      {{"Node w uses role 'nobody' but no actor implements it"},
       "Graph Validation error: \n* Node w uses role 'nobody' but no actor implements it"},
      {{"first", "", "third"}, "Graph Validation error: \n* first\n* \n* third"},
  };
  for (const auto& c : cases) {
    const auto err = NewValidationMessagesList(c.messages);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.text);
    const auto* list = err.As<ValidationMessagesList>();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->messages, c.messages);
  }
  EXPECT_EQ(ErrNotFound.message(), "Not found");
  EXPECT_EQ(ErrInvalidGraph.message(), "Invalid graph");
}

}  // namespace
}  // namespace vesk::client
