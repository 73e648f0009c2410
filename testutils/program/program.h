#pragma once
// Runs a built program to its end: arguments, environment, working
// directory and standard input given; its status and both outputs kept.
#include <sys/types.h>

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
  std::map<std::string, std::string> env{};
  std::vector<std::string> drop_prefixes{};
  std::string dir{};  // working directory; empty: the current one
  std::string input{};  // standard input (then its end)
  // StartedProgram only: standard input is a pipe held open by the test
  // (input is written to it first) until the program is waited for.
  bool hold_input = false;
  // RunProgramOnTerminal only: standard error on the terminal too, as a
  // person at a terminal runs it.
  bool err_on_terminal = false;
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
// (its controlling one), its standard error kept apart unless
// run.err_on_terminal; run.input is not used. The outcome's out holds all the terminal showed, echoes included.
// When a step's text does not show within the limit, the program is killed
// (status -1).
ProgramOutcome RunProgramOnTerminal(const ProgramRun& run, const std::vector<TerminalStep>& steps);

// A program left running (a server, a client serving): its outputs go to
// files that the test reads while it runs; killed when destroyed.
class StartedProgram {
 public:
  // run.limit is not used; false when it could not start.
  bool Start(const ProgramRun& run);
  ~StartedProgram();
  pid_t pid() const { return pid_; }
  // What it wrote so far.
  std::string Out() const;
  std::string Err() const;
  // Until its standard error holds the text (false when it did not in time).
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void Signal(int sig) const;
  // Writes to a held standard input (false when it is not held).
  bool Write(const std::string& text) const;
  // The exit status as ProgramOutcome gives it; -1 when it did not end in
  // time (it is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the held standard input's write end
  std::string scratch_;
};

}  // namespace vesk::testutils
