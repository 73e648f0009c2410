// The process filter: dates and durations, identifier lists, the defaults of
// each command, and the failures found before the daemon is asked.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <ctime>

#include "client/api/uuid.h"
#include "cmd/veskctl/process.h"
#include "config/command.h"

namespace vesk::veskctl {
namespace {

// Checks how flags, arguments and command defaults become a protobuf process filter, and how a
// process list becomes a table, all inside the test process. The text readers for dates and
// identifier lists are tried first on their own. The filter tests then go through Filter, which
// passes getProcessFilter two callbacks that record into a Calls, so a test can see whether the
// pipeline lister was used and which notices were given. The last test cuts the rendered table
// back into lines and cells.
const std::string kA = "0b7d3f5e-8a4c-4e0f-9b1d-2c3a4b5c6d7e";
const std::string kB = "1c8e4a6f-9b5d-4f1a-8c2e-3d4b5c6d7e8f";
const std::string kC = "2d9f5b7a-ac6e-4a2b-9d3f-4e5c6d7e8f90";

// The local zone is one hour east of UTC in winter, so that local and UTC
// readings differ.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, since the pointer from getenv may not survive a change
    // of the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
  }
  void TearDown() override {
    // An unset TZ has to be unset again: setting it to an empty string would select UTC, not the
    // system's zone, for the tests that follow.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Has no value when TZ was unset before the test, which differs from TZ being set but empty.
  std::optional<std::string> saved_;
};

using ReadDatetimeArg = LocalZone;

// Each text is read against a fixed now, so the expected seconds are exact. Paris midnight on
// 2024-01-02 is 1704153600 - 3600 = 1704150000. An offset in the text wins over the local zone:
// 10:00 at -0230 is 12:30 UTC, 9000 seconds after 10:00 UTC, so 1704189600 + 9000 = 1704198600.
TEST_F(ReadDatetimeArg, DurationsEpochSecondsAndDates) {
  const utils::Time now = utils::Time::FromUnix(1700000000, 500);
  struct {
    std::string text;
    int64_t unix;
  } cases[] = {
      {"2h", 1700000000 - 7200},
      {"30s", 1700000000 - 30},
      {"5m", 1700000000 - 300},
      {"1d", 1700000000 - 86400},
      {"2w", 1700000000 - 2 * 604800},
      {"1700000000", 1700000000},
      {"0", 0},
      // Local midnight: 23:00 UTC the day before in Paris.
      {"2024-01-02", 1704150000},
      {"2024-01-02 10:00:00+0100", 1704186000},
      {"2024-01-02 10:00:00+01:00", 1704186000},
      {"2024-01-02T10:00:00Z", 1704189600},
      {"2024-01-02T10:00:00-0230", 1704198600},
      {"2024-01-02T10:00:00", 1704186000},
      {"2024-01-02 10:00:00", 1704186000},
      // Summer time: two hours east.
      {"2024-07-01", 1719784800},
  };
  for (const auto& c : cases) {
    // A new error for each case, so that one failure cannot be taken for the next one's.
    utils::Error err;
    utils::Time t = readDatetimeArgAt(c.text, now, err);
    ASSERT_FALSE(err) << c.text << ": " << err.message();
    EXPECT_EQ(t.Unix(), c.unix) << c.text;
  }
  // The duration keeps the fraction of now.
  utils::Error err;
  EXPECT_EQ(readDatetimeArgAt("2h", now, err).Nanosecond(), 500);
}

// Near misses of the accepted forms: two units in one duration, a sign, an unknown unit, a day out
// of range, a month of one digit, a time without seconds, a blank before the offset, and no text
// at all.
TEST_F(ReadDatetimeArg, WhatDoesNotReadFails) {
  const utils::Time now = utils::Time::Now();
  for (const std::string text : {"yesterday", "2h30m", "-2h", "2y", "2024-01-32", "2024-1-02", "2024-01-02T10:00",
                                 "2024-01-02 10:00:00 +0100", ""}) {
    utils::Error err;
    // The returned time is ignored: on failure only the error counts.
    readDatetimeArgAt(text, now, err);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), "could not parse as a valid duration or date: " + text);
  }
  // Numbers out of range fail with the integer reader's error, not as dates.
  for (const std::string text : {"99999999999999999999", "99999999999999999999h", "9999999999999w"}) {
    // 99999999999999999999 has 20 digits and is above the 64-bit maximum of 9223372036854775807.
    // The check only rules out the date message, so the wording of the range error stays free.
    utils::Error err;
    readDatetimeArgAt(text, now, err);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message().find("could not parse"), std::string::npos) << err.message();
  }
}

