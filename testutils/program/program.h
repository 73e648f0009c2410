#pragma once
// Runs a built program to its end: arguments, environment, working
// directory and standard input given; its status and both outputs kept.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testutils {

struct ProgramRun {
  std::string binary;
  std::vector<std::string> args;
  // Added to the environment (a name with an empty value is removed);
  // variables whose names start with one of drop_prefixes are left out.
  std::map<std::string, std::string> env;
  std::vector<std::string> drop_prefixes;
  std::string dir;    // working directory; empty: the current one
  std::string input;  // standard input (then its end)
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct ProgramOutcome {
  // The exit status, 1000 + the signal when it was killed, -1 when it could
  // not start or outlived the limit (it is then killed).
  int status = -1;
  std::string out, err;
};

ProgramOutcome RunProgram(const ProgramRun& run);

// One exchange on the terminal: once the program has shown `expect` (after
// what the previous step matched), `send` is typed.
struct TerminalStep {
  std::string expect;
  std::string send;
};

// Runs the program with its standard input and output on a new terminal
// (its controlling one), its standard error kept apart; run.input is not
// used. The outcome's out holds all the terminal showed, echoes included.
// When a step's text does not show within the limit, the program is killed
// (status -1).
ProgramOutcome RunProgramOnTerminal(const ProgramRun& run, const std::vector<TerminalStep>& steps);

}  // namespace vesk::testutils
