/*
 * Adds the version switches to a command and prints what they ask for, falling back to the usage
 * text when neither is set.
 */
#include "version/version.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "config/command.h"

#ifndef VESK_COMMIT
// Used only when the build does not define VESK_COMMIT itself.
#define VESK_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace vesk::version {

std::string_view Commit() { return VESK_COMMIT; }

void InitFlags(config::Command& cmd) {
  cmd.app().add_flag("--version")->description("Show version");
  cmd.app().add_flag("--full-version")->description("Show version and commit hash");
}

void Cmd(config::Command& cmd) { Cmd(cmd, std::cout); }

void Cmd(config::Command& cmd, std::ostream& out) {
  // Tested first, so "version" wins when both switches are given.
  if (cmd.FlagBool("version")) {
    out << cmd.Use() << " " << Version << "\n";
  } else if (cmd.FlagBool("full-version")) {
    out << cmd.UseLine() << " " << Version << " " << Commit() << "" << "\n";
  } else {
    out << cmd.UsageString();
    if (!out) std::cout << "Failed to print usage: write error" << std::endl;
  }
  out.flush();
}

}  // namespace vesk::version
