/*
 * Pins what callers of the control schema rely on: enumeration texts, defaults, wire bytes, JSON
 * names, subject options and the UUID accessors. Much of it reads the generated descriptors, so a
 * change to the schema shows up here even when the C++ code still compiles. The accessor test
 * covers absent, empty, well-formed and wrongly sized identifiers.
 */
#include <gtest/gtest.h>

#include "client/api/busrpc.pb.h"
#include "client/api/control/enum_text.h"
#include "client/api/control/records.h"
#include "client/api/proto_json.h"

namespace vesk::control {
namespace {

// The casts make values that the enumerations do not declare, which must come out as decimal
// numbers.
TEST(ControlEnums, StringOfNamedAndUnnamed) {
  EXPECT_EQ(String(SESSION), "SESSION");
  EXPECT_EQ(String(static_cast<StorageType>(10)), "10");
  EXPECT_EQ(String(ProcessControlRequest_Command_REPLAY), "REPLAY");
  EXPECT_EQ(String(static_cast<ProcessControlRequest_Command>(5)), "5");
}

// Reading a default instance shows what a receiver sees for a field that was never set.
TEST(ControlRecords, AbsentRecordsReadAsZero) {
  EXPECT_EQ(ProcessControlRequest::default_instance().command(), ProcessControlRequest_Command_NONE);
  EXPECT_EQ(PMProcessSetStatusRequest::default_instance().status(), vesk::PMProcess_Status_DEFAULT);
  EXPECT_EQ(StorageStat_Entry::default_instance().type(), UNDEFINED);
  EXPECT_EQ(PMProcessQueryRequest::default_instance().level(), vesk::NOTICE);
}

TEST(ControlRecords, WireFormAndGaps) {
  ProcessExportRequest r;
  r.set_exportjobs(true);
  // The tag byte is the field number shifted left by three plus the wire type: 8 * 8 + 0 = 0x40.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x40\x01", 2));  // field 8, varint 1

  std::vector<int> numbers;
  for (int i = 0; i < ProcessExportRequest::descriptor()->field_count(); ++i) {
    numbers.push_back(ProcessExportRequest::descriptor()->field(i)->number());
  }
  // Descriptors list fields in the order of declaration, not by number, so moving a field in the
  // schema fails this check even though the wire form stays the same.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 8, 4, 5, 3, 6, 7}));

  EXPECT_TRUE(AccountListRequest().SerializeAsString().empty());
  EXPECT_TRUE(busrpc::Void().SerializeAsString().empty());

  // Number 3 of PipelineSetStatusReply is not declared: kept as unknown.
  PipelineSetStatusReply reply;
  // Bytes 18 01 are field 3 as a varint of 1; bytes 22 01 6d are field 4 with length 1 and the
  // text "m". The unknown field must not stop the known one after it from being read.
  ASSERT_TRUE(reply.ParseFromString(std::string("\x18\x01\x22\x01m", 5)));
  ASSERT_EQ(reply.validationmessages_size(), 1);
  EXPECT_EQ(reply.validationmessages(0), "m");
  EXPECT_EQ(reply.GetReflection()->GetUnknownFields(reply).field_count(), 1);
}

TEST(ControlRecords, JSONNamesAndCanonicalForm) {
  PMProcessQueryReply r;
  r.add_pmprocesslist()->set_comment("c");
  auto json = vesk::api::MarshalCanonicalJSON(r);
  ASSERT_TRUE(json.ok());
  // The JSON name keeps inner capitals that the C++ accessor name loses, so it cannot be derived
  // from the accessor.
  EXPECT_EQ(*json, R"({"pMProcessList":[{"comment":"c"}]})");

  StorageStat s;
  auto* e = s.add_entries();
  e->set_type(SESSION);
  e->set_estimatedsize(10);
  json = vesk::api::MarshalCanonicalJSON(s);
  // An enumeration is written by name, and a 64-bit integer as a string, since JSON readers that
  // use doubles would lose digits of large values.
  EXPECT_EQ(*json, R"({"entries":[{"type":"SESSION","estimatedSize":"10"}]})");
}

// Both name lists are compared in order of declaration, so a record or service that is added,
// removed or moved must be changed here too.
TEST(ControlSchema, SubjectOptions) {
  const auto* file = StorageStat::descriptor()->file();
  EXPECT_EQ(file->options().GetExtension(busrpc::packageSubject), "vesk.default.control");
  EXPECT_EQ(file->options().GetExtension(busrpc::serviceSubjectRule), busrpc::TOLOWER);
  std::vector<std::string> records, services;
  for (int i = 0; i < file->message_type_count(); ++i) records.push_back(file->message_type(i)->name());
  for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "DebugInfoRequest", "OctetStreamList", "AccountListRequest", "AccountListReply",
                "AccountUpdateRequest", "AccountIDRequest", "AccountPasswordSetRequest", "ActorRequest",
                "ActorReply", "StorageStat", "PipelineQueryRequest", "PipelineQueryReply",
                "PipelineSaveRequest", "PipelineSaveReply", "PipelineSetStatusReply", "LogsPurgeRequest",
                "LogsPurgeReply", "PMProcessQueryRequest", "PMProcessQueryReply",
                "PMProcessSetStatusRequest", "ProcessQueryRequest", "ProcessQueryReply", "ProcessSummary",
                "ProcessControlRequest", "ProcessExportRequest", "ProcessReplayRequest",
                "ProcessExportReply", "ProcessPurgeRequest", "TaskProgress"}));
  EXPECT_EQ(services, (std::vector<std::string>{"Account", "Actor", "Envelope", "Pipeline", "Logs",
                                                "PMProcess", "Process", "Debug"}));
  EXPECT_EQ(file->package(), "vesk.control");
  EXPECT_EQ(OctetStreamList_Chunk::descriptor()->full_name(), "vesk.control.OctetStreamList.Chunk");
  // An explicit subject, where the lower-case rule alone would give "pmprocess".
  EXPECT_EQ(file->FindServiceByName("PMProcess")->options().GetExtension(busrpc::serviceSubject), "pm");
  const auto* account = file->FindServiceByName("Account");
  // Likewise explicit: lower-casing the method name would not produce the underscore.
  EXPECT_EQ(account->FindMethodByName("RenewAPIKey")->options().GetExtension(busrpc::methodSubject),
            "renew_apikey");
  // Compares descriptor pointers, which proves that the reply is the shared record of the outer
  // package and not a control record of a similar name.
  EXPECT_EQ(account->FindMethodByName("Update")->output_type(), vesk::Account::descriptor());
  const auto* replay = file->FindServiceByName("Process")->FindMethodByName("Replay");
  EXPECT_EQ(replay->output_type(), vesk::Process::descriptor());
  EXPECT_TRUE(file->FindServiceByName("Logs")->FindMethodByName("Purge")->options().GetExtension(
      busrpc::streamedReply));
}

