/*
 * Writes a text to one of three places: the line sink if one is set, else the text sink, else
 * standard error. The first and last get it with the date in front. One mutex covers both sink
 * pointers and is held just long enough to copy one; the sink then runs unlocked, so it may itself
 * log or replace a sink, and the copy keeps it alive until the call returns.
 */
#include "client/api/busrpc/log.h"

#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>

namespace vesk::busrpc {

namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const LogSink>& Sink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

std::shared_ptr<const TextSink>& Texts() {
  static std::shared_ptr<const TextSink> sink;
  return sink;
}

// Hands the text to the program's sink; false without one (or when a
// line sink is set).
bool ToText(std::string_view text) {
  std::shared_ptr<const TextSink> sink;
  {
    std::lock_guard lk(SinkMutex());
    if (!Sink()) sink = Texts();
  }
  if (!sink) return false;
  (*sink)(text);
  return true;
}

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // With a four-digit year this gives 20 characters, trailing space included.
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Write(std::string line) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lk(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  line.push_back('\n');
  // One write per line, so lines of different threads never mix.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

void LogLine(std::string_view text) {
  if (!ToText(text)) Write(Stamp().append(text));
}

void LogPrefixed(std::string_view text) {
  if (!ToText(std::string("busrpc: ").append(text))) Write(Stamp().append("busrpc: ").append(text));
}

void SetLogSink(LogSink sink) {
  std::lock_guard lk(SinkMutex());
  // An empty function is stored as null: a pointer to one would pass for a set sink and throw when
  // called.
  Sink() = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void SetTextSink(TextSink sink) {
  std::lock_guard lk(SinkMutex());
  Texts() = sink ? std::make_shared<const TextSink>(std::move(sink)) : nullptr;
}

}  // namespace vesk::busrpc
