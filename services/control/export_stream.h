#pragma once
// The streamed export of processes (Process.ExportStream): a loader gathers
// each process's export data one process ahead, the request's own task
// writes the JSON array of the export objects into a synchronous pipe, and
// a sender cuts what comes out of the pipe into numbered chunks.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "utils/error.h"

namespace vesk::control {

// The sender's buffer; no chunk is larger.
inline constexpr size_t kExportChunkBuffer = 786432;
// A chunk goes as soon as this much is buffered (or at the end).
inline constexpr size_t kExportChunkSend = 524288;
// Processes read together by the export's loader, without and with their
// jobs, logs, process logs or envelopes.
inline constexpr size_t kExportLoadGroup = 500;
inline constexpr size_t kExportLoadGroupWithLists = 50;
// The writer hands whole objects to the sender once this much is written.
inline constexpr size_t kExportPipeFlush = 65536;
// Indentation step of the export's JSON. The stream never escapes HTML
// characters, and JSON items are checked before they are written raw (an
// item that is not JSON is written in another encoding).
inline constexpr int kExportIndentStep = 2;

// A pipe in memory with no buffer of its own: a write returns once the
// reader has taken all its bytes. One writer and one reader.
class syncPipe {
 public:
  // Fails once the read end is closed.
  utils::Error Write(std::string_view data);
  // The end of the data for the reader.
  void CloseWrite();
  // Up to n bytes into buf, waiting for a writer; 0 only at the end of the
  // pipe.
  size_t Read(char* buf, size_t n);
  // A writer waiting now or later fails.
  void CloseRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t left_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

}  // namespace vesk::control
