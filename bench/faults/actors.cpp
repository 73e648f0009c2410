/*
 * Runs the program as a client with two actor services, one that rebuilds its input envelope and
 * sends it on and one that only reads it. Both note each call in a log before they touch the
 * input, so a call that fails or is killed while reading still leaves its line. ReadCalls turns
 * that log back into records. ClientMain must register the services before it hands control to the
 * client's command line.
 */
#include "bench/faults/actors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/api/uuid.h"
#include "client/cmd/cmd.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/processing_context.h"
#include "client/services.h"
#include "utils/signals.h"

namespace vesk::bench::faults {

namespace {

using namespace std::chrono_literals;
using vesk::utils::Error;

// The whole input is in the daemon's storage once the job is made: a
// minute covers a daemon start on the way.
constexpr auto kReadLimit = 60s;

// Appends one line per call with a single write, which a kill of the
// program right after it does not undo.
class CallLog {
 public:
  CallLog() {
    const char* path = std::getenv(kCallsVariable);
    // O_APPEND puts each write at the end of the file, so processes started one after another or
    // side by side add to one log. Without a path, or if the open fails, fd_ stays -1 and Note
    // does nothing.
    if (path != nullptr && *path != '\0') fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  void Note(const vesk::ProcessingContext& pctx) const {
    if (fd_ < 0) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    api::UUID process;
    // An id that is not 16 bytes long is logged as the default UUID instead of being converted.
    if (pctx.processid().size() == 16) process = api::MustUUIDFromBytes(pctx.processid());
    const std::string line = std::to_string(us) + " " + process.String() + " " + pctx.nodeid() + "\n";
    (void)!::write(fd_, line.data(), line.size());
  }

 private:
  int fd_ = -1;
};

// Opened on the first call, which is when the environment is read; initialisation of a local
// static is thread-safe.
const CallLog& Calls() {
  static const CallLog log;
  return log;
}

class Copy : public client::ActorService, public client::ActorProcessService {
 public:
  Error Process(std::shared_ptr<client::ActorProcessingContext> ctx) override {
    Calls().Note(ctx->Request.context());
    auto in = ctx->CompleteEnvelope("default", kReadLimit);
    if (!in.ok()) return in.error();
    std::vector<envelope::MessagePtr> messages;
    for (const auto& event : (*in)->events()) {
      auto w = envelope::NewMessageChunkWriter(event.type());
      if (!w.ok()) return w.error();
      for (const auto& item : event.items()) {
        if (Error err = w->writer->Write(item)) return err;
      }
      // The writer is closed before its message goes into the new envelope.
      if (Error err = w->writer->Close()) return err;
      messages.push_back(w->message);
    }
    auto out = envelope::NewEnvelope(std::move(messages));
    if (!out.ok()) return out.error();
    return ctx->Send("default", *out);
  }
};

class Consume : public client::ActorService, public client::ActorProcessService {
 public:
  Error Process(std::shared_ptr<client::ActorProcessingContext> ctx) override {
    Calls().Note(ctx->Request.context());
    auto in = ctx->CompleteEnvelope("default", kReadLimit);
    // Success is returned without sending anything.
    return in.ok() ? Error() : in.error();
  }
};

template <class S>
client::NewActorServiceFunc Factory() {
  // Both arguments are ignored; each call makes a new service object.
  return [](std::shared_ptr<client::Actor>, const client::Settings&)
             -> utils::Result<std::shared_ptr<client::ActorService>> {
    return std::shared_ptr<client::ActorService>(std::make_shared<S>());
  };
}

}  // namespace

bool IsClientCommand(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string cmd = argv[1];
  return cmd == "register" || cmd == "serve";
}

void ClientMain(int argc, char** argv) {
  if (const char* parent = std::getenv(kParentVariable); parent != nullptr && *parent != '\0') {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl, so the parent is compared
    // afterwards: if it had already gone, getppid gives another pid and the program leaves at
    // once.
    if (std::to_string(::getppid()) != parent) ::_exit(127);
  }
  // As vesk-client does: before any thread exists.
  vesk::utils::StartSignalWaiter({SIGINT, SIGTERM});
  client::RegisterActorService("soak.copy", Factory<Copy>());
  client::RegisterActorService("soak.consume", Factory<Consume>());
  const int status = client::cmd::Execute(argc, argv);
  // _exit skips static destructors and the flushing of streams, so buffered output is written out
  // here first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// A file that cannot be opened gives an empty list.
std::vector<Call> ReadCalls(const std::string& path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // no newline: cut by a kill
    std::istringstream fields(line);
    Call c;
    // A line with fewer than three fields, or whose time does not parse, is skipped.
    if (fields >> c.at_us >> c.process >> c.node) calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace vesk::bench::faults
