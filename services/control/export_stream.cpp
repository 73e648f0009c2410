#include "services/control/export_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/api/control/records.h"
#include "client/utils/json_stream.h"
#include "process/export.h"
#include "process/process.h"
#include "services/control/chan.h"
#include "services/control/process_server.h"

namespace vesk::control {

const utils::Error ErrClosedPipe = utils::Error::New("io: read/write on closed pipe");

utils::Error syncPipe::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  if (read_closed_ || write_closed_) return ErrClosedPipe;
  if (data.empty()) return {};
  data_ = data.data();
  left_ = data.size();
  cv_.notify_all();
  cv_.wait(lk, [&] { return left_ == 0 || read_closed_; });
  const bool taken = left_ == 0;
  data_ = nullptr;
  left_ = 0;
  return taken ? utils::Error() : ErrClosedPipe;
}

void syncPipe::CloseWrite() {
  std::lock_guard lk(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

size_t syncPipe::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return left_ > 0 || write_closed_ || read_closed_; });
  if (left_ == 0) return 0;
  const size_t k = std::min(n, left_);
  std::memcpy(buf, data_, k);
  data_ += k;
  left_ -= k;
  if (left_ == 0) cv_.notify_all();
  return k;
}

void syncPipe::CloseRead() {
  std::lock_guard lk(mu_);
  read_closed_ = true;
  cv_.notify_all();
}

namespace {

// What the loader hands to the writer: a process and its export data, or
// the failure that ended the loading.
struct exportDataJob {
  std::optional<process::Process> p;
  process::ExportData exportData;
  utils::Error err;
  std::exception_ptr raised;
};

}  // namespace

