/*
 * Reads an actor's two delay entries and turns them into settings, so that a bad value costs a
 * warning and not the actor. ParseSettings starts from the defaults, overwrites a field only after
 * its text has passed the checks, and collects a warning for each refused value. ReadSettings runs
 * it, logs what was collected and hands on the values alone.
 */
#include "services/director/settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "client/api/records.h"
#include "utils/time.h"

namespace vesk::services::director {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto b = s.find_first_not_of(blanks);
  // Blank text becomes an empty view, which ParseSettings treats like an absent entry.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// A leading '+' is accepted as the usual number syntax allows it.
std::string_view DropPlus(std::string_view s) {
  // from_chars accepts no leading '+', so one is cut here. "+-5" keeps its sign and is refused
  // later, instead of passing as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

utils::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = DropPlus(text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit: "1.5" gives 1 with p on the dot.
  // Only a p at the end means the whole text was a number.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return utils::Error::New("invalid integer: \"" + std::string(text) + "\"");
  }
  return v;
}

utils::Result<double> ParseFloat(std::string_view text) {
  std::string_view s = DropPlus(text);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Infinities and NaN have no factor in percent.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) {
    return utils::Error::New("invalid number: \"" + std::string(text) + "\"");
  }
  return v;
}

}  // namespace

ParsedSettings ParseSettings(const vesk::Actor& actor) {
  ParsedSettings out;
  auto warn = [&](std::string msg, const char* key, std::string def, utils::Error err) {
    out.Warnings.push_back({std::move(msg), key, std::move(def), std::move(err)});
  };

  // This text goes to the parser untrimmed, and a zero or negative duration is taken as it is.
  if (std::string text = api::GetConfigEntry(actor, ConfigEntryDelayMax); !text.empty()) {
    auto d = utils::ParseDuration(text);
    if (d.ok()) {
      out.Values.DelayMax = d.value();
    } else {
      warn("Could not parse duration. The default value will be used", ConfigEntryDelayMax,
           utils::FormatDuration(ConfigEntryDelayMaxDefaultValue), d.error());
    }
  }

  // Must outlive text, which is a view into it.
  const std::string raw = api::GetConfigEntry(actor, ConfigEntryDelayIncreaseFactor);
  std::string_view text = Trim(raw);
  if (!text.empty()) {
    const std::string def = std::to_string(ConfigEntryDelayIncreaseFactorDefaultValue);
    const char* positive = "Increase factor must be positive. The default value will be used";
    // The suffix picks the unit: "2%" gives 2, while "2" is a factor and gives 200.
    if (text.back() == '%') {
      auto n = ParseInt(text.substr(0, text.size() - 1));
      if (!n.ok()) {
        warn("Could not parse percentage. The default value will be used", ConfigEntryDelayIncreaseFactor, def,
             n.error());
      } else if (n.value() <= 0) {
        warn(positive, ConfigEntryDelayIncreaseFactor, def, {});
      } else {
        out.Values.DelayIncreaseFactor = n.value();
      }
    } else {
      auto x = ParseFloat(text);
      if (!x.ok()) {
        warn("Could not parse float value. The default value will be used", ConfigEntryDelayIncreaseFactor, def,
             x.error());
      } else if (x.value() <= 0) {
        warn(positive, ConfigEntryDelayIncreaseFactor, def, {});
      } else {
        // Rounding up keeps a tiny positive factor from becoming 0: 0.001 gives 0.1, then 1.
        double pct = std::ceil(x.value() * 100);
        // Past the integer range the factor cannot be held; keep the default.
        if (pct >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
          // As a double the int64_t maximum rounds to 2^63, one too many for the cast, hence the
          // >= above.
          warn("Could not parse float value. The default value will be used", ConfigEntryDelayIncreaseFactor, def,
               utils::Error::New("value out of range: \"" + std::string(text) + "\""));
        } else {
          out.Values.DelayIncreaseFactor = static_cast<int64_t>(pct);
        }
      }
    }
  }
  return out;
}

Settings ReadSettings(const vesk::Actor& actor, const logger::BaseLogger& log) {
  ParsedSettings parsed = ParseSettings(actor);
  for (const auto& w : parsed.Warnings) {
    auto ev = log.Warn();
    if (w.Err) ev.Err(w.Err);
    ev.Str("actor", actor.name()).Str("config-entry", w.Key).Str("default-value", w.DefaultValue).Msg(w.Message);
  }
  return parsed.Values;
}

}  // namespace vesk::services::director
