#include "client/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/errors.h"

namespace vesk::client {

using vesk::utils::Error;

namespace {

constexpr int kLockAttempts = 199;
constexpr auto kLockPause = std::chrono::milliseconds(5);
constexpr size_t kMaxLine = 64 * 1024;

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::New(fmt::format("{} {}: {}", op, path, reason));
}

// The lock file excludes other processes only and is taken over when it
// names this one; without this a thread could take over, then remove,
// the lock of another thread in the middle of its write.
std::mutex& PathMutex(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  auto& m = mutexes[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

enum class Attempt { kTaken, kBusy, kStale, kFailed };

// The pid in a lock file: 0 when it holds none, -1 when there is no file.
long ReadLockPid(const std::string& path, Error& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    err = SysError("open", path, errno);
    return 0;
  }
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    err = SysError("read", path, read_errno);
    return 0;
  }
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(buf, &end, 10);
  if (errno != 0 || end == buf || pid <= 0 || (*end != '\n' && *end != '\0')) return 0;
  return pid;
}

bool ProcessAlive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

class LockFile {
 public:
  explicit LockFile(const std::string& path) : path_(path) {}

  Attempt TryLock(Error& err) {
    std::string tmpl = path_ + ".XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
      err = SysError("create", tmpl, errno);
      return Attempt::kFailed;
    }
    std::string text = fmt::format("{}\n", ::getpid());
    ssize_t n = ::write(fd, text.data(), text.size());
    int write_errno = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
      ::unlink(tmpl.c_str());
      err = SysError("write", tmpl, n < 0 ? write_errno : EIO);
      return Attempt::kFailed;
    }
    int rc = ::link(tmpl.c_str(), path_.c_str());
    int link_errno = errno;
    ::unlink(tmpl.c_str());
    if (rc != 0 && link_errno != EEXIST) {
      err = SysError("link", path_, link_errno);
      return Attempt::kFailed;
    }
    long pid = ReadLockPid(path_, err);
    if (err) return Attempt::kFailed;
    if (pid == -1) return Attempt::kBusy;  // vanished right after the link
    if (rc == 0 && pid == ::getpid()) return Attempt::kTaken;
    if (pid > 0 && pid != ::getpid() && ProcessAlive(pid)) return Attempt::kBusy;
    // A dead holder, an unreadable content, or a lock of this process
    // left from before (the path mutex rules out a live one).
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      err = SysError("remove", path_, errno);
      return Attempt::kFailed;
    }
    return Attempt::kStale;
  }

  Error Lock() {
    for (int i = 0; i < kLockAttempts; ++i) {
      Error err;
      switch (TryLock(err)) {
        case Attempt::kTaken:
          return {};
        case Attempt::kFailed:
          return err;
        case Attempt::kStale:
          break;  // at once
        case Attempt::kBusy:
          std::this_thread::sleep_for(kLockPause);
          break;
      }
    }
    return ErrCouldNotGetLock;
  }

  // Removes the lock file when it is still ours.
  Error Unlock() {
    Error err;
    long pid = ReadLockPid(path_, err);
    if (err) return err;
    if (pid != ::getpid()) return Error::New(fmt::format("lock {}: no longer held by this process", path_));
    if (::unlink(path_.c_str()) != 0) return SysError("remove", path_, errno);
    return {};
  }

 private:
  const std::string& path_;
};

Error CheckKey(std::string_view key) {
  if (key.find(':') != std::string_view::npos) return ErrInvalidKey;
  if (key.find_first_of("\r\n") != std::string_view::npos) {
    return Error::WithCause("Store keys cannot contain line breaks", ErrInvalidKey);
  }
  return {};
}

// Runs op under the process's and the file's lock; a failed release is
// the operation's error when it had none.
template <class F>
auto Locked(const std::string& locker, F op) -> decltype(op()) {
  std::lock_guard guard(PathMutex(locker));
  LockFile lock(locker);
  if (auto err = lock.Lock()) return err;
  auto result = op();
  Error unlock_err = lock.Unlock();
  if constexpr (std::is_same_v<decltype(result), Error>) {
    return result ? result : unlock_err;
  } else {
    if (result.ok() && unlock_err) return unlock_err;
    return result;
  }
}

