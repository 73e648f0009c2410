/*
 * Checks the name, text and parse functions of four storage enums against literal strings. One
 * test reads String and Text for named and out-of-range values, the next sends named values
 * through Text and back through the matching parser, and the last pins which spellings the parsers
 * take and the exact message of a refusal. The tests share no state, so they may run in any order.
 */
#include "storage/enums.h"

#include <gtest/gtest.h>

namespace vesk::storage {
namespace {

struct EnumCase {
  std::string name;  // name form
  std::string text;  // text form
};

TEST(Enums, NamesAndTexts) {
  struct Row {
    std::string got_name, got_text;
    EnumCase want;
  };
  // An unnamed number keeps its digits in both forms for three of the enums, as in
  // "ProcessNodeIOStatus(9)" and "status(9)", while ReceptionStatus gives empty strings for 5 and
  // -1. ReceptionClosed uses one word for both forms.
  const Row rows[] = {
      {String(EnvelopeStorageReceptionUnknown), Text(EnvelopeStorageReceptionUnknown),
       {"EnvelopeStorageReceptionUnknown", "unknown"}},
      {String(EnvelopeStorageReceptionStalled), Text(EnvelopeStorageReceptionStalled),
       {"EnvelopeStorageReceptionStalled", "stalled"}},
      {String(EnvelopeStorageReceptionStatus(9)), Text(EnvelopeStorageReceptionStatus(9)),
       {"EnvelopeStorageReceptionStatus(9)", "status(9)"}},
      {String(ProcessNodeIOAllStarted), Text(ProcessNodeIOAllStarted), {"ProcessNodeIOAllStarted", "allstarted"}},
      {String(ProcessNodeIOStatus(9)), Text(ProcessNodeIOStatus(9)), {"ProcessNodeIOStatus(9)", "status(9)"}},
      {String(ProcessNodeIOStatus(-1)), Text(ProcessNodeIOStatus(-1)), {"ProcessNodeIOStatus(-1)", "status(-1)"}},
      {String(ProcessNodeStatusPending), Text(ProcessNodeStatusPending), {"ProcessNodeStatusPending", "statuspending"}},
      {String(ProcessNodeUnreachable), Text(ProcessNodeUnreachable), {"ProcessNodeUnreachable", "unreachable"}},
      {String(ProcessNodeStatus(9)), Text(ProcessNodeStatus(9)), {"ProcessNodeStatus(9)", "status(9)"}},
      {String(ReceptionClosed), Text(ReceptionClosed), {"closed", "closed"}},
      {String(ReceptionStatus(5)), Text(ReceptionStatus(5)), {"", ""}},
      {String(ReceptionStatus(-1)), Text(ReceptionStatus(-1)), {"", ""}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got_name, r.want.name);
    EXPECT_EQ(r.got_text, r.want.text) << r.want.name;
  }
}

TEST(Enums, EveryNamedValueRoundTrips) {
  // Three enums are walked from 0 to 4 here; ProcessNodeIOStatus has its own loop because it is
  // checked up to 5.
  for (int v = 0; v <= 4; ++v) {
    auto e = static_cast<EnvelopeStorageReceptionStatus>(v);
    EXPECT_EQ(*ParseEnvelopeStorageReceptionStatus(Text(e)), e);
    auto n = static_cast<ProcessNodeStatus>(v);
    EXPECT_EQ(*ParseProcessNodeStatus(Text(n)), n);
    auto r = static_cast<ReceptionStatus>(v);
    EXPECT_EQ(*ParseReceptionStatus(Text(r)), r);
  }
  for (int v = 0; v <= 5; ++v) {
    auto io = static_cast<ProcessNodeIOStatus>(v);
    EXPECT_EQ(*ParseProcessNodeIOStatus(Text(io)), io);
  }
}

TEST(Enums, ParsesIgnoreCaseExceptReceptionStatus) {
  EXPECT_EQ(*ParseEnvelopeStorageReceptionStatus("RECEIVING"), EnvelopeStorageReceptionReceiving);
  EXPECT_EQ(*ParseEnvelopeStorageReceptionStatus("Receiving"), EnvelopeStorageReceptionReceiving);
  EXPECT_EQ(*ParseProcessNodeIOStatus("AllStarted"), ProcessNodeIOAllStarted);
  EXPECT_EQ(*ParseProcessNodeStatus("StatusPending"), ProcessNodeStatusPending);
  // Of the two node enums only this one takes "pending": ProcessNodeStatus spells it
  // "statuspending" and refuses the short word below.
  EXPECT_EQ(*ParseProcessNodeIOStatus("pending"), ProcessNodeIOPending);
  EXPECT_EQ(*ParseReceptionStatus("done"), ReceptionDone);

  struct Bad {
    utils::Error err;
    std::string want;
  };
  // The text of an unnamed value, "status(9)", does not parse back, and blanks are not trimmed.
  // ReceptionStatus differs in its message too: lower-case start and no quotes, so empty input
  // ends the text after the colon and space.
  const Bad bad[] = {
      {ParseProcessNodeStatus("pending").error(), "Invalid ProcessNodeStatus: 'pending'"},
      {ParseProcessNodeStatus("status(9)").error(), "Invalid ProcessNodeStatus: 'status(9)'"},
      {ParseEnvelopeStorageReceptionStatus("").error(), "Invalid EnvelopeStorageReceptionStatus: ''"},
      {ParseEnvelopeStorageReceptionStatus(" complete").error(),
       "Invalid EnvelopeStorageReceptionStatus: ' complete'"},
      {ParseProcessNodeIOStatus("statuspending").error(), "Invalid ProcessNodeIOStatus: 'statuspending'"},
      {ParseReceptionStatus("Done").error(), "invalid ReceptionStatus: Done"},
      {ParseReceptionStatus("").error(), "invalid ReceptionStatus: "},
  };
  for (const auto& b : bad) EXPECT_EQ(b.err.message(), b.want);
}

}  // namespace
}  // namespace vesk::storage
