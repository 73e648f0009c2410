/*
 * Checks the decoder from outside, through DecodeProcessingEndBody alone: one full body read field
 * by field, a table of status and result pairs, and a list of bodies that must fail. SCOPED_TRACE
 * names the body at hand when a check in a loop fails.
 */
#include "http/processing_end_body.h"

#include <gtest/gtest.h>

namespace vesk::http {
namespace {

TEST(ProcessingEndBodyTest, ReadsThePlainRecordForm) {
  // processID: base64 of 16 bytes 0x01..0x10.
  auto b = DecodeProcessingEndBody(R"({
    "CONTEXT": {"processid": "AQIDBAUGBwgJCgsMDQ4PEA==", "NodeID": "w"},
    "status": "error",
    "Messages": [{"time": {"seconds": 12, "nanos": 5}, "level": "WARNING", "text": "careful"}],
    "actorleaving": true,
    "unknown": {"ignored": [1, 2]}
  })");
  // ASSERT ends the test here on failure; b holds no value to read below in that case.
  ASSERT_TRUE(b.ok()) << b.error().message();
  const auto& st = b->State;
  // The length is given so that the comparison covers exactly 16 bytes, whatever their values.
  EXPECT_EQ(st.context().processid(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  EXPECT_EQ(st.context().nodeid(), "w");
  EXPECT_EQ(st.status(), vesk::ActorProcessingState::ERROR);
  ASSERT_EQ(st.messages_size(), 1);
  EXPECT_EQ(st.messages(0).time().seconds(), 12);
  EXPECT_EQ(st.messages(0).time().nanos(), 5);
  EXPECT_EQ(st.messages(0).level(), vesk::WARNING);
  EXPECT_EQ(st.messages(0).text(), "careful");
  EXPECT_TRUE(st.actorleaving());
}

TEST(ProcessingEndBodyTest, ResultOverridesTheStatus) {
  struct Case {
    std::string body;
    vesk::ActorProcessingState_Status want;
  };
  // "done" and "Success" match neither word exactly, so the status given stands; a null status is
  // left out and the field keeps its default, PENDING.
  const Case cases[] = {
      {R"({"status": "ERROR", "result": "success"})", vesk::ActorProcessingState::SUCCESS},
      {R"({"status": "SUCCESS", "result": "error"})", vesk::ActorProcessingState::ERROR},
      {R"({"status": "ERROR", "result": "done"})", vesk::ActorProcessingState::ERROR},
      {R"({"status": "SUCCESS", "result": "Success"})", vesk::ActorProcessingState::SUCCESS},
      {R"({"result": "success"})", vesk::ActorProcessingState::SUCCESS},
      {R"({"status": null})", vesk::ActorProcessingState::PENDING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto b = DecodeProcessingEndBody(c.body);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->State.status(), c.want);
  }
}

TEST(ProcessingEndBodyTest, RefusesWhatItCannotRead) {
  // Each body breaks one rule: a wrong type, an unknown name, bad base64, a fraction, a top level
  // that is no object, cut-off JSON or no text at all.
  const char* bodies[] = {
      R"({"status": 2})",  // by name only
      R"({"status": "DONE"})",
      R"({"context": {"processID": "not base64!"}})",
      R"({"context": "x"})",
      R"({"messages": [{"level": "LOUD"}]})",
      R"({"messages": [{"time": {"seconds": 1.5}}]})",
      R"({"messages": {}})",
      R"({"ActorLeaving": "yes"})",
      R"({"result": 1})",
      R"([1])",
      R"({"status": )",
      "",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto b = DecodeProcessingEndBody(body);
    EXPECT_FALSE(b.ok());
  }
}

}  // namespace
}  // namespace vesk::http
