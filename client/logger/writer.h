#pragma once
// Where log lines go. A Writer takes whole lines; the logger always speaks
// to a LevelWriter, and levelWriterAdapter makes any Writer one.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace vesk::logger {

// Levels, lowest first; the numbers are part of the line tests.
enum class Level : int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,
  Disabled = 7,
};

// "trace" ... "panic"; the empty text for NoLevel and Disabled.
std::string_view LevelText(Level level);
// The inverse of LevelText ("" gives NoLevel); other texts fail with
// "Unknown Level String: '<text>', defaulting to NoLevel".
vesk::utils::Result<Level> ParseLevel(std::string_view text);

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one whole line; the count is the number of bytes taken.
  virtual vesk::utils::Result<size_t> Write(std::string_view line) = 0;
};

class LevelWriter : public Writer {
 public:
  virtual vesk::utils::Result<size_t> WriteLevel(Level level, std::string_view line) = 0;
};

// A writer that can be closed (a fatal line closes the output before exit).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual vesk::utils::Error Close() = 0;
};

// Makes a plain writer level-aware: the level is ignored.
class levelWriterAdapter final : public LevelWriter, public Closer {
 public:
  explicit levelWriterAdapter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  vesk::utils::Result<size_t> Write(std::string_view line) override { return w_->Write(line); }
  vesk::utils::Result<size_t> WriteLevel(Level, std::string_view line) override { return w_->Write(line); }
  // Closes the held writer when it can be closed.
  vesk::utils::Error Close() override;
  const std::shared_ptr<Writer>& held() const { return w_; }

 private:
  std::shared_ptr<Writer> w_;
};

// The writer as a LevelWriter: itself when it is one, else adapted.
std::shared_ptr<LevelWriter> AsLevelWriter(std::shared_ptr<Writer> w);

// A file descriptor. Each line goes out in one write call (retried only
// for a partial write) under a lock, so lines of many threads never mix.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  vesk::utils::Result<size_t> Write(std::string_view line) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

// The process's standard error, shared by every logger that uses it.
std::shared_ptr<Writer> StderrWriter();

class DiscardWriter final : public Writer {
 public:
  vesk::utils::Result<size_t> Write(std::string_view line) override { return line.size(); }
};

// Keeps every line in memory (tests, captured output).
class BufferWriter final : public Writer {
 public:
  vesk::utils::Result<size_t> Write(std::string_view line) override;
  std::string Contents() const;
  // The lines, without their line feeds.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace vesk::logger
