/*
 * Turns lines of text into calls on an Environment and writes the replies. inputHandler reads a
 * line outside the CommandGate, then runs it and writes its reply inside, so a close waits for a
 * running command but not for a reader waiting for input. Whatever ends the reading, inputHandler
 * finishes by giving the StopSignal, which releases the thread that waits to close the
 * environment. FdInput supplies the characters and can be woken from another thread, so that a
 * blocked read does not hold up the stop.
 */
#include "cmd/vesk-fullenv/protocol.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <istream>
#include <ostream>

#include <fmt/format.h>

namespace vesk::fullenv::cmd {

StopSignal::StopSignal() = default;

// The callback holds a pointer to this object, so the destructor has to remove it. A parent that
// ends without a cause gives the reason "stopped".
StopSignal::StopSignal(const vesk::utils::Context& parent) : parent_(parent) {
  vesk::utils::Context p = parent;
  watch_ = parent_.OnDone([this, p] { Give(p.Cause() ? p.Cause().message() : std::string("stopped")); });
}

StopSignal::~StopSignal() {
  // Zero means that no callback was registered, as after the default constructor.
  if (watch_ != 0) parent_.RemoveOnDone(watch_);
}

// Flag and reason change under one lock, so whoever sees the signal given also finds its reason.
bool StopSignal::Give(const std::string& why) {
  {
    std::lock_guard lk(mu_);
    if (given_) return false;
    given_ = true;
    why_ = why;
  }
  cv_.notify_all();
  return true;
}

bool StopSignal::Given() const {
  std::lock_guard lk(mu_);
  return given_;
}

std::string StopSignal::Reason() const {
  std::lock_guard lk(mu_);
  return why_;
}

void StopSignal::Wait() const {
  std::unique_lock lk(mu_);
  // The condition covers a Give that came before this call as well as spurious wake-ups.
  cv_.wait(lk, [this] { return given_; });
}

// fn runs with the mutex held, which is what makes Close wait for it. For the same reason fn must
// not call this gate again: the mutex is not recursive.
bool CommandGate::Run(const std::function<void()>& fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  fn();
  return true;
}

// Only the first closer runs. A second Close waits for it on the mutex and then returns without
// calling its own.
void CommandGate::Close(const std::function<void()>& closer) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  closer();
}

bool CommandGate::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

FdInput::FdInput(int fd) : fd_(fd) {
  // Without a pipe the input still works, but Wake has no effect.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

FdInput::~FdInput() {
  for (int f : wake_) {
    if (f >= 0) ::close(f);
  }
}

// Nothing reads this byte, so the pipe stays readable and later calls of underflow that reach poll
// end as well.
void FdInput::Wake() {
  if (wake_[1] < 0) return;
  const char one = 1;
  while (::write(wake_[1], &one, 1) < 0 && errno == EINTR) {
  }
}

FdInput::int_type FdInput::underflow() {
  // Characters already buffered are handed out first, even after Wake.
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return traits_type::eof();
    // Looked at before the input, so that a wake-up wins when both are ready.
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN) != 0) return traits_type::eof();
    // A hang-up also ends the poll; read then gives the remaining bytes, or 0 for the end.
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    // A non-blocking descriptor may have nothing to give after all; then poll again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

