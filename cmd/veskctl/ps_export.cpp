// ps export: the export of every selected process as one JSON array (or
// YAML), streamed batch after batch from Process.ExportStream through a
// bounded queue to a writer task.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "client/api/enum_text.h"
#include "client/client.h"
#include "cmd/veskctl/process.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/json2yaml.h"

namespace vesk::veskctl {

namespace {

constexpr size_t kExportBatch = 10000;
constexpr size_t kQueueRoom = 1000;

// The chunks from the requests to the writer; an empty entry starts a batch.
class ChunkQueue {
 public:
  // Waits for room; false (the chunk dropped) once ctx is done, so that a
  // writer that gave up never leaves the requests waiting.
  bool Push(std::string chunk, const utils::Context& ctx) {
    std::unique_lock lk(mu_);
    while (q_.size() >= kQueueRoom) {
      if (ctx.Done()) return false;
      room_.wait_for(lk, std::chrono::milliseconds(50));
    }
    q_.push_back(std::move(chunk));
    ready_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  // None once closed and empty.
  std::optional<std::string> Pop() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    std::string c = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// Where the writer writes: a file descriptor or the pipe to the converter.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual utils::Error Write(std::string_view p) = 0;
  virtual utils::Error Close() = 0;
};

class FdSink final : public Sink {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  utils::Error Write(std::string_view p) override { return utils::FdWriter(fd_).Write(p).err; }
  utils::Error Close() override {
    if (!owned_ || fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return utils::Error::New(std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  bool owned_;
};

// An in-process pipe: writes wait while a few chunks are unread; closing
// the reading side makes writes fail instead of waiting forever.
class Pipe final : public Sink, public utils::Reader {
 public:
  utils::Error Write(std::string_view p) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return buf_.size() < kRoom || readerClosed_; });
    if (readerClosed_) return utils::Error::New("write on closed pipe");
    if (writerClosed_) return utils::Error::New("write after close");
    buf_.emplace_back(p);
    cv_.notify_all();
    return {};
  }
  utils::Error Close() override {
    std::lock_guard lk(mu_);
    writerClosed_ = true;
    cv_.notify_all();
    return {};
  }
  utils::IOResult Read(char* out, size_t size) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !buf_.empty() || writerClosed_; });
    if (buf_.empty()) return {};
    std::string& front = buf_.front();
    size_t n = std::min(size, front.size() - at_);
    std::memcpy(out, front.data() + at_, n);
    at_ += n;
    if (at_ == front.size()) {
      buf_.pop_front();
      at_ = 0;
      cv_.notify_all();
    }
    return {n, {}};
  }
  void CloseReader() {
    std::lock_guard lk(mu_);
    readerClosed_ = true;
    buf_.clear();
    cv_.notify_all();
  }

 private:
  static constexpr size_t kRoom = 16;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> buf_;
  size_t at_ = 0;
  bool writerClosed_ = false, readerClosed_ = false;
};

// Serves the bytes already looked at, then the rest of the stream.
class PeekedReader final : public utils::Reader {
 public:
  PeekedReader(std::string head, utils::Reader& rest) : head_(std::move(head)), rest_(rest) {}
  utils::IOResult Read(char* out, size_t size) override {
    if (at_ < head_.size()) {
      size_t n = std::min(size, head_.size() - at_);
      std::memcpy(out, head_.data() + at_, n);
      at_ += n;
      return {n, {}};
    }
    return rest_.Read(out, size);
  }

 private:
  std::string head_;
  size_t at_ = 0;
  utils::Reader& rest_;
};

utils::Error Copy(utils::Writer& out, utils::Reader& in) {
  char buf[4096];
  for (;;) {
    auto r = in.Read(buf, sizeof buf);
    if (r.n > 0) {
      if (auto w = out.Write(std::string_view(buf, r.n)); w.err) return w.err;
    }
    if (r.err) return r.err;
    if (r.n == 0) return {};
  }
}

// The YAML converter: sniffs the first byte of what the writer sends.
// False when the output could not be written whole.
bool Convert(Pipe& pipe, Sink& out) {
  struct SinkWriter final : utils::Writer {
    explicit SinkWriter(Sink& s) : s(s) {}
    utils::IOResult Write(std::string_view p) override {
      if (utils::Error err = s.Write(p)) return {0, err};
      return {p.size(), {}};
    }
    Sink& s;
  } writer(out);
  std::string head(4096, '\0');
  auto first = pipe.Read(head.data(), head.size());
  head.resize(first.n);
  bool ok = true;
  if (!head.empty()) {
    PeekedReader in(head, pipe);
    utils::Error err;
    if (head[0] == '-') {
      if ((err = Copy(writer, in))) Logger().Error().Err(err).Msg("error copying the yaml stream");
    } else if (head[0] == '[') {
      if ((err = utils::JSON2YAML(writer, in))) Logger().Error().Err(err).Msg("yaml conversion failed");
    } else {
      Logger().Error().Msg("Could not identify the content type (not json nor yaml), copying");
      if ((err = Copy(writer, in))) Logger().Error().Err(err).Msg("error copying the stream");
    }
    ok = !err;
  }
  // Nothing more is read: the writer must not wait on a stalled pipe.
  pipe.CloseReader();
  if (utils::Error err = out.Close()) {
    Logger().Error().Err(err).Msg("could not close output");
    ok = false;
  }
  return ok;
}

