#pragma once
// Byte streams between the converters and their ends: files, standard
// streams, in-process pipes. Small on purpose; a failed write or read
// reports the bytes taken before the failure alongside the error.
#include <cstddef>
#include <iosfwd>
#include <string_view>

#include "utils/error.h"

namespace vesk::utils {

struct IOResult {
  size_t n = 0;
  Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p, or fails with the count written before the failure.
  virtual IOResult Write(std::string_view p) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to size bytes; a count of 0 without an error is the end.
  virtual IOResult Read(char* buf, size_t size) = 0;
};

// Over a standard stream; a stream in a failed state gives "write error" or
// "read error".
class OStreamWriter final : public Writer {
 public:
  explicit OStreamWriter(std::ostream& out) : out_(out) {}
  IOResult Write(std::string_view p) override;

 private:
  std::ostream& out_;
};

class IStreamReader final : public Reader {
 public:
  explicit IStreamReader(std::istream& in) : in_(in) {}
  IOResult Read(char* buf, size_t size) override;

 private:
  std::istream& in_;
};

// Over a file descriptor (not owned); errors carry the system's reason.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IOResult Write(std::string_view p) override;

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IOResult Read(char* buf, size_t size) override;

 private:
  int fd_;
};

}  // namespace vesk::utils
