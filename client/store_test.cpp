/*
 * Exercises FilePersistentStore on real files: the record format, recovery from cut records,
 * refused characters, and locking between processes and threads. The StoreTest fixture gives each
 * test a fresh temporary directory, and Open builds a store on one fixed file name in it. Read and
 * WriteLock bypass the store to inspect or plant raw contents, so several tests pin exact bytes
 * and not just what Get returns. The lock tests fork children because a lock counts as held or
 * stale by whether its pid is alive.
 */
#include "client/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/errors.h"

namespace vesk::client {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pstore-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // New only works out the paths, so opening creates no file and a test can still plant one first.
  FilePersistentStore Open() {
    auto store = FilePersistentStore::New(dir_ + "/pstore.db");
    EXPECT_TRUE(store.ok()) << store.error().message();
    return std::move(store).value();
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // store looks at it.
  static void WriteLock(const FilePersistentStore& store, const std::string& text) {
    std::ofstream(store.lock_path(), std::ios::binary) << text;
  }

  std::string dir_;
};

TEST_F(StoreTest, RecordsAreAppendedLinesInAPrivateFile) {
  auto store = Open();
  auto missing = store.Get("a");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(*missing, "");
  EXPECT_FALSE(fs::exists(store.path())) << "a Get must not create the file";

  ASSERT_FALSE(store.Put("a", "1"));
  ASSERT_FALSE(store.Put("ab", "2"));
  // Get cuts the line after the prefix "put:abc:", so a colon inside the value survives.
  ASSERT_FALSE(store.Put("abc", "x:y"));
  ASSERT_FALSE(store.Del("ab"));
  ASSERT_FALSE(store.Put("a", ""));
  ASSERT_FALSE(store.Put("a", "4"));

  EXPECT_EQ(Read(store.path()), "put:a:1\nput:ab:2\nput:abc:x:y\ndel:ab\nput:a:\nput:a:4\n");
  struct stat st;
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(store.lock_path())) << "the lock is released after each operation";

  EXPECT_EQ(*store.Get("a"), "4");
  EXPECT_EQ(*store.Get("ab"), "") << "the last line is a deletion";
  EXPECT_EQ(*store.Get("abc"), "x:y") << "deleting ab must not touch abc";
  EXPECT_EQ(*store.Get("b"), "");

  // Lines written elsewhere may end with CR LF.
  std::ofstream(store.path(), std::ios::app | std::ios::binary) << "put:w:crlf\r\n";
  EXPECT_EQ(*store.Get("w"), "crlf");
}

// A crash in the middle of a write leaves the last record cut at any byte:
// it reads as nothing, and the next record and those before it read well.
TEST_F(StoreTest, ACutRecordDamagesNothingAfterIt) {
  const std::string before = "put:a:1\ndel:b\n";
  for (const std::string last : {"put:k:value\n", "del:a\n"}) {
    // The cut stops short of the full length, so the line feed is never written. For "del:a\n" the
    // longest cut leaves "del:a", which must not delete a.
    for (size_t cut = 0; cut < last.size(); ++cut) {
      SCOPED_TRACE(last.substr(0, last.size() - 1) + " cut at " + std::to_string(cut));
      fs::remove(dir_ + "/pstore.db");
      auto store = Open();
      std::ofstream(store.path(), std::ios::binary) << before << last.substr(0, cut);
      EXPECT_EQ(*store.Get("a"), "1");
      EXPECT_EQ(*store.Get("k"), "");
      ASSERT_FALSE(store.Put("n", "next"));
      // Put first truncates back to just after the last line feed. With "put:k" left over, the
      // file shrinks from 19 bytes to the 14 of before, then the new record follows.
      EXPECT_EQ(Read(store.path()), before + "put:n:next\n");
      EXPECT_EQ(*store.Get("n"), "next");
      EXPECT_EQ(*store.Get("a"), "1");
      EXPECT_EQ(*store.Get("k"), "");
    }
  }
}

