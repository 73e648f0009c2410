// The control-API wrappers as veskctl uses them: a USER account's Client
// connected to veskd serve with its certificate, on actors, accounts,
// pipelines and processes of the test database.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/api/records.h"
#include "client/client.h"
#include "client/control.h"
#include "client/tools/keys.h"
#include "services/testing/client.h"
#include "services/testing/pipeline.h"
#include "services/testing/processes.h"
#include "services/testing/rpc.h"
#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/log_storage.h"
#include "storage/process_storage.h"

namespace vesk::client {
namespace {

using services::testing::ExpectRefused;
using services::testing::LinePipeline;
using vesk::utils::Error;

// Drives a connected Client against a served daemon and checks the records, errors and stored
// state each control call leaves behind. SetUp must serve first, then make the line account, whose
// actors E, W and C and one pipeline the tests count on, then the admin account the client
// connects as. Most tests change data through client_ and read it back through a second wrapper.
// The process and log tests instead write straight into storages_, so that no actor has to run.
// TearDown closes the client before the base fixture is taken down.
class ControlWrappersTest : public services::testing::ServeFixture {
 protected:
  ControlWrappersTest() : ServeFixture("/tmp/vesk-client-ctl.") {}

  void SetUp() override {
    ServeFixture::SetUp();
    // A failed ASSERT or a skip in the base only returns from the base's own SetUp, so it has to
    // be looked for here; otherwise the steps below would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    Serve();
    line_ = NewLineAccount();
    ASSERT_TRUE(line_) << "no line account";
    admin_ = NewAccount("admin", vesk::Account::USER);
    ASSERT_TRUE(admin_) << "no admin account";
    auto c = services::testing::ConnectClient(At(), *admin_, dir_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
  }
  void TearDown() override {
    // client_ is still null when SetUp was skipped or failed before connecting, and TearDown runs
    // after a failed SetUp too.
    if (client_) client_->Close();
    ServeFixture::TearDown();
  }

  // The record carries no id, so the calls given it have to find the pipeline by name and version;
  // the version is fixed at "1" to make the name enough to tell pipelines apart.
  vesk::PipelineInfo Info(const std::string& name, vesk::PipelineInfo_Status status = vesk::PipelineInfo::DRAFT) {
    vesk::PipelineInfo info;
    info.set_name(name);
    info.set_version("1");
    info.set_status(status);
    return info;
  }

  const vesk::utils::Context ctx_ = vesk::utils::Context::Background();
  std::unique_ptr<services::testing::TestAccount> line_, admin_;
  // Declared last, so it is released before the accounts above it.
  std::shared_ptr<Client> client_;
};

// Two nodes whose actors do not exist: the draft is stored all the same,
// with the daemon's messages, one per node.
TEST_F(ControlWrappersTest, InvalidGraphIsSavedAndRefusedActivation) {
  // E is a real actor; ghost1 lands on node w and ghost2 on node c, which gives exactly two
  // messages, in that order.
  auto saved = client_->PipelineSave(Info("faulty"), LinePipeline("E", "ghost1", "ghost2", "vesk.test"));
  // The error does not mean that nothing came back: info, graph and messages are filled beside it,
  // so a caller must look at them even when err is set.
  ASSERT_TRUE(saved.err.Is(ErrInvalidGraph)) << saved.err.message();
  EXPECT_EQ(saved.err.message(), "Invalid graph");
  EXPECT_EQ(saved.validationMessages, (std::vector<std::string>{"Node w references an unknown actor: ghost1",
                                                                "Node c references an unknown actor: ghost2"}));
  EXPECT_EQ(saved.info.name(), "faulty");
  EXPECT_EQ(saved.info.status(), vesk::PipelineInfo::DRAFT);
  // The id is the raw 16 bytes, not the 36-character text form.
  EXPECT_EQ(saved.info.id().size(), 16u);
  EXPECT_NE(saved.graph.find("ghost2"), std::string::npos) << saved.graph;

  auto set = client_->PipelineSetStatus(Info("faulty", vesk::PipelineInfo::ACTIVE));
  ASSERT_TRUE(set.err);
  // The header already ends in "\n* " and so bullets the first message; the separator bullets the
  // second. Two messages therefore give two bullets and no trailing one.
  EXPECT_EQ(set.err.message(),
            "Graph Validation error: \n"
            "* Node w references an unknown actor: ghost1\n"
            "* Node c references an unknown actor: ghost2");
  // The pointer refers to the node held by set.err, so it must not be used once that error is
  // gone.
  const auto* list = set.err.As<ValidationMessagesList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->messages, saved.validationMessages);
  // A refused activation still tells which pipeline it was about.
  EXPECT_EQ(set.info.id(), saved.info.id());

