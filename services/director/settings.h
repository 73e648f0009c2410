#pragma once
// The director's per-actor settings, read from the actor's configuration
// entries once, when the actor's handler is made.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/logger/logger.h"
#include "utils/error.h"
#include "client/api/vesk.pb.h"

namespace vesk::services::director {

inline constexpr const char* ConfigEntryDelayMax = "vesk.director.delay.max";
inline constexpr const char* ConfigEntryDelayIncreaseFactor = "vesk.director.delay.increase-factor";
inline constexpr std::chrono::nanoseconds ConfigEntryDelayMaxDefaultValue = std::chrono::minutes(30);
inline constexpr int64_t ConfigEntryDelayIncreaseFactorDefaultValue = 100;

struct Settings {
  // Upper bound of the wait after a too-busy answer.
  std::chrono::nanoseconds DelayMax = ConfigEntryDelayMaxDefaultValue;
  // Growth of that wait per earlier attempt, in percent.
  int64_t DelayIncreaseFactor = ConfigEntryDelayIncreaseFactorDefaultValue;
};

// An entry that was set but not used; its default stays.
struct SettingWarning {
  std::string Message;
  std::string Key;
  std::string DefaultValue;
  utils::Error Err;  // the parse error, when there is one
};

struct ParsedSettings {
  Settings Values;
  std::vector<SettingWarning> Warnings;
};

ParsedSettings ParseSettings(const vesk::Actor& actor);
// ParseSettings, each warning logged with "actor" = the actor's name.
Settings ReadSettings(const vesk::Actor& actor, const logger::BaseLogger& log);

}  // namespace vesk::services::director
