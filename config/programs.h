#pragma once
// How each program of the system names its environment variables and finds
// its configuration file.
#include <string>
#include <vector>

#include "config/config.h"

namespace vesk::config {

struct ProgramRules {
  std::string env_prefix;  // variables are <prefix>_<KEY>
  // Dots and dashes of a key written as "_" in the variable name; kept as
  // they are otherwise (VESKD_DATABASE.DSN).
  bool underscore_keys = false;
  std::string file_name;  // searched as <name>.yaml; empty: no file
  std::vector<std::string> search_dirs;
};

inline const ProgramRules kVeskdRules{"VESKD", false, "veskd", {"$HOME/.config/vesk/", "/etc/vesk"}};
inline const ProgramRules kVeskClientRules{"VESKC", false, "vesk-client", {"."}};
inline const ProgramRules kVeskctlRules{"VESKCTL", false, "veskctl", {"$HOME/.config/vesk", "/etc/vesk"}};
inline const ProgramRules kVeskHTTPRules{"VESK_HTTP", true, "vesk-http", {"$HOME/.config/vesk", "/etc/vesk"}};
inline const ProgramRules kVeskFullenvRules{"VESK_FULLENV", false, "", {}};

// Sets the store up by the rules: the environment prefix and automatic
// lookup, then either the file named by `config_flag` (when not empty) or
// the search by name in the rules' directories. Reads nothing.
inline void ApplyRules(Config& cfg, const ProgramRules& rules, const std::string& config_flag) {
  cfg.SetEnvPrefix(rules.env_prefix);
  if (rules.underscore_keys) cfg.SetEnvKeyReplacer({{".", "_"}, {"-", "_"}});
  cfg.AutomaticEnv();
  if (!config_flag.empty()) {
    cfg.SetConfigFile(config_flag);
  } else if (!rules.file_name.empty()) {
    cfg.SetConfigName(rules.file_name);
  }
  for (const auto& d : rules.search_dirs) cfg.AddConfigPath(d);
}

}  // namespace vesk::config