  // Asks the daemon again rather than trusting the refused reply. The name filter leaves out the
  // line account's own pipeline, hence one result.
  auto listed = client_->PipelineQuery("faulty");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status(), vesk::PipelineInfo::DRAFT) << "a refused activation changes nothing";
}

TEST_F(ControlWrappersTest, ValidGraphIsSavedActivatedAndRead) {
  const std::string graph = LinePipeline("E", "W", "C", "vesk.other");
  auto saved = client_->PipelineSave(Info("second"), graph);
  ASSERT_FALSE(saved.err) << saved.err.message();
  EXPECT_TRUE(saved.validationMessages.empty());

  auto set = client_->PipelineSetStatus(Info("second", vesk::PipelineInfo::ACTIVE));
  ASSERT_FALSE(set.err) << set.err.message();
  EXPECT_EQ(set.info.status(), vesk::PipelineInfo::ACTIVE);

  auto text = client_->PipelineGet(Info("second"));
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Compared with the text PipelineSave gave back, not with the graph sent, so the test does not
  // depend on the daemon keeping the sent text as it was.
  EXPECT_EQ(*text, saved.graph);
  // Absence here is the daemon's own refusal, not ErrNotFound, which callers can expect from
  // ActorFind and AccountFind.
  auto missing = client_->PipelineGet(Info("nosuch"));
  ASSERT_FALSE(missing.ok());
  ExpectRefused(missing.error(), ::busrpc::Error::CLIENT, "No such graph");

  // An empty name filters nothing out.
  auto all = client_->PipelineQuery("");
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->size(), 2u) << "line and second";
}

TEST_F(ControlWrappersTest, ActorFindByNameOrByID) {
  const api::UUID w = line_->ActorID("W");
  auto by_name = client_->ActorFind("W");
  ASSERT_TRUE(by_name.ok()) << by_name.error().message();
  EXPECT_EQ(api::GetIDAsUUID(*by_name), w);

  // Every text form the UUID parser reads.
  std::string upper, bare;
  // Builds two more spellings of the same ID: upper case with its dashes, and the 32 digits left
  // when the 4 dashes are dropped from 36 characters. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  for (char ch : w.String()) {
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (ch != '-') bare += ch;
  }
  for (const std::string& text : {w.String(), "{" + upper + "}", bare}) {
    SCOPED_TRACE(text);
    auto by_id = client_->ActorFind(text);
    ASSERT_TRUE(by_id.ok()) << by_id.error().message();
    EXPECT_EQ(by_id->name(), "W");
  }

  // A name that reads as a UUID is searched as an ID, never as a name.
  const std::string uuid_name = api::UUIDV4()->String();
  vesk::Actor named;
  named.set_name(uuid_name);
  named.set_kind(vesk::Actor::WORKER);
  // The actor is put in the line account, although the client making it is connected as admin.
  named.set_accountid(line_->ID().ToBytes());
  auto made = client_->ActorCreate({named});
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_EQ(made->size(), 1u);
  // Proves that the actor exists under this name, so the miss below comes from the way it is
  // searched, not from a failed creation.
  EXPECT_EQ(made->front().name(), uuid_name);
  auto found = client_->ActorFind(uuid_name);
  EXPECT_TRUE(found.error().Is(ErrNotFound)) << found.error().message();

  // One text for each path of the search: a plain name, and a well-formed ID that no actor has.
  // Both must end in the same error.
  for (const std::string& unknown : {std::string("nosuch"), api::UUIDV4()->String()}) {
    SCOPED_TRACE(unknown);
    auto none = client_->ActorFind(unknown);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().Is(ErrNotFound)) << none.error().message();
  }
}

