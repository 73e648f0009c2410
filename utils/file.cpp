/*
 * Replaces a file in one step by filling a temporary sibling and renaming it over the target. The
 * order matters: mode, content, fsync and close must succeed before the rename touches the target
 * name. A failure after creation unlinks the temporary file and leaves the old target in place.
 */
#include "utils/file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vesk::utils {

namespace {
std::string Reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}
}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A rename cannot cross file systems, so the temporary file lives in the target's folder:
  // "a/key" gives "a/.key.tmp-" plus six characters filled in by mkstemp.
  std::string tmpl = dir + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates with O_EXCL and mode 0600: nobody else can open it.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Error::New("open " + path + ": " + Reason(errno));
  std::string tmp(name.data());
  auto fail = [&](const std::string& op) {
    // Saved first, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::New(op + " " + path + ": " + Reason(e));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  // From here on fail is not used, as it would close fd a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("close " + path + ": " + Reason(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("rename " + path + ": " + Reason(e));
  }
  return {};
}

}  // namespace vesk::utils