// Joins the batches' arrays into one: holds the last chunk back so that a
// batch's closing "\n]" becomes the separator before the next batch.
// Gives false after a write failure (the export context then cancelled).
bool WriteChunks(ChunkQueue& queue, Sink& out, const utils::Context::CancelFunc& cancel) {
  std::optional<std::string> held;
  bool seen = false;
  auto fail = [&](const utils::Error& err) {
    Logger().Error().Err(err).Msg("could not write to file");
    cancel();
    return false;
  };
  while (auto entry = queue.Pop()) {
    if (entry->empty() && seen && held) {
      if (held->size() >= 2 && held->compare(held->size() - 2, 2, "\n]") == 0) {
        held->replace(held->size() - 2, 2, ",\n");
      } else {
        held->append(",\n");
      }
    }
    if (held) {
      if (utils::Error err = out.Write(*held)) return fail(err);
      held.reset();
    }
    if (entry->empty()) continue;
    if (seen && (*entry)[0] == '[') entry->erase(0, 1);
    seen = true;
    held = std::move(*entry);
  }
  if (held) {
    if (utils::Error err = out.Write(*held)) return fail(err);
  }
  if (utils::Error err = out.Close()) Logger().Error().Err(err).Msg("could not close output");
  return true;
}

// A named regular file is written beside itself and renamed over it once
// whole, so that it holds a complete export or what it held before; any
// other output (a device, a pipe) is written in place.
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile() { Discard(); }
  // The descriptor to write to; -1 with errno set on failure.
  int Open() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    part_ = fmt::format("{}.{}.part", path_, ::getpid());
    int fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) part_.clear();
    return fd;
  }
  // Puts the written file in place (the writer closed it).
  utils::Error Commit() {
    if (part_.empty()) return {};
    if (::rename(part_.c_str(), path_.c_str()) != 0) return utils::Error::New(std::strerror(errno));
    part_.clear();
    return {};
  }
  void Discard() {
    if (!part_.empty()) ::unlink(part_.c_str());
    part_.clear();
  }

 private:
  std::string path_, part_;
};