TEST_F(ControlWrappersTest, ActorAcceptRejectAndDelete) {
  std::vector<vesk::Actor> fresh(2);
  fresh[0].set_name("P1");
  fresh[1].set_name("P2");
  for (auto& a : fresh) {
    a.set_kind(vesk::Actor::WORKER);
    // Accept and Reject depend on the status an actor starts from, so both start as PENDING.
    a.set_status(vesk::Actor::PENDING);
    a.set_accountid(line_->ID().ToBytes());
  }
  auto made = client_->ActorCreate(fresh);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_EQ(made->size(), 2u);
  // Relies on the reply keeping the order of the request; the name check after ActorAccept would
  // catch a swap.
  const api::UUID p1 = api::GetIDAsUUID((*made)[0]), p2 = api::GetIDAsUUID((*made)[1]);

  auto accepted = client_->ActorAccept(p1);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->name(), "P1");
  EXPECT_EQ(accepted->status(), vesk::Actor::ENABLED);
  auto rejected = client_->ActorReject(p2);
  ASSERT_TRUE(rejected.ok()) << rejected.error().message();
  EXPECT_EQ(rejected->status(), vesk::Actor::REJECTED);
  // p1 is ENABLED by now, and Reject does not take that as a starting status. The refusal names
  // the status found and the operation asked for.
  auto again = client_->ActorReject(p1);
  ASSERT_FALSE(again.ok());
  ExpectRefused(again.error(), ::busrpc::Error::CLIENT, "invalid initial status 'ENABLED' for 'Reject'");

  // A record with only the account set works as a filter: the three actors of the line plus the
  // two made here give 5.
  vesk::Actor of_account;
  of_account.set_accountid(line_->ID().ToBytes());
  auto listed = client_->ActorList({of_account});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed->size(), 5u) << "E, W, C, P1 and P2";

  // The wrapper returns a bare error, false on success. Afterwards one actor is looked up by name
  // and the other by ID, so both deletions are covered.
  ASSERT_FALSE(client_->ActorDelete({p1, p2}));
  EXPECT_TRUE(client_->ActorFind("P1").error().Is(ErrNotFound));
  EXPECT_TRUE(client_->ActorFind(p2.String()).error().Is(ErrNotFound));
}

// An account registered and left PENDING is found by the hash of its
// signing request; an accepted one has none, so the empty text finds none.
TEST_F(ControlWrappersTest, AccountFindByCSRHashOrName) {
  auto pending = RegisterPending("pend");
  ASSERT_FALSE(pending.id.empty());
  const std::string hash = tools::GetCSRHash(pending.csr_pem, true);
  // An empty hash would turn the search below into a search for the empty text, and the failure
  // would point at the wrong place.
  ASSERT_FALSE(hash.empty());

  auto by_hash = client_->AccountFind(hash);
  ASSERT_TRUE(by_hash.ok()) << by_hash.error().message();
  EXPECT_EQ(by_hash->name(), "pend");
  EXPECT_EQ(api::GetIDAsUUID(*by_hash).String(), pending.id);
  EXPECT_EQ(by_hash->status(), vesk::Account::PENDING);

  auto by_name = client_->AccountFind("admin");
  ASSERT_TRUE(by_name.ok()) << by_name.error().message();
  EXPECT_EQ(api::GetIDAsUUID(*by_name), admin_->ID());

  // The last text is the real hash without its first three characters: a part of a hash must not
  // match.
  for (const std::string& unknown : {std::string("nosuch"), std::string(""), hash.substr(3)}) {
    SCOPED_TRACE(unknown);
    auto none = client_->AccountFind(unknown);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().Is(ErrNotFound)) << none.error().message();
  }

  // An account still PENDING is listed like the accepted ones, which makes 3.
  auto all = client_->AccountList();
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->size(), 3u) << "acc, admin and pend";
}

