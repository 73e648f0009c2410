#pragma once
// The line protocol of `vesk-fullenv run`: one command per line on standard
// input, one reply line "< REPLY" on standard output.
//
//   StopSignal stop(signals);
//   CommandGate gate;
//   std::thread reader([&] { inputHandler(env, gate, stop, true, std::cin, std::cout, log); });
//   stop.Wait();
//   gate.Close([&] { fullenv.Close(); });  // waits for a command in progress
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "client/logger/logger.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::fullenv::cmd {

// What the line commands drive (the environment record in the program, a
// fake in the tests).
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::string WorkDir() const = 0;
  virtual vesk::utils::Error Startup() = 0;
  virtual vesk::utils::Error Shutdown() = 0;
  virtual vesk::utils::Result<std::string> ClientConfig(const std::string& name) = 0;
};

// Given once: the first Give counts, later ones change nothing. A signal
// context given as parent gives it when it ends.
class StopSignal {
 public:
  StopSignal();
  explicit StopSignal(const vesk::utils::Context& parent);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // True when this call gave it.
  bool Give(const std::string& why);
  bool Given() const;
  // Why it was given (the first reason); empty before.
  std::string Reason() const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool given_ = false;
  std::string why_;
  vesk::utils::Context parent_;
  uint64_t watch_ = 0;
};

// Keeps the line commands and the final close apart: a command runs only
// while the gate is open, and Close waits for the one in progress.
class CommandGate {
 public:
  // Runs fn unless the gate is closed; false when it was closed.
  bool Run(const std::function<void()>& fn);
  // Waits for a command in progress, runs closer, and refuses every later
  // command.
  void Close(const std::function<void()>& closer);
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
};

// A descriptor's input (standard input) read with read(2), not through
// stdio: a reader blocked in it holds no stdio lock, which the program's
// exit would wait for; Wake ends the reading (an end of input) at once.
class FdInput final : public std::streambuf {
 public:
  explicit FdInput(int fd);
  ~FdInput() override;
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;
  void Wake();

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  char buf_[4096];
};

// The line cut at every single blank: the command, then its arguments
// (two blanks in a row make an empty argument).
std::vector<std::string> SplitLine(const std::string& line);

// The text of "help" and "?", each line ending with a line feed.
const std::string& HelpText();

struct Reply {
  std::string text;   // without the leading "< "
  bool stop = false;  // the command loop ends
};

// Runs one command (matched exactly, case included); help is written to
// out. A failure raised by the environment passes through.
Reply applyCmd(Environment& env, const std::string& command, const std::vector<std::string>& args,
               std::ostream& out, const logger::Logger& log);

// The longest line read; a longer one is a read failure.
inline constexpr size_t kMaxLineBytes = 65536;

// The line reader: greets with "< OK: WORKDIR", then runs each line's
// command and writes its reply, with the prompt "> " when prompting. Gives
// the stop signal when reading ends (quit, a failed shutdown, the end of
// input, a read failure, a raised failure, or the gate being closed).
// `redact` is applied to every reply before it is written.
void inputHandler(Environment& env, CommandGate& gate, StopSignal& stop, bool prompt, std::istream& in,
                  std::ostream& out, const logger::Logger& log,
                  const std::function<std::string(std::string)>& redact = {});

}  // namespace vesk::fullenv::cmd