TEST(ControlAccessors, UUIDsAndLists) {
  AccountIDRequest a;
  EXPECT_TRUE(GetAccountIDAsUUID(a).IsZero());
  // The cast picks one overload; a bare nullptr would fit the pointer overloads of several record
  // types.
  EXPECT_TRUE(GetAccountIDAsUUID(static_cast<const AccountIDRequest*>(nullptr)).IsZero());

  ProcessPurgeRequest p;
  p.add_processids(std::string(16, '\x01'));
  // An empty entry becomes a nil UUID and keeps its place, so positions in the result match those
  // in the record.
  p.add_processids("");
  p.add_processids(std::string(16, '\x02'));
  auto ids = GetProcessIDsAsUUIDSlice(p);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids[1].IsZero());
  EXPECT_EQ(ids[2].Marshal(), std::string(16, '\x02'));

  // One entry of 15 bytes makes the whole list throw, although the other two are well formed.
  p.set_processids(1, std::string(15, 'x'));
  EXPECT_THROW(GetProcessIDsAsUUIDSlice(p), utils::Exception);
  ProcessSummary_Entry e;
  e.set_emitterid("x");
  EXPECT_THROW(GetEmitterIDAsUUID(e), utils::Exception);
}

}  // namespace
}  // namespace vesk::control