// Accepting empties the stored request: the hash finds the account no more.
TEST_F(ControlWrappersTest, AccountAcceptRejectRenewAndDelete) {
  auto first = RegisterPending("pend1");
  auto second = RegisterPending("pend2");
  // Both registrations are checked before their ids are parsed on the next line.
  ASSERT_FALSE(first.id.empty() || second.id.empty());
  const api::UUID id1 = api::MustUUIDFromString(first.id), id2 = api::MustUUIDFromString(second.id);

  auto accepted = client_->AccountAccept(id1, vesk::utils::Time::Now().Add(std::chrono::hours(1)));
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->name(), "pend1");
  EXPECT_EQ(accepted->status(), vesk::Account::ENABLED);
  // Accepting swaps the two fields in one step: the certificate is filled in and the signing
  // request is cleared.
  EXPECT_NE(accepted->cert(), "");
  EXPECT_EQ(accepted->csr(), "");
  EXPECT_TRUE(client_->AccountFind(tools::GetCSRHash(first.csr_pem, true)).error().Is(ErrNotFound));

  auto rejected = client_->AccountReject(id2);
  ASSERT_TRUE(rejected.ok()) << rejected.error().message();
  // A rejected account becomes DISABLED, whereas a rejected actor becomes REJECTED.
  EXPECT_EQ(rejected->status(), vesk::Account::DISABLED);

  auto renewed = client_->AccountRenewAPIKey(id1);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_NE(renewed->apikey(), "");

  ASSERT_FALSE(client_->AccountDelete(id2));
  EXPECT_TRUE(client_->AccountFind("pend2").error().Is(ErrNotFound));
  // Deleting is not repeatable in silence: the second call for the same id is refused by the
  // daemon.
  ExpectRefused(client_->AccountDelete(id2), ::busrpc::Error::CLIENT, "No such account");
}

TEST_F(ControlWrappersTest, ProcessControlCancelEndsARunningProcess) {
  // The process is only a stored record with no worker behind it. No status is given, so the check
  // below makes sure that it starts as RUNNING.
  auto ids = services::testing::StoreProcesses(*storages_, {.emitter = line_->ActorID("E"), .count = 1});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  const api::UUID id = ids->at(0);
  ASSERT_EQ(storages_->processes->GetState(ctx_, id).Status, vesk::Process::RUNNING);

  ASSERT_FALSE(client_->ProcessControl(id, vesk::control::ProcessControlRequest::CANCEL));
  // Read from storage right after the call returns: the cancel must be stored by then, not merely
  // accepted.
  const auto st = storages_->processes->GetState(ctx_, id);
  EXPECT_EQ(st.Status, vesk::Process::ERROR);
  EXPECT_EQ(st.StatusReason, "Canceled: Canceled by user");

  // Cancelling ends a process as ERROR, and an ended process cannot be resumed.
  ExpectRefused(client_->ProcessControl(id, vesk::control::ProcessControlRequest::RESUME), ::busrpc::Error::CLIENT,
                "invalid state transition: ERROR -> RUNNING");
}

TEST_F(ControlWrappersTest, ProcessQueryAndPurge) {
  // Of the three, the first and the last are filtered and purged; the middle one shows that
  // nothing else is touched.
  auto ids = services::testing::StoreProcesses(*storages_, {.emitter = line_->ActorID("E"), .count = 3,
                                                           .status = vesk::Process::DONE});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // The callback may be called with several batches, so the ids are gathered first. Returning a
  // set makes the comparison independent of order.
  auto listed = [&](const vesk::ProcessFilter& filter) {
    std::vector<api::UUID> got;
    auto err = client_->ProcessQuery(ctx_, filter, [&](const google::protobuf::RepeatedPtrField<vesk::Process>& l) {
      for (const auto& p : l) got.push_back(api::GetIDAsUUID(p));
    });
    // EXPECT and not ASSERT, because ASSERT needs a function returning void and this lambda
    // returns a value.
    EXPECT_FALSE(err) << err.message();
    return std::set<api::UUID>(got.begin(), got.end());
  };
  vesk::ProcessFilter two;
  two.add_id(ids->at(0).ToBytes());
  two.add_id(ids->at(2).ToBytes());
  EXPECT_EQ(listed(two), (std::set<api::UUID>{ids->at(0), ids->at(2)}));

  std::vector<std::pair<uint32_t, uint32_t>> progress;
  ASSERT_FALSE(client_->ProcessPurge(ctx_, {ids->at(0), ids->at(2)},
                                     [&](uint32_t at, uint32_t max) { progress.emplace_back(at, max); }));
  // Must stop the test when no progress was reported, since back() on an empty vector is
  // undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<uint32_t, uint32_t>{2, 2})) << "the last progress is the whole";
  EXPECT_TRUE(listed(two).empty());
  // A filter without fields matches every process, so the one left is the one not purged.
  EXPECT_EQ(listed(vesk::ProcessFilter()), std::set<api::UUID>{ids->at(1)});
}