int RunExport(config::Command& cmd, const std::vector<std::string>& args) {
  const std::string output = cmd.FlagString("output");
  const bool quiet = cmd.FlagBool("quiet");
  const bool toStdout = output == "-";
  const bool yaml = cmd.FlagBool("yaml") || (!toStdout && output.size() >= 5 &&
                                             output.compare(output.size() - 5, 5, ".yaml") == 0);

  const std::string levelText = cmd.FlagString("export-logs-level");
  vesk::LogLevel level = vesk::NOTICE;
  if (utils::Error err = api::UnmarshalText(levelText, &level)) {
    Logger().Error().Msgf("Invalid log level: '{}'. Got {}", levelText, err.message());
    return 1;
  }
  int64_t sizeLimit = 0;
  if (const CLI::Option* o = cmd.Flag("export-envelope-size-limit"); o != nullptr && o->count() > 0) {
    // The parser checked the text.
    sizeLimit = config::ParseInt(o->results().back()).value();
  }

  auto c = MustGetConnectedClient();
  auto filter = getProcessFilter(*c, FilterFlagsOf(cmd), args, allDefaults());
  if (!filter.ok()) {
    Logger().Error().Msgf("Invalid filter: {}", filter.error().message());
    return 1;
  }
  auto list = getProcessList(*c, *filter, "", quiet);
  if (!list.ok()) {
    Logger().Error().Msgf("Error getting process list: {}", list.error().message());
    return 1;
  }

  // Before the output exists, so that an interrupt from here on is seen
  // by the export and never ends the program with a part file left.
  auto [ctx, cancel] = contextCancelOnSignal(utils::Context::Background());
  // Opened only now, so that a failure above leaves an old file as it was.
  std::unique_ptr<Sink> real;
  OutputFile file(output);
  if (toStdout) {
    real = std::make_unique<FdSink>(STDOUT_FILENO, false);
  } else {
    int fd = file.Open();
    if (fd < 0) {
      Logger().Error().Err(utils::Error::New(std::strerror(errno))).Msg("could not open output file");
      cancel();
      return 1;
    }
    real = std::make_unique<FdSink>(fd, true);
  }
  std::unique_ptr<Pipe> pipe;
  std::thread converter;
  bool converted = true;
  Sink* out = real.get();
  if (yaml) {
    pipe = std::make_unique<Pipe>();
    out = pipe.get();
    converter = std::thread([&] { converted = Convert(*pipe, *real); });
  }

  const size_t total = list->size();
  ChunkQueue queue;
  bool written = true;
  std::thread writer([&, cancel = cancel] { written = WriteChunks(queue, *out, cancel); });
  auto finish = [&] {
    queue.Close();
    writer.join();
    if (pipe) {
      pipe->Close();
      converter.join();
    }
  };
  ProgressLine progress(!quiet);

  auto ctl = c->Control();
  for (size_t sent = 0; sent < total; sent += kExportBatch) {
    const size_t n = std::min(kExportBatch, total - sent);
    queue.Push(std::string(), ctx);
    vesk::control::ProcessExportRequest req;
    for (size_t i = sent; i < sent + n; ++i) req.add_processids((*list)[i].id());
    req.set_exportenvelope(cmd.FlagBool("export-envelope"));
    req.set_envelopesizelimit(sizeLimit);
    req.set_exportjobs(cmd.FlagBool("export-jobs"));
    req.set_exportlogs(cmd.FlagBool("export-logs"));
    req.set_loglevel(level);
    req.set_exportprocesslogs(cmd.FlagBool("export-process-logs"));
    req.set_exportfull(cmd.FlagBool("full"));
    utils::Error err = client::ErrNotConnected;
    progress.Show(fmt::format("Export: {}/{} processes", sent, total));
    if (ctl && ctl->Process) {
      err = ctl->Process->ExportStream(ctx, req, [&](const utils::Context&, const vesk::control::OctetStreamList& r) {
        for (const auto& chunk : r.chunks()) {
          if (!chunk.data().empty()) queue.Push(chunk.data(), ctx);
        }
        progress.Show(fmt::format("Export: {}/{} processes", static_cast<size_t>(r.progression()) + sent, total));
      });
    }
    // A writer that failed cancelled the export: that is the failure, even
    // when the request itself got to its end.
    if (!err && ctx.Done()) err = ctx.Cause();
    if (err) {
      const bool stopped = interrupted(ctx);
      cancel();
      finish();
      progress.End();
      file.Discard();
      if (stopped) {
        Logger().Error().Msg(toStdout ? "Export interrupted: the output is incomplete"
                                      : "Export interrupted: " + output + " was not written");
        return 130;
      }
      // A failed write was told already: the cancel it made is no news.
      if (written && converted) Logger().Error().Msgf("Error exporting stream: {}", err.message());
      return 1;
    }
  }
  progress.Show(fmt::format("Export: {}/{} processes", total, total));
  progress.End();
  finish();
  cancel();
  // The converter may fail after the writer handed it everything.
  if (!written || !converted) return 1;
  if (utils::Error err = file.Commit()) {
    Logger().Error().Err(err).Msgf("could not put the export in place as {}", output);
    return 1;
  }
  return 0;
}

void BuildPsExport(config::Command& ps) {
  auto& e = ps.AddCommand("export", "Export process data");
  e.AcceptArgs();
  CLI::App& app = e.app();
  app.add_option("-o,--output")->description("Write the export to this file")->default_str("-");
  app.add_flag("--yaml")->description("Use the legacy yaml format");
  app.add_flag("--export-envelope")->description("Export the process envelopes");
  config::CheckValue(
      app.add_option("--export-envelope-size-limit")
          ->description("When exporting the envelopes, each envelope will be exported up to the given limit in bytes")
          ->default_str("0"),
      config::Type::Int);
  app.add_flag("--export-jobs")->description("Export the process jobs");
  app.add_flag("--export-logs")->description("Export the actor logs associated to the process");
  app.add_option("--export-logs-level")->description("Log level when exporting actor logs ('notice', 'warning', 'error')")
      ->default_str("notice");
  app.add_flag("--export-process-logs")->description("Export the process logs");
  app.add_flag("--full")->description("Export all the optional data (See also the --export-xxx options)");
  app.add_flag("--quiet")->description("Disable extra logging so stdout only contains the export");
  e.SetAction(RunExport);
}
VESKCTL_COMMANDS("ps", "export", BuildPsExport);

}  // namespace

}  // namespace vesk::veskctl