TEST(ReadUUIDList, SplitsAtBlanksElseCommasWithoutTrimming) {
  auto two = readUUIDList(kA + "," + kB);
  ASSERT_TRUE(two.ok()) << two.error().message();
  // Compares the whole vector, so the order of the input must be kept too.
  EXPECT_EQ(*two, (std::vector<api::UUID>{api::MustUUIDFromString(kA), api::MustUUIDFromString(kB)}));

  auto blanks = readUUIDList(kA + " " + kB);
  ASSERT_TRUE(blanks.ok());
  EXPECT_EQ(blanks->size(), 2u);

  // "a b,c": a blank is there, so "b,c" is one item, which does not read.
  auto mixed = readUUIDList(kA + " " + kB + "," + kC);
  // The blank decides, so the items are kA and the 73 characters of kB, comma and kC; the second
  // is no identifier and the whole list fails.
  ASSERT_FALSE(mixed.ok());
  EXPECT_FALSE(readUUIDList("a b,c").ok());

  // No trimming: empty items stay, and fail.
  EXPECT_FALSE(readUUIDList(kA + ",," + kB).ok());
  // Two blanks in a row enclose an empty item, just as two commas do.
  EXPECT_FALSE(readUUIDList(kA + "  " + kB).ok());
  // Empty text is the exception to the rule on empty items: it is a list of none, not a list of
  // one empty item.
  EXPECT_TRUE(readUUIDList("")->empty());
}

// Keeps order and duplicates, so comparing the result with a vector also catches a status that was
// added twice.
std::vector<int> Statuses(const vesk::ProcessFilter& f) { return {f.status().begin(), f.status().end()}; }

// No daemon: the lister and the notices are recorded.
struct Calls {
  // Counts the calls to the lister; 0 shows that the filter was settled without needing the
  // daemon.
  int pipelines = 0;
  std::vector<std::string> notices;
  // What the lister answers. Tests fill it before they call Filter.
  std::vector<vesk::PipelineInfo> infos;
};

// Takes the defaults before the arguments, unlike getProcessFilter, so that a test without
// arguments can leave them out. Both callbacks hold a reference to calls, and counts and notices
// add up when a test uses one Calls for several filters.
utils::Result<vesk::ProcessFilter> Filter(Calls& calls, const filterFlags& given, const filterFlags& defaults,
                                          const std::vector<std::string>& args = {}) {
  return getProcessFilter(
      given, args, defaults,
      [&calls]() -> utils::Result<std::vector<vesk::PipelineInfo>> {
        ++calls.pipelines;
        // Hands out a copy, so the same infos serve every later call.
        return calls.infos;
      },
      [&calls](std::string_view text) { calls.notices.emplace_back(text); });
}