// Two logs of a minute ago: a purge up to an hour from now removes both and
// says so in its last reply; the next finds nothing.
TEST_F(ControlWrappersTest, LogsPurgeGivesTheCount) {
  for (int i = 0; i < 2; ++i) {
    vesk::LogEntry e;
    e.mutable_message()->set_level(vesk::WARNING);
    e.mutable_message()->set_text("entry " + std::to_string(i));
    e.mutable_message()->mutable_time()->set_seconds(vesk::utils::Time::Now().Unix() - 60);
    storages_->logs->Log(ctx_, e);
  }
  // The same bound serves both purges, so the second count differs only because the first removed
  // the entries.
  const auto later = vesk::utils::Time::Now().Add(std::chrono::hours(1));
  auto first = client_->LogsPurge(ctx_, later);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.count, 2);
  auto second = client_->LogsPurge(ctx_, later);
  ASSERT_FALSE(second.err) << second.err.message();
  // Finding nothing to purge is a success with a count of 0, not an error.
  EXPECT_EQ(second.count, 0);
}

// More post-mortem entries than one reply holds: every record of every
// reply comes back, none twice.
TEST_F(ControlWrappersTest, PMProcessQueryGathersEveryReply) {
  auto ids = services::testing::StoreProcesses(*storages_, {.emitter = line_->ActorID("E"), .count = 150,
                                                           .status = vesk::Process::ERROR});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // The stored processes have no post-mortem state by themselves; each gets one at level ERROR
  // with status NEW, which the query then selects.
  for (const auto& id : *ids) {
    storages_->processes->SetPostMortemState(
        ctx_, id, {vesk::ERROR, vesk::PMProcess_Status_NEW, "", vesk::utils::Time::FromUnix(1700000000)});
  }
  auto got = client_->PMProcessQuery(ctx_, vesk::ERROR, false, {}, false);
  ASSERT_FALSE(got.err) << got.err.message();
  std::set<api::UUID> seen;
  for (const auto& pm : got.processes) seen.insert(api::GetIDAsUUID(pm.process()));
  // The two checks work together: 150 records rule out a repeat, and 150 distinct ids equal to the
  // stored ones rule out a gap.
  EXPECT_EQ(got.processes.size(), ids->size());
  EXPECT_EQ(seen, std::set<api::UUID>(ids->begin(), ids->end()));

  ASSERT_FALSE(client_->PMProcessSetStatus(ids->at(0), vesk::PMProcess_Status_CLOSED, "seen"));
  auto open = client_->PMProcessQuery(ctx_, vesk::ERROR, false, {}, false);
  ASSERT_FALSE(open.err) << open.err.message();
  EXPECT_EQ(open.processes.size(), ids->size() - 1) << "the closed one is left out";
  for (const auto& pm : open.processes) EXPECT_NE(api::GetIDAsUUID(pm.process()), ids->at(0));
  // The third argument, true here, lets closed entries in: 149 without it, all 150 with it.
  auto all = client_->PMProcessQuery(ctx_, vesk::ERROR, true, {}, false);
  ASSERT_FALSE(all.err) << all.err.message();
  EXPECT_EQ(all.processes.size(), ids->size());
}

TEST_F(ControlWrappersTest, WithoutAConnectionNothingIsSent) {
  // TearDown closes the client once more, so Close has to bear a second call.
  client_->Close();
  EXPECT_TRUE(client_->ActorFind("W").error().Is(ErrNotConnected));
  // The wrappers hand over errors in three ways, as a Result, as an err field and as a bare error;
  // each must give ErrNotConnected, even with an empty graph or an empty id list.
  EXPECT_TRUE(client_->PipelineSave(Info("x"), "").err.Is(ErrNotConnected));
  EXPECT_TRUE(client_->LogsPurge(ctx_, vesk::utils::Time::Now()).err.Is(ErrNotConnected));
  EXPECT_TRUE(client_->ProcessPurge(ctx_, {}).Is(ErrNotConnected));
}

}  // namespace
}  // namespace vesk::client
