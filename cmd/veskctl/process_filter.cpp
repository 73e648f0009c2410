// The process filter of the ps commands: its flags, the date, duration and
// identifier list readers, and the ProcessFilter they make.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>

#include "client/client.h"
#include "cmd/veskctl/process.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"

namespace vesk::veskctl {

namespace {

// Turns the filter flags of the command line into a ProcessFilter. Two tables tie each flag name
// to a member of filterFlags; the options are declared from these tables and read back through
// them, so a new row is enough for both steps. getProcessFilter then chooses between the given
// flags and the defaults, reads the lists, dates and pipeline selection, and stops at the first
// error. Dates are tried as a duration, then as seconds since the epoch, then as a series of date
// forms.
struct TextFlag {
  const char* name;
  std::string filterFlags::*member;
  const char* help;
};
// Separate from TextFlag because a pointer to a bool member has another type than one to a string
// member.
struct BoolFlag {
  const char* name;
  bool filterFlags::*member;
  const char* help;
};

// In the order of the help.
const TextFlag kTextFlags[] = {
    {"--group-id", &filterFlags::groupID,
     "Processes that belong to a group. Expects a comma-separated list of process group ids."},
    {"--replay-of", &filterFlags::replayOf,
     "Processes that are a replay of the given processes. Expects a comma-separated list of process group ids."},
    {"--created-at-from", &filterFlags::createdAtFrom,
     "Process was created at or after this date (or duration before now)"},
    {"--created-at-to", &filterFlags::createdAtTo, "Process was created before or at this date (or duration before now)"},
    {"--status-changed-from", &filterFlags::statusChangedFrom,
     "Status of the process changed at least once after this date (or duration before now)"},
    {"--status-changed-to", &filterFlags::statusChangedTo,
     "Status of the process did not change after this date (or duration before now)"},
    {"--status-changed-since", &filterFlags::statusChangedSince, "Deprecated alias for --status-changed-from"},
    {"--status-unchanged-since", &filterFlags::statusUnchangedSince, "Deprecated alias for --status-changed-to"},
    {"--envelope-id", &filterFlags::envelopeID, "Include processes that are related to one on the given envelopes"},
    {"--pipeline", &filterFlags::pipeline,
     "Include pipelines matching the selection (ex: name1,name2==version,name3)"},
};
const BoolFlag kBoolFlags[] = {
    {"--status-initial", &filterFlags::statusInitial, "Include processes in the 'initial' status"},
    {"--status-running", &filterFlags::statusRunning, "Include processes in the 'running' status"},
    {"--status-paused", &filterFlags::statusPaused, "Include processes in the 'paused' status"},
    {"--status-done", &filterFlags::statusDone, "Include processes in the 'done' status"},
    {"--status-error", &filterFlags::statusError, "Include processes in the 'error' status"},
    {"--live", &filterFlags::live, "Include processes that are not terminated"},
    {"--terminated", &filterFlags::terminated, "Include processes that are terminated"},
    {"--all", &filterFlags::all, "Include processes with any status"},
    {"--result-acked", &filterFlags::resultAcked, "Include processes for which the result is acked"},
    {"--result-not-acked", &filterFlags::resultNotAcked, "Include processes for which the result is not acked"},
};

// Empty text gives false, and so does a sign: "-5" is neither a duration nor an epoch count, and
// ends up refused as a date.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// from_chars reports overflow instead of wrapping: 9223372036854775808, one above the largest
// int64_t, gives "value out of range". Comparing p with the end refuses text that is a number only
// in its first part.
utils::Result<int64_t> ReadInt(std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return utils::Error::New(fmt::format("value out of range: {}", digits));
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    return utils::Error::New(fmt::format("invalid number: {}", digits));
  }
  return v;
}

// Reads n digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure pos stays where it was, but out may already hold some of the digits, so callers
  // must not use it then.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// None reads no zone and means local time, ZOrColon takes "Z" or "+02:00", and NoColon takes
// "+0200".
enum class Zone { None, ZOrColon, NoColon };

// One date form: the date, then (when sep is not 0) sep and a time to the
// second (with an optional fraction, as RFC 3339 readers take it), then
// the zone part. Gives false when the text does not have that form.
bool ReadDateForm(std::string_view s, char sep, Zone zone, utils::Time& out) {
  size_t pos = 0;
  int year, month, day, hour = 0, min = 0, sec = 0;
  int64_t nanos = 0;
  // In each of these conditions the size test stands before s[pos++], so short-circuiting keeps
  // the read inside the text.
  if (!Digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-') return false;
  if (!Digits(s, pos, 2, month) || pos >= s.size() || s[pos++] != '-') return false;
  if (!Digits(s, pos, 2, day)) return false;
  if (sep != 0) {
    if (pos >= s.size() || s[pos++] != sep) return false;
    if (!Digits(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':') return false;
    if (!Digits(s, pos, 2, min) || pos >= s.size() || s[pos++] != ':') return false;
    if (!Digits(s, pos, 2, sec)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t start = pos;
      int64_t scale = 100000000;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // The first digit counts hundreds of millions of nanoseconds: ".25" gives 200000000 +
        // 50000000 = 250000000. After nine digits scale has become 0, so further digits are
        // accepted but add nothing.
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      // A point with no digit after it is refused.
      if (pos == start) return false;
    }
  }
  // Empty means local time, which is not the same as an offset of 0, meaning UTC.
  std::optional<int> offset;
  if (zone == Zone::ZOrColon) {
    if (pos < s.size() && s[pos] == 'Z') {
      ++pos;
      offset = 0;
    } else {
      if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
      int sign = s[pos++] == '-' ? -1 : 1, oh, om;
      if (!Digits(s, pos, 2, oh) || pos >= s.size() || s[pos++] != ':' || !Digits(s, pos, 2, om)) return false;
      // In seconds east of UTC: "+02:30" gives 7200 + 1800 = 9000, and "-05:00" gives -18000.
      offset = sign * (oh * 3600 + om * 60);
    }
  } else if (zone == Zone::NoColon) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
    int sign = s[pos++] == '-' ? -1 : 1, oh, om;
    if (!Digits(s, pos, 2, oh) || !Digits(s, pos, 2, om)) return false;
    offset = sign * (oh * 3600 + om * 60);
  }
  // The form must use up the whole text. This keeps the forms apart: a time ending in "Z" does not
  // pass as one without a zone.
  if (pos != s.size()) return false;
  // Only upper bounds are needed for the time, since Digits reads no sign. A leap second written
  // as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return false;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  std::time_t t;
  if (offset) {
    // timegm reads the fields as UTC, so the offset is taken away: 12:00:00+02:00 is 10:00:00 UTC.
    t = ::timegm(&tm) - *offset;
  } else {
    // A negative value makes mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  // A day past the month's end normalises to the next month: refuse it.
  if (tm.tm_mday != day && !offset) return false;
  out = utils::Time::FromUnix(static_cast<int64_t>(t), static_cast<int32_t>(nanos));
  return true;
}

std::string ToBytes(const api::UUID& id) { return id.ToBytes(); }

}  // namespace

// Selects INITIAL, RUNNING and PAUSED once getProcessFilter expands live.
filterFlags psDefaults() {
  filterFlags f;
  f.live = true;
  return f;
}

// Selects DONE and ERROR processes, with an upper bound on the status change of 31 * 86400 =
// 2678400 seconds before now. The text is read when the filter is built, not here.
filterFlags purgeDefaults() {
  filterFlags f;
  f.terminated = true;
  f.statusChangedTo = "31d";
  return f;
}

// Names all five statuses explicitly, unlike an empty filterFlags, which adds no status to the
// filter.
filterFlags allDefaults() {
  filterFlags f;
  f.all = true;
  return f;
}

void AddFilterFlags(config::Command& ps) {
  CLI::App& app = ps.app();
  // The options are bound to no variable; their values stay in the parser until FilterFlagsOf
  // fetches them.
  for (const auto& f : kTextFlags) config::RefuseEmpty(app.add_option(f.name)->description(f.help));
  for (const auto& f : kBoolFlags) app.add_flag(f.name)->description(f.help);
}

// Members of flags that were not given keep their initial value. getProcessFilter depends on this
// when it compares the result with filterFlags{} to decide on the defaults.
filterFlags FilterFlagsOf(const config::Command& cmd) {
  filterFlags f;
  for (const auto& t : kTextFlags) {
    // The + 2 skips the leading dashes: "--group-id" is looked up as "group-id".
    const CLI::Option* o = cmd.Flag(std::string(t.name + 2));
    // When an option is given several times, the last value wins.
    if (o != nullptr && o->count() > 0) f.*t.member = o->results().back();
  }
  for (const auto& b : kBoolFlags) f.*b.member = cmd.FlagBool(std::string(b.name + 2));
  return f;
}

// The caller passes now, so several values can be measured from the same instant. On failure a
// default Time is returned and err is set, so err must be checked before the result is used.
utils::Time readDatetimeArgAt(std::string_view text, const utils::Time& now, utils::Error& err) {
  err = {};
  const std::string_view s = text;
  // Digits and one last character: "2h" gives 2 and the unit 3600. Plain "123" gets in here too,
  // but '3' is no unit, so it falls through to the epoch count.
  if (s.size() >= 2 && AllDigits(s.substr(0, s.size() - 1))) {
    int64_t unit = 0;
    switch (s.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 604800; break;
      default: break;
    }
    if (unit != 0) {
      auto n = ReadInt(s.substr(0, s.size() - 1));
      if (!n.ok()) {
        err = n.error();
        return {};
      }
      // The duration must fit in nanoseconds.
      constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
      // Dividing the limit avoids the overflow that multiplying first could cause. The limit is
      // 9223372036 seconds, so for weeks 9223372036 / 604800 = 15250: "15250w" passes and "15251w"
      // is refused.
      if (*n > kMaxSeconds / unit) {
        err = utils::Error::New(fmt::format("duration out of range: {}", text));
        return {};
      }
      return now.Add(-std::chrono::seconds(*n * unit));
    }
  }
  // Digits alone are always seconds since the epoch: "2024" is 2024 seconds after it, not a year.
  if (AllDigits(s)) {
    auto n = ReadInt(s);
    if (!n.ok()) {
      err = n.error();
      return {};
    }
    return utils::Time::FromUnix(*n);
  }
  // Each separator is tried with each kind of zone. The last form, with separator 0, is the date
  // alone, which gives midnight local time.
  const std::pair<char, Zone> forms[] = {{'T', Zone::ZOrColon}, {'T', Zone::NoColon}, {'T', Zone::None},
                                         {' ', Zone::ZOrColon}, {' ', Zone::NoColon}, {' ', Zone::None},
                                         {0, Zone::None}};
  for (const auto& [sep, zone] : forms) {
    utils::Time t;
    if (ReadDateForm(s, sep, zone, t)) return t;
  }
  err = utils::Error::New(fmt::format("could not parse as a valid duration or date: {}", text));
  return {};
}

// Takes the current time anew on each call; use readDatetimeArgAt when several values must share
// one instant.
utils::Result<utils::Time> readDatetimeArg(std::string_view text) {
  utils::Error err;
  utils::Time t = readDatetimeArgAt(text, utils::Time::Now(), err);
  if (err) return err;
  return t;
}

utils::Result<std::vector<api::UUID>> readUUIDList(std::string_view text) {
  std::vector<api::UUID> out;
  // An empty list is not an error: getProcessFilter passes the text of flags that were not given
  // straight in.
  if (text.empty()) return out;
  // Once there is a blank, commas no longer separate: "a, b" gives the items "a," and "b".
  const char sep = text.find(' ') != std::string_view::npos ? ' ' : ',';
  size_t start = 0;
  for (;;) {
    // The rest after the last separator is an item as well, so a trailing comma hands an empty
    // item to UUIDFromString.
    size_t at = text.find(sep, start);
    std::string_view item = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    auto id = api::UUIDFromString(item);
    if (!id.ok()) return id.error();
    out.push_back(*id);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

utils::Result<vesk::ProcessFilter> getProcessFilter(const filterFlags& given, const std::vector<std::string>& args,
                                                   const filterFlags& defaults, const PipelineLister& pipelines,
                                                   const Notice& notice) {
  // The defaults apply as a whole or not at all. A single flag or process id drops them, so a
  // purge by id has neither the terminated switch nor the 31 day bound. This is a copy because the
  // deprecated aliases are folded into it below.
  filterFlags f = (given == filterFlags{} && args.empty()) ? defaults : given;
  vesk::ProcessFilter filter;

  auto groups = readUUIDList(f.groupID);
  if (!groups.ok()) return groups.error();
  for (const auto& id : *groups) filter.add_groupid(ToBytes(id));
  auto replays = readUUIDList(f.replayOf);
  if (!replays.ok()) return replays.error();
  for (const auto& id : *replays) filter.add_replayof(ToBytes(id));

  auto timestamp = [](const utils::Time& t) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(t.Unix());
    ts.set_nanos(t.Nanosecond());
    return ts;
  };
  // Taken once, so that "2h" in one flag and "1h" in another are exactly an hour apart.
  const utils::Time now = utils::Time::Now();
  auto readTime = [&](const std::string& value, const char* name) -> utils::Result<google::protobuf::Timestamp> {
    utils::Error err;
    utils::Time t = readDatetimeArgAt(value, now, err);
    // The name given here is the current flag, so a bad value from a deprecated alias is reported
    // under the new name.
    if (err) return utils::Error::Wrap(fmt::format("error reading '{}'", name), err);
    return timestamp(t);
  };
  // The range message is created only when a bound is given, and a bound that was not given stays
  // unset.
  if (!f.createdAtFrom.empty()) {
    auto t = readTime(f.createdAtFrom, "created-at-from");
    if (!t.ok()) return t.error();
    *filter.mutable_createdat()->mutable_from() = *t;
  }
  if (!f.createdAtTo.empty()) {
    auto t = readTime(f.createdAtTo, "created-at-to");
    if (!t.ok()) return t.error();
    *filter.mutable_createdat()->mutable_to() = *t;
  }
  // The aliases must be folded in before the status change dates are read below. Giving both
  // spellings is an error even when their values are equal.
  if (!f.statusChangedSince.empty()) {
    if (!f.statusChangedFrom.empty()) {
      return utils::Error::New("--status-changed-since and --status-changed-from conflicts. Use '--status-changed-from' only");
    }
    f.statusChangedFrom = f.statusChangedSince;
    notice(
        "WARNING! --status-changed-since is deprecated and will be dropped in veskctl 3.3. Please use "
        "--status-changed-from");
  }
  // The "31d" of the purge defaults cannot conflict here: giving this flag means that the defaults
  // were not taken.
  if (!f.statusUnchangedSince.empty()) {
    if (!f.statusChangedTo.empty()) {
      return utils::Error::New(
          "--status-unchanged-since and --status-changed-to conflicts. Use '--status-changed-to' only");
    }
    f.statusChangedTo = f.statusUnchangedSince;
    notice(
        "WARNING! --status-unchanged-since is deprecated and will be dropped in veskctl 3.3. Please use "
        "--status-changed-to");
  }
  // Each status change bound is written to two places, the statuschanged range and a field of its
  // own. Keep the two equal.
  if (!f.statusChangedFrom.empty()) {
    auto t = readTime(f.statusChangedFrom, "status-changed-from");
    if (!t.ok()) return t.error();
    *filter.mutable_statuschanged()->mutable_from() = *t;
    *filter.mutable_statuschangedfrom() = *t;
  }
  if (!f.statusChangedTo.empty()) {
    auto t = readTime(f.statusChangedTo, "status-changed-to");
    if (!t.ok()) return t.error();
    *filter.mutable_statuschanged()->mutable_to() = *t;
    *filter.mutable_statuschangedto() = *t;
  }

  // Joining the switches with || adds each status at most once, however many of them name it. For
  // example, --live with --status-done gives INITIAL, RUNNING, PAUSED and DONE.
  const bool liveAll = f.all || f.live, termAll = f.all || f.terminated;
  if (f.statusInitial || liveAll) filter.add_status(vesk::Process::INITIAL);
  if (f.statusRunning || liveAll) filter.add_status(vesk::Process::RUNNING);
  if (f.statusPaused || liveAll) filter.add_status(vesk::Process::PAUSED);
  if (f.statusDone || termAll) filter.add_status(vesk::Process::DONE);
  if (f.statusError || termAll) filter.add_status(vesk::Process::ERROR);

  // With both switches the list holds true and false; with neither it stays empty.
  if (f.resultAcked) filter.add_resultacked(true);
  if (f.resultNotAcked) filter.add_resultacked(false);

  auto envelopes = readUUIDList(f.envelopeID);
  if (!envelopes.ok()) return envelopes.error();
  for (const auto& id : *envelopes) filter.add_envelopeid(ToBytes(id));

  if (!f.pipeline.empty()) {
    auto infos = pipelines();
    if (!infos.ok()) return infos.error();
    size_t start = 0;
    for (;;) {
      size_t comma = f.pipeline.find(',', start);
      std::string item = f.pipeline.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::string name = item;
      std::optional<std::string> version;
      // "==" is looked for first, since a search for '=' would stop at its first character and
      // leave "=2" as the version of "p==2". Both "p==2" and "p=2" give the name "p" and the
      // version "2".
      size_t op = item.find("==");
      size_t oplen = 2;
      if (op == std::string::npos) {
        op = item.find('=');
        oplen = 1;
      }
      if (op != std::string::npos) {
        name = item.substr(0, op);
        version = item.substr(op + oplen);
      }
      bool found = false;
      // The loop goes on after a match, so a name without a version adds every listed version of
      // that pipeline. Overlapping items such as "p,p==2" add the same id twice.
      for (const auto& info : *infos) {
        if (info.name() == name && (!version || info.version() == *version)) {
          filter.add_pipelineid(info.id());
          found = true;
        }
      }
      // One item without a match fails the whole filter, even if the others matched.
      if (!found) return utils::Error::New(fmt::format("no graph matching '{}'", item));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // Identifiers given as arguments are added to the conditions of the flags and do not replace
  // them.
  for (const auto& arg : args) {
    auto id = api::UUIDFromString(arg);
    if (!id.ok()) return utils::Error::WithCause(fmt::format("invalid processid: {} ({})", arg, id.error().message()), id.error());
    filter.add_id(ToBytes(*id));
  }
  return filter;
}

utils::Result<vesk::ProcessFilter> getProcessFilter(const client::Client& c, const filterFlags& given,
                                                   const std::vector<std::string>& args, const filterFlags& defaults) {
  // Capturing c by reference is enough, since the lister is called only before this call returns.
  return getProcessFilter(
      given, args, defaults, [&c]() { return c.PipelineQuery(""); },
      [](std::string_view text) { Logger().Info().Msg(text); });
}

}  // namespace vesk::veskctl
