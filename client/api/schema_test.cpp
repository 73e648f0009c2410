// The bus and remote-procedure schemas are wire format: these tests pin the
// numbers, names and options that peers depend on.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "client/api/busrpc.pb.h"
#include "client/api/vesk.pb.h"

namespace vesk::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// One expected field. The record name includes the package, and a nested record is reached with a
// further dot, as in "vesk.ActorProcessRequest.Input".
struct FieldCase {
  const char* record;
  const char* field;
  int number;
  const char* jsonName;
};

TEST(BusSchema, FieldNumbersAndJSONNames) {
  FieldCase cases[] = {
      {"vesk.LogMessage", "Text", 3, "Text"},
      {"vesk.ActorLogRequest", "Context", 2, "Context"},
      {"vesk.ActorProcessingState", "ActorLeaving", 5, "ActorLeaving"},
      {"vesk.ActorProcessingState", "context", 2, "context"},
      {"vesk.Account", "csrOrigin", 8, "csrOrigin"},
      {"vesk.Account", "description", 9, "description"},
      {"vesk.Account", "apiKey", 7, "apiKey"},
      {"vesk.Actor", "description", 12, "description"},
      {"vesk.Actor", "lastSeen", 8, "lastSeen"},
      {"vesk.Envelope", "eventIDs", 3, "eventIDs"},
      {"vesk.Envelope", "last", 5, "last"},
      {"vesk.Event", "itemCount", 4, "itemCount"},
      {"vesk.Process", "groupID", 8, "groupID"},
      {"vesk.Process", "replayOf", 9, "replayOf"},
      {"vesk.ProcessFilter", "replayOf", 13, "replayOf"},
      {"vesk.ProcessFilter", "statusChanged", 11, "statusChanged"},
      {"vesk.ProcessFilter", "resultAcked", 9, "resultAcked"},
      {"vesk.EmitterEnvelopeState", "processCreatedAt", 6, "processCreatedAt"},
      {"vesk.PipelineInfo", "description", 5, "description"},
      {"vesk.Registration", "serverCA", 4, "serverCA"},
      {"vesk.ActorProcessRequest.Input", "position", 4, "position"},
      {"vesk.GetSessionTokenRequest", "invalidateToken", 2, "invalidateToken"},
      {"busrpc.Error", "msgCount", 3, "msgCount"},
      {"busrpc.HeartBeat", "lastbeat", 1, "lastbeat"},
  };
  for (const auto& c : cases) {
    // Looking records up by name keeps the table plain data, but a misspelt name shows up only at
    // run time, as the null checked next.
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.record);
    ASSERT_NE(d, nullptr) << c.record;
    const FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.record << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.record << "." << c.field;
    // The JSON name is compared separately because it is derived from the schema name unless set:
    // "Text" must keep its capital, which JSON peers see as the key.
    EXPECT_EQ(f->json_name(), c.jsonName) << c.record << "." << c.field;
  }
}

