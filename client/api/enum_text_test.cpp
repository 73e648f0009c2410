/*
 * Checks conversion between enumeration values and their schema names in both directions, along
 * with the exact error texts. UnmarshalText returns an error that is false on success, so
 * EXPECT_FALSE around it means the text was accepted. Failure cases start from a known value to
 * show that the target is left alone.
 */
#include "client/api/enum_text.h"

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

TEST(EnumText, MarshalGivesUpperCaseName) {
  EXPECT_EQ(*MarshalText(vesk::Actor_Kind_CONSUMER), "CONSUMER");
  EXPECT_EQ(*MarshalText(vesk::Process_Status_DONE), "DONE");
  EXPECT_EQ(*MarshalText(vesk::ERROR), "ERROR");
  EXPECT_EQ(*MarshalText(vesk::Account_CSROrigin_AUTHACCOUNT), "AUTHACCOUNT");
  EXPECT_EQ(*MarshalText(vesk::ActorProcessingState_Status_SUCCESS), "SUCCESS");
}

// Covers all ten enumerations that have MarshalText, each with a number its schema does not name.
// Proto3 enumerations are open, so such a number can arrive in a decoded message.
TEST(EnumText, MarshalOfUnnamedNumberFails) {
  struct Case {
    utils::Result<std::string> got;
    const char* want;
  };
  Case cases[] = {
      {MarshalText(static_cast<vesk::Process_Status>(9)), "Invalid Process_Status value: 9"},
      {MarshalText(static_cast<vesk::Actor_Kind>(7)), "Invalid Actor_Kind value: 7"},
      {MarshalText(static_cast<vesk::LogLevel>(-1)), "Invalid LogLevel value: -1"},
      {MarshalText(static_cast<vesk::Account_Status>(4)), "Invalid Account_Status value: 4"},
      {MarshalText(static_cast<vesk::Account_Type>(4)), "Invalid Account_Type value: 4"},
      {MarshalText(static_cast<vesk::Account_CSROrigin>(2)), "Invalid Account_CSROrigin value: 2"},
      {MarshalText(static_cast<vesk::Actor_Status>(4)), "Invalid Actor_Status value: 4"},
      {MarshalText(static_cast<vesk::PipelineInfo_Status>(3)), "Invalid PipelineInfo_Status value: 3"},
      {MarshalText(static_cast<vesk::PMProcess_Status>(4)), "Invalid PMProcess_Status value: 4"},
      {MarshalText(static_cast<vesk::ActorProcessingState_Status>(4)),
       "Invalid ActorProcessingState_Status value: 4"},
  };
  for (const auto& c : cases) {
    // Stops here if the conversion succeeded, because error() below is meant for a failed result.
    ASSERT_FALSE(c.got.ok()) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

TEST(EnumText, UnmarshalIgnoresCase) {
  for (const char* text : {"rejected", "Rejected", "REJECTED", "rEjEcTeD"}) {
    // Reset on every pass, so a REJECTED left from the previous spelling cannot hide a missing
    // write.
    auto v = vesk::Actor_Status_PENDING;
    EXPECT_FALSE(UnmarshalText(text, &v)) << text;
    EXPECT_EQ(v, vesk::Actor_Status_REJECTED) << text;
  }
  auto level = vesk::NOTICE;
  EXPECT_FALSE(UnmarshalText("warning", &level));
  EXPECT_EQ(level, vesk::WARNING);
  auto status = vesk::Process_Status_NOSTATUS;
  EXPECT_FALSE(UnmarshalText("NoStatus", &status));
  EXPECT_EQ(status, vesk::Process_Status_NOSTATUS);

  // Full upper-casing: dotless i and long s become I and S.
  auto account = vesk::Account_Status_NOSTATUS;
  EXPECT_FALSE(UnmarshalText("d\u0131\u017fabled", &account));
  EXPECT_EQ(account, vesk::Account_Status_DISABLED);
  // The accented letter keeps its non-ASCII bytes, so no schema name can match, and the message
  // repeats the text as it was given.
  EXPECT_EQ(UnmarshalText("\u00e9nabled", &account).message(), "Invalid Account_Status: \u00e9nabled");
}

TEST(EnumText, UnmarshalFailureKeepsTargetAndQuotesInput) {
  auto status = vesk::Process_Status_RUNNING;
  // The trailing space is not trimmed, so the text is not an exact name.
  auto err = UnmarshalText("DONE ", &status);
  EXPECT_EQ(err.message(), "Invalid Process_Status: DONE ");
  EXPECT_EQ(status, vesk::Process_Status_RUNNING);

  auto level = vesk::ERROR;
  // Empty text is an ordinary failure: the message simply ends after the colon and space.
  EXPECT_EQ(UnmarshalText("", &level).message(), "Invalid LogLevel: ");
  EXPECT_EQ(level, vesk::ERROR);

  // The text is reported as given, before upper-casing; digits are no names.
  auto kind = vesk::Actor_Kind_WORKER;
  EXPECT_EQ(UnmarshalText("emitter\n", &kind).message(), "Invalid Actor_Kind: emitter\n");
  EXPECT_EQ(UnmarshalText("1", &kind).message(), "Invalid Actor_Kind: 1");
  EXPECT_EQ(kind, vesk::Actor_Kind_WORKER);

  auto pm = vesk::PMProcess_Status_NEW;
  EXPECT_EQ(UnmarshalText("Closedx", &pm).message(), "Invalid PMProcess_Status: Closedx");
  auto pipeline = vesk::PipelineInfo_Status_ACTIVE;
  // Two spaces follow the colon: one belongs to the message and the other is the input's own
  // leading space.
  EXPECT_EQ(UnmarshalText(" draft", &pipeline).message(), "Invalid PipelineInfo_Status:  draft");
}

// Walks the descriptor instead of a fixed list, so a value added to the schema is covered without
// changing the test.
TEST(EnumText, RoundTripEveryDeclaredValue) {
  const auto* desc = vesk::Process_Status_descriptor();
  for (int i = 0; i < desc->value_count(); ++i) {
    // Takes the declared number and not the index i, as the two need not agree.
    auto v = static_cast<vesk::Process_Status>(desc->value(i)->number());
    auto text = MarshalText(v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, String(v));
    auto back = vesk::Process_Status_NOSTATUS;
    EXPECT_FALSE(UnmarshalText(*text, &back));
    EXPECT_EQ(back, v);
  }
}

// String never fails: a number without a name comes out in decimal, sign included. It also serves
// enumerations that have no MarshalText, such as EnvelopeEvent_Status.
TEST(EnumText, StringGivesDecimalForUnnamedNumbers) {
  EXPECT_EQ(String(static_cast<vesk::EnvelopeEvent_Status>(2)), "2");
  EXPECT_EQ(String(vesk::EnvelopeEvent_Status_STALLED), "STALLED");
  EXPECT_EQ(String(static_cast<vesk::Registration_Status>(-3)), "-3");
  EXPECT_EQ(String(vesk::EnvelopeAck_ReceptionStatus_ACCEPTED), "ACCEPTED");
  EXPECT_EQ(String(static_cast<busrpc::Error_Type>(2)), "2");
  EXPECT_EQ(String(busrpc::Error_Type_SERVERTOOBUSY), "SERVERTOOBUSY");
}

}  // namespace
}  // namespace vesk::api
