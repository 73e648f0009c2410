/*
 * Checks ParseSettings on actors built in memory, without a logger or a running service. The table
 * pairs entries with the values and the single warning expected of them; a refused value must
 * leave its default in place. A separate test covers two refused entries at once, where the order
 * of the warnings matters.
 */
#include "services/director/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk::services::director {
namespace {

using namespace std::chrono_literals;

// Adds the pairs in the order given and keeps repeated keys as separate entries, which the row
// with two maximum delays depends on.
vesk::Actor ActorWith(const std::vector<std::pair<std::string, std::string>>& entries) {
  vesk::Actor a;
  a.set_name("worker");
  for (const auto& [k, v] : entries) {
    auto* e = a.add_config();
    e->set_key(k);
    e->set_value(v);
  }
  return a;
}

// One row: the entries set on the actor and the result expected. The factor is in percent, so 100
// stands for the untouched default.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  std::chrono::nanoseconds delay_max;
  int64_t factor;
  std::string warning;  // empty: none
};

TEST(SettingsTest, Table) {
  const std::string max = ConfigEntryDelayMax;
  const std::string inc = ConfigEntryDelayIncreaseFactor;
  // The percent form takes whole numbers only, so "1.5%" is refused while "1.5" gives 150. Rows
  // that expect a warning hold exactly one entry, because the checks below compare the warning's
  // key with the first entry.
  const std::vector<Case> cases = {
      {"none", {}, 30min, 100, ""},
      {"max 5m", {{max, "5m"}}, 5min, 100, ""},
      {"max 1h30m", {{max, "1h30m"}}, 90min, 100, ""},
      {"max zero used", {{max, "0s"}}, 0s, 100, ""},
      {"max negative used", {{max, "-1m"}}, -1min, 100, ""},
      {"max empty is absent", {{max, ""}}, 30min, 100, ""},
      {"max unparsable", {{max, "five"}}, 30min, 100, "Could not parse duration. The default value will be used"},
      {"first entry counts", {{max, "5m"}, {max, "7m"}}, 5min, 100, ""},
      {"key is exact", {{"VESK.director.delay.max", "5m"}}, 30min, 100, ""},
      {"percent", {{inc, "50%"}}, 30min, 50, ""},
      {"percent with plus", {{inc, "+75%"}}, 30min, 75, ""},
      {"factor", {{inc, "1.5"}}, 30min, 150, ""},
      {"factor blanks", {{inc, "  2 \t"}}, 30min, 200, ""},
      {"factor rounded up", {{inc, "0.001"}}, 30min, 1, ""},
      {"blank is absent", {{inc, "   "}}, 30min, 100, ""},
      {"zero percent", {{inc, "0%"}}, 30min, 100, "Increase factor must be positive. The default value will be used"},
      {"negative", {{inc, "-1"}}, 30min, 100, "Increase factor must be positive. The default value will be used"},
      {"zero factor", {{inc, "0"}}, 30min, 100, "Increase factor must be positive. The default value will be used"},
      {"bad percent", {{inc, "abc%"}}, 30min, 100, "Could not parse percentage. The default value will be used"},
      {"fraction percent", {{inc, "1.5%"}}, 30min, 100, "Could not parse percentage. The default value will be used"},
      {"lone percent", {{inc, "%"}}, 30min, 100, "Could not parse percentage. The default value will be used"},
      {"bad float", {{inc, "abc"}}, 30min, 100, "Could not parse float value. The default value will be used"},
      {"nan", {{inc, "nan"}}, 30min, 100, "Could not parse float value. The default value will be used"},
      {"infinite", {{inc, "inf"}}, 30min, 100, "Could not parse float value. The default value will be used"},
      {"too large", {{inc, "1e300"}}, 30min, 100, "Could not parse float value. The default value will be used"},
      {"both", {{max, "10m"}, {inc, "300%"}}, 10min, 300, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    ParsedSettings p = ParseSettings(ActorWith(c.entries));
    EXPECT_EQ(p.Values.DelayMax, c.delay_max);
    EXPECT_EQ(p.Values.DelayIncreaseFactor, c.factor);
    if (c.warning.empty()) {
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // called on an empty vector.
      EXPECT_TRUE(p.Warnings.empty()) << p.Warnings.front().Message;
      continue;
    }
    // Ends the whole test on a wrong count, as front() below needs an element.
    ASSERT_EQ(p.Warnings.size(), 1u);
    const SettingWarning& w = p.Warnings.front();
    EXPECT_EQ(w.Message, c.warning);
    EXPECT_EQ(w.Key, c.entries.front().first);
    // The default is reported as formatted text: 30 minutes reads "30m0s", and the factor is a
    // bare number without a percent sign.
    EXPECT_EQ(w.DefaultValue, w.Key == max ? "30m0s" : "100");
    // The positivity warning has no parse error; the others carry one.
    EXPECT_EQ(w.Err.ok(), c.warning.rfind("Increase factor", 0) == 0);
  }
}

// The entries are added in the reverse order on purpose: the warnings follow the order in which
// ParseSettings looks the keys up, not that of the actor's entries.
TEST(SettingsTest, BothUnparsableGiveTwoWarnings) {
  ParsedSettings p = ParseSettings(ActorWith({{ConfigEntryDelayIncreaseFactor, "x%"}, {ConfigEntryDelayMax, "x"}}));
  ASSERT_EQ(p.Warnings.size(), 2u);
  EXPECT_EQ(p.Warnings[0].Key, ConfigEntryDelayMax);
  EXPECT_EQ(p.Warnings[1].Key, ConfigEntryDelayIncreaseFactor);
}

}  // namespace
}  // namespace vesk::services::director