utils::Error processServer::ExportStream(const utils::Context& ctx, const ProcessExportRequest& request,
                                         const std::function<void(const OctetStreamList&)>& send) {
  auto task = s_->countTask();
  const api::UUIDSlice ids = GetProcessIDsAsUUIDSlice(request);
  const Options& o = s_->o;
  process::ExportRequest what;
  const bool full = request.exportfull();
  what.exportEnvelope = full || request.exportenvelope();
  what.exportJobs = full || request.exportjobs();
  what.exportLogs = full || request.exportlogs();
  what.exportProcessLogs = full || request.exportprocesslogs();
  what.envelopeSizeLimit = request.envelopesizelimit();
  what.logLevel = request.loglevel();

  syncPipe pipe;
  chan<exportDataJob> jobs(1);
  std::atomic<int64_t> begun{0};
  const int64_t requested = static_cast<int64_t>(ids.size());

  std::exception_ptr send_failure;
  std::thread sender([&] {
    try {
      std::vector<char> buf(kExportChunkBuffer);
      size_t fill = 0;
      int64_t index = 0;
      OctetStreamList out;
      auto* chunk = out.add_chunks();
      while (!ctx.Done()) {
        const size_t n = pipe.Read(buf.data() + fill, buf.size() - fill);
        if (ctx.Done()) break;
        fill += n;
        const bool end = n == 0;
        if (fill >= kExportChunkSend || (fill > 0 && end)) {
          chunk->set_data(buf.data(), fill);
          chunk->set_index(index++);
          out.set_progression(begun.load());
          out.set_maxprogression(requested);
          send(out);
          fill = 0;
        }
        if (end) break;
      }
    } catch (...) {
      send_failure = std::current_exception();
    }
    // A writer still waiting must not wait for ever.
    pipe.CloseRead();
  });

  // The loader stops with the call, whatever ends it.
  auto [load_ctx, stop_loader] = utils::Context::WithCancel(ctx);
  // Processes are read a group at a time, a few statements per group
  // rather than several per process, and the next group is read while
  // this one is handed over; smaller groups when each process brings its
  // lists along, to bound what waits in memory.
  const bool lists = what.exportEnvelope || what.exportJobs || what.exportLogs || what.exportProcessLogs;
  const size_t group = lists ? kExportLoadGroupWithLists : kExportLoadGroup;
  std::thread loader([&, load_ctx = load_ctx] {
    auto read = [&](size_t from) {
      return std::async(std::launch::async, [&, from] {
        const size_t to = std::min(ids.size(), from + group);
        const std::vector<api::UUID> some(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                          ids.begin() + static_cast<std::ptrdiff_t>(to));
        return process::LoadExportDataFor(load_ctx, *o.ProcessManager, some, *o.JobStorage, *o.LogStorage, what);
      });
    };
    std::future<std::vector<process::LoadedExport>> next;
    if (!ids.empty()) next = read(0);
    for (size_t from = 0; next.valid();) {
      std::vector<process::LoadedExport> loaded;
      try {
        loaded = next.get();
      } catch (...) {
        exportDataJob job;
        job.raised = std::current_exception();
        jobs.Send(std::move(job), load_ctx);
        break;
      }
      from += group;
      const bool failed = !loaded.empty() && loaded.back().err;
      if (from < ids.size() && !failed && !load_ctx.Done()) next = read(from);
      bool stop = false;
      for (auto& l : loaded) {
        if (load_ctx.Done()) {
          stop = true;
          break;
        }
        exportDataJob job;
        job.err = l.err;
        if (!l.err) {
          job.p = std::move(l.p);
          job.exportData = std::move(l.data);
        }
        if (!jobs.Send(std::move(job), load_ctx) || l.err) {
          stop = true;
          break;
        }
      }
      if (stop) break;
    }
    // A read still running sees the loader's context end with the call.
    jobs.Close();
  });

  // Every way out closes the pipe and waits for the sender, so that no
  // chunk follows the end of the stream, then ends the loader.
  struct joiner {
    syncPipe& pipe;
    std::thread& sender;
    utils::Context::CancelFunc& stop_loader;
    std::thread& loader;
    ~joiner() {
      pipe.CloseWrite();
      if (sender.joinable()) sender.join();
      stop_loader();
      loader.join();
    }
  } join{pipe, sender, stop_loader, loader};

  // The sender's own failure explains a pipe it closed.
  auto ended = [&](utils::Error err) -> utils::Error {
    pipe.CloseWrite();
    sender.join();
    if (send_failure && !ctx.Done()) std::rethrow_exception(send_failure);
    return send_failure ? ctx.Err() : err;
  };
  client::utils::JSONStream s(kExportIndentStep);
  // Whole objects go into the pipe several at a time: one hand-over to the
  // sender per object made the export crawl on a busy machine.
  auto drain = [&](client::utils::JSONStream& st) -> utils::Error {
    if (st.Err()) return st.Err();
    utils::Error err = pipe.Write(st.Buffer());
    st.Truncate(0);
    return err;
  };
  auto flush = [&](client::utils::JSONStream& st) -> utils::Error {
    if (st.Err()) return st.Err();
    if (st.Buffer().size() < kExportPipeFlush) return {};
    return drain(st);
  };
  // What was written before a failure is sent before it.
  auto failed = [&](utils::Error err) -> utils::Error {
    if (!ctx.Done()) (void)drain(s);
    return err;
  };
  s.WriteRaw("[\n  ");
  s.SetIndention(kExportIndentStep);
  while (auto job = jobs.Recv(ctx)) {
    if (job->raised) {
      // A read cut short by the caller's cancel is no fault of ours.
      if (ctx.Done()) return ctx.Err();
      (void)failed({});
      std::rethrow_exception(job->raised);
    }
    if (job->err) return failed(job->err);
    if (begun.fetch_add(1) > 0) s.WriteRaw(",\n  ");
    if (ctx.Done()) return ctx.Err();
    utils::Error err = process::ExportJSONStreamWithData(ctx, *job->p, s, *o.EnvelopeStorage, job->exportData,
                                                         s_->Log, flush);
    if (!err) err = flush(s);
    if (err) {
      if (ctx.Done()) return ctx.Err();
      if (err.Is(ErrClosedPipe)) return ended(err);
      throw utils::Exception(err);
    }
  }
  if (ctx.Done()) return ctx.Err();
  s.WriteRaw("\n]");
  return ended(drain(s));
}

}  // namespace vesk::control