// A record cut by a crash mid-write is the file's last line, without its
// line feed: it is dropped before the next record goes on, or the two
// would read as one line.
Error DropCutRecord(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  off_t end = st.st_size;
  char buf[4096];
  for (off_t pos = end; pos > 0;) {
    const off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(pos - start), start);
    if (n < 0 && errno == EINTR) continue;
    if (n != pos - start) return SysError("read", path, n < 0 ? errno : EIO);
    for (ssize_t i = n; i > 0; --i) {
      if (buf[i - 1] != '\n') continue;
      const off_t keep = start + i;
      if (keep != end && ::ftruncate(fd, keep) != 0) return SysError("truncate", path, errno);
      return {};
    }
    pos = start;
  }
  if (end != 0 && ::ftruncate(fd, 0) != 0) return SysError("truncate", path, errno);
  return {};
}

}  // namespace

vesk::utils::Result<FilePersistentStore> FilePersistentStore::New(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Error::New(fmt::format("absolute {}: {}", path, ec.message()));
  std::string p = abs.lexically_normal().string();
  return FilePersistentStore(p, p + ".lock");
}

Error FilePersistentStore::Append(const std::string& line) {
  return Locked(locker_, [&]() -> Error {
    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return SysError("open", path_, errno);
    if (Error err = DropCutRecord(fd, path_)) {
      ::close(fd);
      return err;
    }
    // One write per record, so concurrent records never mix.
    ssize_t n = ::write(fd, line.data(), line.size());
    int write_errno = errno;
    if (n != static_cast<ssize_t>(line.size())) {
      ::close(fd);
      return SysError("write", path_, n < 0 ? write_errno : EIO);
    }
    if (::close(fd) != 0) return SysError("close", path_, errno);
    return {};
  });
}

Error FilePersistentStore::Put(std::string_view key, std::string_view value) {
  if (auto err = CheckKey(key)) return err;
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Error::WithCause("Store values cannot contain line breaks", ErrInvalidKey);
  }
  return Append(fmt::format("put:{}:{}\n", key, value));
}

Error FilePersistentStore::Del(std::string_view key) {
  if (auto err = CheckKey(key)) return err;
  return Append(fmt::format("del:{}\n", key));
}

// Each whole record of the file in order; a missing file has none.
Error FilePersistentStore::Scan(const std::function<void(const std::string&)>& record) const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return SysError("stat", path_, errno);
  }
  errno = 0;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return SysError("open", path_, errno ? errno : EIO);
  std::string line;
  while (std::getline(in, line)) {
    // A last line without its line feed is a record cut mid-write.
    if (in.eof()) break;
    if (line.size() > kMaxLine) return Error::New(fmt::format("read {}: line too long", path_));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    record(line);
  }
  if (in.bad()) return Error::New(fmt::format("read {}: input/output error", path_));
  return {};
}

vesk::utils::Result<std::string> FilePersistentStore::Get(std::string_view key) {
  if (auto err = CheckKey(key)) return err;
  return Locked(locker_, [&]() -> vesk::utils::Result<std::string> {
    const std::string put = fmt::format("put:{}:", key);
    const std::string del = fmt::format("del:{}", key);
    std::string value;
    Error err = Scan([&](const std::string& line) {
      if (line.starts_with(put)) {
        value = line.substr(put.size());
      } else if (line == del) {
        value.clear();
      }
    });
    if (err) return err;
    return value;
  });
}

vesk::utils::Result<std::map<std::string, std::string>> FilePersistentStore::Values() {
  return Locked(locker_, [&]() -> vesk::utils::Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> values;
    Error err = Scan([&](const std::string& line) {
      if (line.starts_with("put:")) {
        const size_t colon = line.find(':', 4);
        if (colon == std::string::npos) return;
        std::string value = line.substr(colon + 1);
        if (value.empty()) {
          values.erase(line.substr(4, colon - 4));
        } else {
          values[line.substr(4, colon - 4)] = std::move(value);
        }
      } else if (line.starts_with("del:")) {
        values.erase(line.substr(4));
      }
    });
    if (err) return err;
    return values;
  });
}

}  // namespace vesk::client