TEST(BusSchema, DeclarationOrderAndGaps) {
  const auto* file = vesk::Event::descriptor()->file();
  std::vector<std::string> records, services;
  // Lists top-level records only; nested ones such as ActorProcessRequest.Input are not counted.
  // Comparing the whole list makes an added, removed or moved record fail.
  for (int i = 0; i < file->message_type_count(); ++i) records.push_back(file->message_type(i)->name());
  for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "LogMessage", "ConfigEntry", "Account", "Actor", "CoreEvent", "EnvelopeEvent",
                "ProcessNodeReadyEvent", "EmitterEnvelopeState", "EmitterEnvelopeStateList", "Event",
                "EventPosition", "AckResultRequest", "GetEnvelopeStateRequest", "EnvelopePosition",
                "ProcessingContext", "Envelope", "EnvelopeFragmentAndPosition", "EnvelopeAck",
                "EnvelopeTarget", "OutputRequest", "PipelineInfo", "LogEntry", "PMProcess", "Process",
                "TimeRange", "ProcessFilter", "Registration", "StringReply", "ActorLogRequest",
                "ActorProcessRequest", "ActorProcessingState", "ActorReadyMsg", "ClientGetActorsRequest",
                "ClientGetActorsReply", "RegistrationRequest", "SurveyRequest", "GetSessionTokenRequest",
                "SessionToken"}));
  EXPECT_EQ(services, (std::vector<std::string>{"Director", "EnvelopeStorage", "ClientAPI", "WhoAmI",
                                                "ProcessState", "ActorAgent", "Broker", "CoreEvents",
                                                "SvcRegistration", "Sentinel"}));
  EXPECT_EQ(file->package(), "vesk");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);

  // Declared order is not number order.
  const auto* account = vesk::Account::descriptor();
  // Fields are visited as declared, so number 9, the description, comes third, and number 7, the
  // API key, comes last. Sorting the declarations by number would break this check.
  std::vector<int> numbers;
  for (int i = 0; i < account->field_count(); ++i) numbers.push_back(account->field(i)->number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 9, 3, 4, 5, 8, 6, 7}));

  // Number 7 is formally reserved, so the schema compiler refuses to use it again. The lookups
  // below only show that no field or value has the given number now.
  EXPECT_TRUE(vesk::Actor::descriptor()->IsReservedNumber(7));
  EXPECT_EQ(vesk::Envelope::descriptor()->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(vesk::ActorProcessingState::descriptor()->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(vesk::EnvelopeEvent_Status_descriptor()->FindValueByNumber(2), nullptr);
  EXPECT_EQ(busrpc::Error_Type_descriptor()->FindValueByNumber(2), nullptr);
  // The values after the gaps are pinned as well: closing a gap by renumbering would change what
  // peers read, since enums travel as numbers.
  EXPECT_EQ(busrpc::Error_Type_EOS, 3);
  EXPECT_EQ(vesk::EnvelopeEvent_Status_COMPLETE, 3);
}

TEST(BusSchema, UnknownFieldSevenOfActorTravelsOn) {
  // Field 7, varint 1, then field 2 (name) "a".
  const std::string wire("\x38\x01\x12\x01\x61", 5);
  // Each tag is the field number times 8 plus the wire type: 7 * 8 + 0 is 0x38 for the varint and
  // 7 * 8 is 56; 2 * 8 + 2 is 0x12 for the length-delimited name.
  vesk::Actor actor;
  ASSERT_TRUE(actor.ParseFromString(wire));
  EXPECT_EQ(actor.name(), "a");
  EXPECT_EQ(actor.GetReflection()->GetUnknownFields(actor).field_count(), 1);
  // Only the size is compared, because the unknown field may be written after the known ones. Two
  // bytes for field 7 and three for the name make five, so losing the unknown field would give
  // three.
  EXPECT_EQ(actor.SerializeAsString().size(), wire.size());
}

// Reading through an absent nested record gives its default instance, so callers can chain getters
// without testing presence. The enum checks pin which value stands at zero, as that is what a peer
// reads when the field is missing.
TEST(BusSchema, AbsentRecordsReadAsZero) {
  const vesk::OutputRequest& none = vesk::OutputRequest::default_instance();
  EXPECT_FALSE(none.has_envelope());
  EXPECT_EQ(none.envelope().events_size(), 0);
  EXPECT_EQ(vesk::Actor::default_instance().kind(), vesk::Actor_Kind_CONSUMER);
  EXPECT_EQ(vesk::Process::default_instance().status(), vesk::Process_Status_NOSTATUS);
  EXPECT_EQ(vesk::EnvelopeEvent::default_instance().status(), vesk::EnvelopeEvent_Status_UNKNOWN);
  EXPECT_EQ(vesk::Event::default_instance().items_size(), 0);
}

TEST(BusSchema, RepeatedEnumsAndBoolsArePacked) {
  vesk::ProcessFilter f;
  // Tag 0x32 is 6 * 8 + 2, followed by length 2 and the values 4 and 5; unpacked, it would be 30
  // 04 30 05. The false flag stays as a byte, because elements of a repeated field are not left
  // out when zero. The length of 8 keeps that final zero byte in the expected string.
  f.add_status(vesk::Process_Status_DONE);
  f.add_status(vesk::Process_Status_ERROR);
  f.add_resultacked(true);
  f.add_resultacked(false);
  // Field 6 length-delimited {4,5}; field 9 length-delimited {1,0}.
  EXPECT_EQ(f.SerializeAsString(), std::string("\x32\x02\x04\x05\x4a\x02\x01\x00", 8));
}

TEST(BusSchema, FileAndServiceOptions) {
  const auto& fo = vesk::Event::descriptor()->file()->options();
  // These options are protobuf extensions declared in the busrpc schema; GetExtension returns the
  // default for an unset one, so a check against a default value cannot tell whether it was
  // written out.
  EXPECT_EQ(fo.GetExtension(busrpc::packageSubject), "vesk.default");
  EXPECT_EQ(fo.GetExtension(busrpc::serviceSubjectRule), busrpc::TOLOWER);
  EXPECT_EQ(fo.GetExtension(busrpc::methodSubjectRule), busrpc::TOLOWER);
  EXPECT_EQ(fo.ExtensionSize(busrpc::packageSubjectParams), 0);

  const auto* file = vesk::Event::descriptor()->file();
  const auto* core = file->FindServiceByName("CoreEvents");
  ASSERT_NE(core, nullptr);
  // The subject is given explicitly: lower-casing the service name alone would not produce the
  // dot.
  EXPECT_EQ(core->options().GetExtension(busrpc::serviceSubject), "core.events");

  const auto* broker = file->FindServiceByName("Broker");
  ASSERT_NE(broker, nullptr);
  // The size is asserted first because reading element 0 of an empty list is not allowed.
  ASSERT_EQ(broker->options().ExtensionSize(busrpc::serviceSubjectParams), 1);
  EXPECT_EQ(broker->options().GetExtension(busrpc::serviceSubjectParams, 0), "actorID");
  const auto* output = broker->FindMethodByName("Output");
  // Descriptors can be compared by address, since the generated pool holds one for each record
  // type.
  EXPECT_EQ(output->input_type(), vesk::OutputRequest::descriptor());
  EXPECT_EQ(output->output_type(), vesk::EnvelopeAck::descriptor());
  EXPECT_FALSE(output->options().GetExtension(busrpc::streamedReply));

  const auto* retrieve = file->FindServiceByName("EnvelopeStorage")->FindMethodByName("Retrieve");
  // Retrieve is marked as streaming its reply, in contrast to Output above, whose option reads
  // false.
  EXPECT_TRUE(retrieve->options().GetExtension(busrpc::streamedReply));
  ASSERT_EQ(retrieve->options().ExtensionSize(busrpc::methodSubjectParams), 2);
  // The position matters as well as the name: the kind comes before the identifier.
  EXPECT_EQ(retrieve->options().GetExtension(busrpc::methodSubjectParams, 0), "clientKind");
  EXPECT_EQ(retrieve->options().GetExtension(busrpc::methodSubjectParams, 1), "clientID");

  const auto* ready = file->FindServiceByName("Sentinel")->FindMethodByName("ActorReady");
  // ActorReady declares the special NoReply record as its output, and Survey declares NoRequest as
  // its input, so the absence of a reply or request is part of the schema.
  EXPECT_EQ(ready->output_type(), busrpc::NoReply::descriptor());
  const auto* survey = file->FindServiceByName("Sentinel")->FindMethodByName("Survey");
  EXPECT_EQ(survey->input_type(), busrpc::NoRequest::descriptor());
}

}  // namespace
}  // namespace vesk::api