TEST(GetProcessFilter, EachCommandsDefault) {
  using S = vesk::Process;
  Calls calls;
  auto ps = Filter(calls, {}, psDefaults());
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(Statuses(*ps), (std::vector<int>{S::INITIAL, S::RUNNING, S::PAUSED}));

  auto all = Filter(calls, {}, allDefaults());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Statuses(*all), (std::vector<int>{S::INITIAL, S::RUNNING, S::PAUSED, S::DONE, S::ERROR}));

  // Read before the filter is built; a second reading follows it. The bound must lie between the
  // two readings less 31 * 86400 = 2678400 seconds, so a second that passes during the test does
  // no harm.
  const int64_t before = utils::Time::Now().Unix();
  auto purge = Filter(calls, {}, purgeDefaults());
  ASSERT_TRUE(purge.ok());
  EXPECT_EQ(Statuses(*purge), (std::vector<int>{S::DONE, S::ERROR}));
  // Unchanged for 31 days, in both the range and the separate field.
  const int64_t to = purge->statuschangedto().seconds();
  EXPECT_GE(to, before - 31 * 86400);
  EXPECT_LE(to, utils::Time::Now().Unix() - 31 * 86400);
  EXPECT_EQ(purge->statuschanged().to().seconds(), to);
  // Purge sets an upper bound only: however old the last change is, the process still matches.
  EXPECT_FALSE(purge->statuschanged().has_from());
  EXPECT_FALSE(purge->has_statuschangedfrom());

  // cancel, pause, resume, replay: everything.
  auto none = Filter(calls, {}, filterFlags{});
  ASSERT_TRUE(none.ok());
  // A size of 0 means that no field is set, which covers the whole message without naming its
  // fields.
  EXPECT_EQ(none->ByteSizeLong(), 0u);

  // An identifier switches the defaults off: purge selects it whatever its status.
  auto one = Filter(calls, {}, purgeDefaults(), {kA});
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->status().empty());
  EXPECT_FALSE(one->has_statuschanged());
  ASSERT_EQ(one->id_size(), 1);
  // Identifiers are held in the filter as raw bytes, not as their text.
  EXPECT_EQ(one->id(0), api::MustUUIDFromString(kA).ToBytes());

  // A flag given replaces the defaults.
  filterFlags running;
  running.statusRunning = true;
  auto given = Filter(calls, running, psDefaults());
  ASSERT_TRUE(given.ok());
  // Replaced, not merged: INITIAL and PAUSED from the ps defaults are gone.
  EXPECT_EQ(Statuses(*given), (std::vector<int>{S::RUNNING}));
  // The count covers every filter built above; none of them names a pipeline.
  EXPECT_EQ(calls.pipelines, 0);
}

// The three flags overlap: all already brings the statuses that live and done select. A status
// named by several flags must still be in the filter once, and in the usual order.
TEST(GetProcessFilter, AllWithDoneGivesFiveStatusesOnceEach) {
  using S = vesk::Process;
  Calls calls;
  filterFlags f;
  f.all = true;
  f.statusDone = true;
  f.live = true;
  auto r = Filter(calls, f, psDefaults());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Statuses(*r), (std::vector<int>{S::INITIAL, S::RUNNING, S::PAUSED, S::DONE, S::ERROR}));
}

// The parser's side: a switch given as false is no selection at all.
TEST(GetProcessFilter, ASwitchGivenAsFalseCountsAsNotGiven) {
  config::Command ps("ps", "Process list");
  AddFilterFlags(ps);
  std::vector<std::string> argv = {"--live=false"};  // CLI11 parses a reversed list
  ps.app().parse(argv);
  // Equality with an empty filterFlags matters because getProcessFilter applies a command's
  // defaults only when nothing was given.
  EXPECT_EQ(FilterFlagsOf(ps), filterFlags{});

  config::Command ps2("ps", "Process list");
  AddFilterFlags(ps2);
  // Reads as "--terminated --created-at-from 1h" on a command line.
  std::vector<std::string> argv2 = {"1h", "--created-at-from", "--terminated"};
  ps2.app().parse(argv2);
  filterFlags want;
  want.terminated = true;
  // The date stays text here; getProcessFilter reads it later, and reports it if it is wrong.
  want.createdAtFrom = "1h";
  EXPECT_EQ(FilterFlagsOf(ps2), want);
}

