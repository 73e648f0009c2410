/*
 * Checks the indenting writer, the yes/no question and the storage statistics text against
 * in-memory streams, so no terminal or daemon is needed. LimitedWriter sits beneath IndentWriter
 * in the two writer tests: it gathers the bytes for comparison and can be told to fail from a
 * given call on, which shows how far the byte count got. Asked wraps the question so that an exit
 * request comes back as a number the tests can compare.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "client/api/control/control.pb.h"
#include "cmd/veskctl/veskctl.h"

namespace vesk::veskctl {
namespace {

// Keeps what it is given; fails every write from the n-th on.
class LimitedWriter final : public utils::Writer {
 public:
  // Calls count from zero, so 0 fails the very first write; a negative value never fails.
  explicit LimitedWriter(int failFrom = -1) : failFrom_(failFrom) {}
  utils::IOResult Write(std::string_view p) override {
    if (failFrom_ >= 0 && calls_++ >= failFrom_) return {0, utils::Error::New("disk full")};
    got += p;
    return {p.size(), {}};
  }
  std::string got;

 private:
  int failFrom_;
  int calls_ = 0;
};

// In the fourth case the empty write must add nothing, not even an indent, and the second newline
// of "b\n\n" must give a line holding the indent alone.
TEST(IndentWriter, IndentsEveryLineAcrossWrites) {
  struct {
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {{"a\nb"}, "  a\n  b"},
      {{"a\nb\n"}, "  a\n  b\n"},
      {{"ab", "c\n"}, "  abc\n"},
      {{"a\n", "", "b\n\n", "c"}, "  a\n  b\n  \n  c"},
      {{"\n"}, "  \n"},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    LimitedWriter out;
    IndentWriter w(out, "  ");
    for (const auto& s : c.writes) {
      utils::IOResult r = w.Write(s);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, s.size()) << "the count leaves the indents out";
    }
    EXPECT_EQ(out.got, c.want);
  }
  EXPECT_EQ(IndentString("a\nb", "  "), "  a\n  b");
  EXPECT_EQ(IndentString("x\ny\n", "    "), "    x\n    y\n");
}

TEST(IndentWriter, AFailedWriteGivesTheCountReached) {
  {
    LimitedWriter out(0);  // the first indent fails
    IndentWriter w(out, "> ");
    utils::IOResult r = w.Write("abc\ndef");
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.message(), "disk full");
  }
  {
    LimitedWriter out(2);  // indent, "abc\n", then the second indent fails
    IndentWriter w(out, "> ");
    utils::IOResult r = w.Write("abc\ndef");
    EXPECT_EQ(r.n, 4u);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(out.got, "> abc\n");
  }
}

// Returns -1 when the question was answered, else the requested exit status; on exit, answer and
// shown are left untouched.
int Asked(const std::string& input, bool* answer, std::string* shown = nullptr) {
  std::istringstream in(input);
  std::ostringstream out, err;
  try {
    *answer = askForConfirmation("Delete it?", in, out, err);
  } catch (const ExitRequest& e) {
    return e.status;
  }
  if (shown) *shown = out.str();
  return -1;
}

TEST(AskForConfirmation, Answers) {
  struct {
    std::string input;
    bool yes;
    int asked;
  } cases[] = {
      {"YES\n", true, 1}, {"Y\n", true, 1},  {"y", true, 1},      {"no\n", false, 1},
      {"\n", false, 1},   {"   \n", false, 1}, {"maybe\nyes\n", true, 2}, {"what\nN\n", false, 2},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a value that was never set fails the
    // check.
    bool answer = !c.yes;
    std::string shown;
    EXPECT_EQ(Asked(c.input, &answer, &shown), -1) << c.input;
    EXPECT_EQ(answer, c.yes) << c.input;
    std::string once = "Delete it? (yes/NO): ";
    std::string want;
    for (int i = 0; i < c.asked; ++i) want += once;
    EXPECT_EQ(shown, want) << c.input;
  }
  bool answer = false;
  EXPECT_EQ(Asked("yes please\n", &answer), 1) << "two words end the program";
  EXPECT_EQ(Asked("", &answer), 1) << "the end of input ends the program";
  // The unknown word leads to a second question, which then meets the end of input.
  EXPECT_EQ(Asked("maybe\n", &answer), 1);
}

TEST(FmtStorageStat, BlocksPartedByAnEmptyLine) {
  control::StorageStat stat;
  EXPECT_EQ(FmtStorageStat(stat), "");
  auto* a = stat.add_entries();
  a->set_name("envelopes");
  a->set_implementation("sql");
  a->set_count(12);
  a->set_estimatedsize(1536);
  auto* b = stat.add_entries();
  b->set_name("cache");
  b->set_implementation("memory");
  b->set_count(0);
  // One byte short of 1024 KiB: the unit stays KiB although the rounded figure reads 1024.0.
  b->set_estimatedsize(1048575);
  EXPECT_EQ(FmtStorageStat(stat),
            "envelopes:\n    implementation: sql\n    count: 12\n    estimated size: 1.5 KiB\n"
            "\n"
            "cache:\n    implementation: memory\n    count: 0\n    estimated size: 1024.0 KiB\n");
}

}  // namespace
}  // namespace vesk::veskctl