// A line with n blanks gives n + 1 parts, so the result has at least one element and its front can
// be taken, even for an empty line.
std::vector<std::string> SplitLine(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t blank = line.find(' ', start);
    if (blank == std::string::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

const std::string& HelpText() {
  static const std::string text = [] {
    struct Line {
      const char* indent;
      const char* command;
      const char* description;
    };
    const Line lines[] = {
        {"    ", "client-config <name>", "returns the configuration path of a client"},
        {"\t", "wd", "returns the environment work directory"},
        {"    ", "startup", "start the clients"},
        {"    ", "shutdown", "shutdown the clients"},
        {"    ", "quit", "shutdown everything and quit"},
        {"    ", "help, ?", "this help"},
    };
    std::string t = "Valid commands are:\n";
    // "client-config <name>" has 20 characters, so a width of 21 leaves one blank before the
    // description.
    for (const auto& l : lines) t += fmt::format("{}{:<21}{}\n", l.indent, l.command, l.description);
    return t;
  }();
  return text;
}

// Only client-config looks at its arguments; "wd anything" answers like "wd".
Reply applyCmd(Environment& env, const std::string& command, const std::vector<std::string>& args,
               std::ostream& out, const logger::Logger& log) {
  if (command == "?" || command == "help") {
    out << HelpText();
    out.flush();
    return {"OK"};
  }
  if (command == "wd") return {"OK: " + env.WorkDir()};
  if (command == "startup") {
    if (vesk::utils::Error err = env.Startup()) {
      log.Error().Msgf("Error calling startup: {}", err.message());
      return {"ERR: " + err.message()};
    }
    return {"OK"};
  }
  if (command == "shutdown") {
    // Unlike a failed startup, which can be tried again, a failed shutdown ends the command loop.
    if (vesk::utils::Error err = env.Shutdown()) return {"ERR: error shutting down - " + err.message(), true};
    return {"OK"};
  }
  if (command == "client-config") {
    if (args.size() != 1) return {fmt::format("ERR: expects 1 argument (got {})", args.size())};
    auto path = env.ClientConfig(args[0]);
    if (!path.ok()) return {"ERR: " + path.error().message()};
    return {"OK: " + path.value()};
  }
  if (command == "quit") return {"OK", true};
  return {"ERR: unknown command '" + command + "'"};
}

namespace {

// The reading thread's own frames, one per line.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string trace;
  for (int i = 0; i < n; ++i) {
    if (!trace.empty()) trace += "\n";
    // backtrace_symbols gives null when it cannot allocate; the bare addresses serve then.
    trace += names != nullptr ? names[i] : fmt::format("{}", frames[i]);
  }
  ::free(names);  // NOLINT: allocated by backtrace_symbols
  return trace;
}

}  // namespace

void inputHandler(Environment& env, CommandGate& gate, StopSignal& stop, bool prompt, std::istream& in,
                  std::ostream& out, const logger::Logger& log,
                  const std::function<std::string(std::string)>& redact) {
  auto clean = [&](std::string s) { return redact ? redact(std::move(s)) : s; };
  auto write = [&](const std::string& s) {
    out << s;
    out.flush();
  };

  // If the gate is already closed, neither the greeting nor the loop runs, but the stop signal is
  // still given below.
  bool open = gate.Run([&] { write("< " + clean("OK: " + env.WorkDir()) + "\n"); });
  if (open && prompt) write("> ");

  // One byte more than the limit, for the null that getline appends: a line of exactly 65536
  // characters fits.
  std::vector<char> buf(kMaxLineBytes + 1);
  std::string failure;
  while (open) {
    in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = in.gcount();
    bool delimited = !in.fail() && !in.eof();
    if (in.bad()) {
      failure = "read error";
      break;
    }
    // A full buffer without a line feed sets failbit alone, while the end of input also sets
    // eofbit.
    if (in.fail() && !in.eof()) {
      failure = "token too long";
      break;
    }
    if (got == 0 && !delimited) break;  // end of input
    // gcount counts the line feed taken.
    std::string line(buf.data(), static_cast<size_t>(delimited ? got - 1 : got));
    if (!line.empty() && line.back() == '\r') line.pop_back();

    bool end = false;
    bool fatal = false;
    open = gate.Run([&] {
      if (!line.empty()) {
        std::vector<std::string> parts = SplitLine(line);
        std::string command = parts.front();
        parts.erase(parts.begin());
        // Nothing may leave this function, since an exception escaping a thread ends the whole
        // program.
        try {
          Reply r = applyCmd(env, command, parts, out, log);
          write("< " + clean(r.text) + "\n");
          end = r.stop;
        } catch (...) {
          std::string what = clean(vesk::utils::ErrorFromException(std::current_exception()).message());
          write("< FATAL: " + what + "\n");
          // The trace is taken after unwinding, so it shows where the failure was caught, not
          // where it was raised.
          log.Error().Msgf("Caught fatal error: {}\n{}", what, StackTrace());
          fatal = true;
          return;
        }
      }
      if (!end && prompt) write("> ");
    });
    if (fatal) {
      stop.Give("fatal error");
      return;
    }
    // A last line without a line feed has been run by now, and nothing can follow it.
    if (end || !delimited) break;
  }
  if (!failure.empty()) log.Error().Msgf("Error reading input: {}", failure);
  // Also the reason after quit or a read failure; a signal that came first keeps its own.
  stop.Give("end of input");
}

}  // namespace vesk::fullenv::cmd