// Every case also names a pipeline, which would need the lister, so a count of 0 proves the order
// of the checks. Two flags for the same bound conflict even when their values are equal, as with
// the two "1h". In the last case the deprecated since flag is reported as 'status-changed-from',
// the name of the flag that replaces it.
TEST(GetProcessFilter, FailuresComeBeforeAnyDaemonCall) {
  struct {
    filterFlags flags;
    std::string want;
  } cases[] = {
      {{.statusChangedFrom = "1h", .statusChangedSince = "1h"},
       "--status-changed-since and --status-changed-from conflicts. Use '--status-changed-from' only"},
      {{.statusChangedTo = "1h", .statusUnchangedSince = "1h"},
       "--status-unchanged-since and --status-changed-to conflicts. Use '--status-changed-to' only"},
      {{.createdAtFrom = "yesterday"},
       "error reading 'created-at-from': could not parse as a valid duration or date: yesterday"},
      {{.createdAtTo = "nope"}, "error reading 'created-at-to': could not parse as a valid duration or date: nope"},
      {{.statusChangedFrom = "x"}, "error reading 'status-changed-from': could not parse as a valid duration or date: x"},
      {{.statusChangedTo = "x"}, "error reading 'status-changed-to': could not parse as a valid duration or date: x"},
      {{.statusChangedSince = "x"},
       "error reading 'status-changed-from': could not parse as a valid duration or date: x"},
  };
  for (const auto& c : cases) {
    Calls calls;
    filterFlags f = c.flags;
    f.pipeline = "p1";  // would ask the daemon, after the dates
    auto r = Filter(calls, f, psDefaults());
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(calls.pipelines, 0) << c.want;
  }
  Calls calls;
  auto bad = Filter(calls, {}, psDefaults(), {"not-a-uuid"});
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 tests for a prefix; the reason inside the parentheses is
  // left open.
  EXPECT_EQ(bad.error().message().rfind("invalid processid: not-a-uuid (", 0), 0u) << bad.error().message();
}

TEST(GetProcessFilter, DeprecatedAliasesAndRanges) {
  Calls calls;
  // "Changed since" is the lower bound and "unchanged since" the upper one, giving the range
  // 1700000000 to 1700000100. Each bound must appear both in the range and in its separate field.
  auto r = Filter(calls, {.statusChangedSince = "1700000000", .statusUnchangedSince = "1700000100"}, psDefaults());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->statuschangedfrom().seconds(), 1700000000);
  EXPECT_EQ(r->statuschanged().from().seconds(), 1700000000);
  EXPECT_EQ(r->statuschangedto().seconds(), 1700000100);
  EXPECT_EQ(r->statuschanged().to().seconds(), 1700000100);
  EXPECT_EQ(calls.notices,
            (std::vector<std::string>{
                "WARNING! --status-changed-since is deprecated and will be dropped in veskctl 3.3. Please use "
                "--status-changed-from",
                "WARNING! --status-unchanged-since is deprecated and will be dropped in veskctl 3.3. Please use "
                "--status-changed-to"}));
  // Statuses are not defaulted once a flag is given.
  EXPECT_TRUE(r->status().empty());

  auto created = Filter(calls, {.createdAtTo = "1700000000", .resultAcked = true, .resultNotAcked = true}, {});
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(created->createdat().has_from());
  EXPECT_EQ(created->createdat().to().seconds(), 1700000000);
  // Asking for both acknowledged and not acknowledged keeps both values; they do not cancel out.
  EXPECT_EQ(std::vector<bool>(created->resultacked().begin(), created->resultacked().end()),
            (std::vector<bool>{true, false}));

  // One list is split at the comma and another at the blank, so these flags follow the same rule
  // as readUUIDList.
  auto lists = Filter(calls, {.groupID = kA + "," + kB, .replayOf = kC, .envelopeID = kB + " " + kC}, {});
  ASSERT_TRUE(lists.ok());
  EXPECT_EQ(lists->groupid_size(), 2);
  EXPECT_EQ(lists->replayof(0), api::MustUUIDFromString(kC).ToBytes());
  EXPECT_EQ(lists->envelopeid_size(), 2);
}

TEST(GetProcessFilter, PipelineSelection) {
  Calls calls;
  auto info = [](const std::string& id, const std::string& name, const std::string& version) {
    vesk::PipelineInfo p;
    p.set_id(api::MustUUIDFromString(id).ToBytes());
    p.set_name(name);
    p.set_version(version);
    return p;
  };
  // p1 exists in two versions, so a bare name can match more than one pipeline.
  calls.infos = {info(kA, "p1", "1.0"), info(kB, "p1", "2.0"), info(kC, "p2", "1.0")};
  auto ids = [](const vesk::ProcessFilter& f) {
    std::vector<std::string> out;
    for (const auto& b : f.pipelineid()) out.push_back(api::MustUUIDFromBytes(b).String());
    return out;
  };
  // "p1" takes both of its versions, kA and kB, and "p2==1.0" adds kC.
  auto r = Filter(calls, {.pipeline = "p1,p2==1.0"}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{kA, kB, kC}));
  // A single "=" works like "==".
  auto single = Filter(calls, {.pipeline = "p2=1.0"}, {});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(ids(*single), std::vector<std::string>{kC});
  // Pairs a selection with the item the error must quote. The blank in " p2" is kept, names are
  // case-sensitive, and a trailing comma leaves an empty item. Version 2.0 exists, but for p1
  // only: name and version must match on the same pipeline.
  for (const auto& [sel, item] : std::vector<std::pair<std::string, std::string>>{
           {"p1, p2", " p2"}, {"p2==2.0", "p2==2.0"}, {"P1", "P1"}, {"p1,", ""}}) {
    auto bad = Filter(calls, {.pipeline = sel}, {});
    ASSERT_FALSE(bad.ok()) << sel;
    EXPECT_EQ(bad.error().message(), "no graph matching '" + item + "'");
  }
}