TEST_F(StoreTest, KeysAndValuesThatWouldBreakRecordsAreRefused) {
  auto store = Open();
  struct Case {
    std::string key, value;
  };
  for (const Case& c : {Case{"a:b", "v"}, Case{"a\nput:b", "v"}, Case{"a\r", "v"}, Case{"a", "v\nput:b:x"},
                        Case{"a", "v\r"}}) {
    EXPECT_TRUE(store.Put(c.key, c.value).Is(ErrInvalidKey)) << c.key << " / " << c.value;
  }
  EXPECT_TRUE(store.Del("a:b").Is(ErrInvalidKey));
  EXPECT_TRUE(store.Get("a:b").error().Is(ErrInvalidKey));
  EXPECT_EQ(store.Put("a:b", "v").message(), "Store keys cannot contain ':'");
  // The checks come before Append, so a refused call does not even create the file.
  EXPECT_FALSE(fs::exists(store.path()));
}

TEST_F(StoreTest, LockOfAGoneHolderIsTakenOver) {
  auto store = Open();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // The child must be reaped: a zombie still answers kill with signal 0 and would pass for a live
  // holder.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  // A dead pid, three contents that hold no valid pid, and this process's own pid. Each makes the
  // first attempt remove the file as stale and the next one take the lock.
  for (const std::string& content : {std::to_string(child) + "\n", std::string("junk\n"), std::string("0\n"),
                                     std::string(""), std::to_string(::getpid()) + "\n"}) {
    WriteLock(store, content);
    EXPECT_FALSE(store.Put("k", "v")) << "lock content " << content;
    EXPECT_FALSE(fs::exists(store.lock_path()));
  }
  EXPECT_EQ(*store.Get("k"), "v");
}

TEST_F(StoreTest, LiveHolderInAnotherProcessKeepsTheLock) {
  auto store = Open();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[1]);
    // The child has closed its copy of the write end; otherwise its read would never see end of
    // file. It blocks here, alive, until the parent closes the other copy.
    char c;
    while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  WriteLock(store, std::to_string(child) + "\n");

  // Each refused call uses up all 199 attempts with 5 ms pauses, so these two lines take about two
  // seconds.
  EXPECT_TRUE(store.Put("k", "v").Is(ErrCouldNotGetLock));
  EXPECT_TRUE(store.Get("k").error().Is(ErrCouldNotGetLock));
  EXPECT_EQ(Read(store.lock_path()), std::to_string(child) + "\n") << "a live holder's lock stays";
  EXPECT_FALSE(fs::exists(store.path()));

  ::close(fds[1]);  // the child ends
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(store.Put("k", "v"));
  EXPECT_EQ(*store.Get("k"), "v");
}

TEST_F(StoreTest, ThreadsOfOneProcessNeverTakeEachOthersLock) {
  constexpr int kPerThread = 200;
  auto store = Open();
  auto work = [&](char name, std::vector<std::string>& errors) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string key = std::string(1, name) + std::to_string(i);
      if (auto err = store.Put(key, std::to_string(i))) errors.push_back(err.message());
      if (i % 10 == 0) {
        auto got = store.Get(key);
        if (!got.ok()) errors.push_back(got.error().message());
      }
    }
  };
  std::vector<std::string> errors_a, errors_b;
  std::thread a(work, 'a', std::ref(errors_a));
  std::thread b(work, 'b', std::ref(errors_b));
  a.join();
  b.join();
  // The message is evaluated only when the check fails, so front is not called on an empty vector.
  EXPECT_TRUE(errors_a.empty()) << errors_a.front();
  EXPECT_TRUE(errors_b.empty()) << errors_b.front();

  std::istringstream lines(Read(store.path()));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with("put:a") || line.starts_with("put:b")) << line;
  }
  // One line for each of the 400 Puts: a lost or merged record would change the count.
  EXPECT_EQ(count, 2 * kPerThread);
  EXPECT_EQ(*store.Get("a199"), "199");
  EXPECT_EQ(*store.Get("b0"), "0");
  EXPECT_FALSE(fs::exists(store.lock_path()));
}

TEST_F(StoreTest, PathIsMadeAbsolute) {
  auto store = FilePersistentStore::New("pstore.db");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->path(), (fs::current_path() / "pstore.db").string());
  EXPECT_EQ(store->lock_path(), store->path() + ".lock");
}

}  // namespace
}  // namespace vesk::client
