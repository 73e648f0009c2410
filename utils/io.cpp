/*
 * Adapts standard streams and file descriptors to the Writer and Reader interfaces, returning each
 * failure as a value next to a byte count.
 */
#include "utils/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

namespace vesk::utils {

IOResult OStreamWriter::Write(std::string_view p) {
  if (!out_) return {0, Error::New("write error")};
  auto before = out_.tellp();
  out_.write(p.data(), static_cast<std::streamsize>(p.size()));
  if (!out_) {
    // The count is known only on seekable streams.
    auto after = out_.tellp();
    size_t n = before >= 0 && after >= before ? static_cast<size_t>(after - before) : 0;
    return {n, Error::New("write error")};
  }
  return {p.size(), {}};
}

IOResult IStreamReader::Read(char* buf, size_t size) {
  if (in_.bad()) return {0, Error::New("read error")};
  // Reading straight from the stream buffer leaves the stream's eof and fail bits unset, so the
  // end shows only as a count of 0.
  std::streamsize n = in_.rdbuf()->sgetn(buf, static_cast<std::streamsize>(size));
  if (n < 0) return {0, Error::New("read error")};
  return {static_cast<size_t>(n), {}};
}

IOResult FdWriter::Write(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    // A write may take only part of the data: if 4 of 10 bytes go through, the next call starts at
    // offset 4 with 6 left, and a failure there reports 4.
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::New(std::string("write: ") + std::strerror(errno))};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

IOResult FdReader::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    // An interrupted read has taken nothing, so it is simply repeated with the same buffer and
    // size.
    if (errno != EINTR) return {0, Error::New(std::string("read: ") + std::strerror(errno))};
  }
}

}  // namespace vesk::utils