TEST(FormatProcessList, NamesWhenKnownAndTheCountBeyondAThousand) {
  vesk::PipelineInfo line;
  line.set_id(api::MustUUIDFromString(kA).ToBytes());
  line.set_name("line");
  line.set_version("1.2");
  vesk::Actor emitter;
  emitter.set_id(api::MustUUIDFromString(kB).ToBytes());
  emitter.set_name("E");

  // One process more than the table shows.
  std::vector<vesk::Process> list(1001);
  for (size_t i = 0; i < list.size(); ++i) {
    auto id = api::UUIDV4();
    list[i].set_id(id->ToBytes());
    list[i].set_pipelineid(line.id());
    list[i].set_triggeremitterid(emitter.id());
    list[i].set_status(vesk::Process::DONE);
    list[i].mutable_createdat()->set_seconds(1704186000);
    // The nanoseconds must not show in the table, which prints whole seconds.
    list[i].mutable_createdat()->set_nanos(123);
  }
  // A deleted pipeline and emitter show their identifiers.
  list[1].set_pipelineid(api::MustUUIDFromString(kC).ToBytes());
  list[1].set_triggeremitterid(api::MustUUIDFromString(kC).ToBytes());
  list[2].clear_createdat();

  std::string text = formatProcessList(list, {line}, {emitter});
  std::vector<std::string> lines;
  // Needs a newline after every line, the last one included: without it, nl + 1 would wrap to 0
  // and the loop would start over.
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Frame, header, rule, 1000 rows, frame, then the rest.
  ASSERT_EQ(lines.size(), 1000u + 5u);
  EXPECT_EQ(lines[1].substr(0, 4), "| ID");
  EXPECT_NE(lines[1].find("CREATED AT"), std::string::npos);
  EXPECT_EQ(lines.back(), "+ 1 more processes...");
  // Starts at 1 to step over the leading bar, then trims each cell. A cell of blanks only becomes
  // an empty string.
  auto cells = [](const std::string& row) {
    std::vector<std::string> out;
    size_t at = 1;
    while (at < row.size()) {
      size_t bar = row.find('|', at);
      if (bar == std::string::npos) break;
      std::string c = row.substr(at, bar - at);
      c.erase(0, c.find_first_not_of(' '));
      c.erase(c.find_last_not_of(' ') + 1);
      out.push_back(c);
      at = bar + 1;
    }
    return out;
  };
  // Rows start at lines[3], so lines[3] shows list[0], lines[4] shows list[1] and so on.
  // 1704186000 is 10:00 in Paris but is printed as 09:00 UTC.
  EXPECT_EQ(cells(lines[3]), (std::vector<std::string>{api::MustUUIDFromBytes(list[0].id()).String(),
                                                       "2024-01-02T09:00:00Z", "line 1.2", "E", "DONE"}));
  EXPECT_EQ(cells(lines[4])[2], kC);
  EXPECT_EQ(cells(lines[4])[3], kC);
  EXPECT_EQ(cells(lines[5])[1], "");

  // At exactly 1000 processes nothing is left out, so the closing count must be absent.
  list.resize(1000);
  text = formatProcessList(list, {line}, {emitter});
  EXPECT_EQ(text.find("more processes"), std::string::npos);
}

}  // namespace
}  // namespace vesk::veskctl
