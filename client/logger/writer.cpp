/*
 * Turns levels into text and back and implements the writers that take finished lines.
 * AsLevelWriter wraps a plain writer in an adapter, which passes lines and Close on to it.
 * FdWriter and BufferWriter each guard their state with their own mutex.
 */
#include "client/logger/writer.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace vesk::logger {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
    default: return "";
  }
}

vesk::utils::Result<Level> ParseLevel(std::string_view text) {
  // NoLevel and Disabled both have empty text, so they are left out here and "" is settled below.
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Fatal, Level::Panic}) {
    if (LevelText(l) == text) return l;
  }
  if (text.empty()) return Level::NoLevel;
  return vesk::utils::Error::New("Unknown Level String: '" + std::string(text) + "', defaulting to NoLevel");
}

vesk::utils::Error levelWriterAdapter::Close() {
  // A writer that cannot be closed counts as success.
  if (auto* c = dynamic_cast<Closer*>(w_.get())) return c->Close();
  return {};
}

std::shared_ptr<LevelWriter> AsLevelWriter(std::shared_ptr<Writer> w) {
  if (auto lw = std::dynamic_pointer_cast<LevelWriter>(w)) return lw;
  return std::make_shared<levelWriterAdapter>(std::move(w));
}

vesk::utils::Result<size_t> FdWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t done = 0;
  while (done < line.size()) {
    // After a partial write of 120 out of 300 bytes, the next call sends the remaining 180 from
    // offset 120, still under the lock.
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return vesk::utils::Error::New(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::shared_ptr<Writer> StderrWriter() {
  // One shared object means one mutex for all its users.
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

vesk::utils::Result<size_t> BufferWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.append(line);
  return line.size();
}

std::string BufferWriter::Contents() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

std::vector<std::string> BufferWriter::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < buf_.size()) {
    size_t nl = buf_.find('\n', start);
    // A last line without a line feed still counts: "a\nb" gives "a" and "b".
    if (nl == std::string::npos) nl = buf_.size();
    out.emplace_back(buf_, start, nl - start);
    start = nl + 1;
  }
  return out;
}

void BufferWriter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  buf_.clear();
}

}  // namespace vesk::logger
