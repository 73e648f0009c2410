#pragma once
// The release and build identity of every program, and the version
// switches and printer that are the action of each program's root command.
#include <iosfwd>
#include <string_view>

namespace vesk::config {
class Command;
}

namespace vesk::version {

inline constexpr std::string_view Version = "3.5.0";
// The commit the program was built from (40 hexadecimal digits).
std::string_view Commit();

// Adds the switches "version" ("Show version") and "full-version" ("Show
// version and commit hash"), off by default.
void InitFlags(config::Command& cmd);

// With "version": "<use> <version>"; with "full-version": "<use line>
// <version> <commit>"; otherwise the command's usage. On standard output
// unless another stream is given.
void Cmd(config::Command& cmd);
void Cmd(config::Command& cmd, std::ostream& out);

}  // namespace vesk::version
