/*
 * Runs the atomic write against the real file system, checking content, permission bits, leftover
 * files and the error text.
 */
#include "utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace vesk::utils {
namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/vesk-file-test.XXXXXX";
  return ::mkdtemp(tmpl);
}

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Mode(const std::string& p) {
  // Zeroed so that a failed stat yields mode 0, which none of the tests expects.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts ordinary names plus dot files holding ".tmp-", so "." and ".." are left out, but a
// leftover temporary file, itself a dot file, would raise the total.
int Entries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.' || std::string(e->d_name).find(".tmp-") != std::string::npos;
  ::closedir(d);
  return n;
}

TEST(WriteFileAtomic, ReplacesContentAndNarrowsTheMode) {
  std::string dir = TempDir();
  std::string p = dir + "/ServerCA.key";
  {
    std::ofstream(p) << "old";
  }
  ::chmod(p.c_str(), 0666);
  ASSERT_TRUE(WriteFileAtomic(p, "new key", 0600).ok());
  EXPECT_EQ(Read(p), "new key");
  EXPECT_EQ(Mode(p), 0600);
  ASSERT_TRUE(WriteFileAtomic(dir + "/ServerCA.crt", "cert", 0644).ok());
  EXPECT_EQ(Mode(dir + "/ServerCA.crt"), 0644);
  // No temporary file is left behind.
  EXPECT_EQ(Entries(dir), 2);
  std::system(("rm -rf " + dir).c_str());
}

TEST(WriteFileAtomic, MissingFolder) {
  Error e = WriteFileAtomic("/nonexistent-vesk-dir/ServerCA.key", "x", 0600);
  // The message names the target, not the temporary file, and the first letter of the system's
  // reason has been lowered.
  EXPECT_EQ(e.message(), "open /nonexistent-vesk-dir/ServerCA.key: no such file or directory");
}

}  // namespace
}  // namespace vesk::utils
