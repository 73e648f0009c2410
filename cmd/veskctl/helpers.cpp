// Output helpers shared by the commands.
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "client/api/control/control.pb.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/bytecount.h"
#include "utils/text.h"

namespace vesk::veskctl {

// Ends the program with status 1 even when the text was printed; a failed write to stderr only
// adds a log entry.
void usage(config::Command& cmd) {
  std::cerr << cmd.UsageString() << std::flush;
  if (!std::cerr) Logger().Error().Msg("Failed to print usage: write error");
  Exit(1);
}

// Returns 255 for the caller to hand on as its own status, where usage exits at once. The usage
// text goes to stderr only, while the bare message goes to both streams.
int ArgsError(config::Command& cmd, std::string_view text) {
  std::cerr << "Error: " << text << "\n" << cmd.UsageString() << "\n" << std::flush;
  std::cout << text << std::endl;
  return 255;
}

// Zero means the count is accepted, so a command can test the result and return it unchanged when
// it is not zero; the other count checks keep the same convention.
int ExactArgs(config::Command& cmd, const std::vector<std::string>& args, size_t n) {
  if (args.size() == n) return 0;
  return ArgsError(cmd, fmt::format("accepts {} arg(s), received {}", n, args.size()));
}

int MaximumNArgs(config::Command& cmd, const std::vector<std::string>& args, size_t n) {
  if (args.size() <= n) return 0;
  return ArgsError(cmd, fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
}

int RangeArgs(config::Command& cmd, const std::vector<std::string>& args, size_t min, size_t max) {
  if (args.size() >= min && args.size() <= max) return 0;
  return ArgsError(cmd, fmt::format("accepts between {} and {} arg(s), received {}", min, max, args.size()));
}

int NoArgs(config::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  return ArgsError(cmd, fmt::format("unknown command {} for {}", utils::Quote(args[0]), utils::Quote(cmd.CommandPath())));
}

ProgressLine::ProgressLine(bool wanted) : ProgressLine(wanted, std::cerr, ::isatty(STDERR_FILENO) == 1) {}

// The stream is kept by address and must outlive this object. Whether anything is shown is settled
// here once: the caller must want it and the stream must be a terminal.
ProgressLine::ProgressLine(bool wanted, std::ostream& out, bool terminal) : out_(&out), on_(wanted && terminal) {}

void ProgressLine::Show(std::string_view text) {
  if (!on_) return;
  // Blanks over what a longer text left.
  std::string line = "\r" + std::string(text);
  // Lengths are in bytes: after an 11-byte text, a 4-byte one is followed by 7 blanks.
  if (text.size() < shown_) line.append(shown_ - text.size(), ' ');
  *out_ << line << std::flush;
  // At least 1 even for an empty text, because End takes 0 to mean that no line is open.
  shown_ = std::max<size_t>(text.size(), 1);
}

void ProgressLine::End() {
  if (shown_ == 0) return;
  *out_ << "\n" << std::flush;
  shown_ = 0;
}

bool askForConfirmation(std::string_view question) {
  return askForConfirmation(question, std::cin, std::cout, std::cerr);
}

bool askForConfirmation(std::string_view question, std::istream& in, std::ostream& out, std::ostream& err) {
  for (;;) {
    out << question << " (yes/NO): " << std::flush;
    std::string line;
    // A last line without a newline still counts as an answer; this fails only when nothing was
    // left to read.
    if (!std::getline(in, line)) {
      err << "EOF" << std::endl;
      Exit(1);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string word, more;
    // Extraction skips whitespace, so a line of blanks also lands here and means no.
    if (!(words >> word)) return false;  // an empty line
    if (words >> more) {
      err << "expected newline" << std::endl;
      Exit(1);
    }
    // Case is dropped before comparing; any other single word falls through both tests and the
    // question is asked again.
    word = utils::ToLowerASCII(word);
    if (word == "y" || word == "yes") return true;
    if (word == "n" || word == "no") return false;
  }
}

// The returned count covers only bytes of p, not the indents, so a caller can compare it with
// p.size(). linestarted_ carries over between calls: "ab" followed by "c\n" becomes one line with
// one indent.
utils::IOResult IndentWriter::Write(std::string_view p) {
  size_t taken = 0;
  // Used for every write, not just failing ones: it returns the running total with whatever error
  // the write gave. Indents pass false so that they stay out of the total.
  auto fail = [&](std::string_view part, bool counted) -> utils::IOResult {
    utils::IOResult r = out_.Write(part);
    if (counted) taken += r.n;
    return {taken, r.err};
  };
  size_t nl = p.find('\n');
  if (nl == std::string_view::npos) {
    if (p.empty()) return {0, {}};
    if (!linestarted_) {
      if (auto r = fail(indent_, false); r.err) return r;
    }
    linestarted_ = true;
    return fail(p, true);
  }
  if (!linestarted_) {
    if (auto r = fail(indent_, false); r.err) return r;
  }
  // The first segment ends the current line; each later one is indented.
  size_t start = 0;
  for (;;) {
    if (start > 0) {
      if (auto r = fail(indent_, false); r.err) return r;
    }
    // The segment includes its newline. For "a\nb\n" the loop writes bytes 0-1, then an indent and
    // bytes 2-3, and leaves start at 4.
    if (auto r = fail(p.substr(start, nl + 1 - start), true); r.err) return r;
    start = nl + 1;
    nl = p.find('\n', start);
    if (nl == std::string_view::npos) break;
  }
  // The text ended in a newline, so the next indent is left to the next non-empty write; otherwise
  // the output would end in a stray indent.
  if (start == p.size()) {
    linestarted_ = false;
    return {taken, {}};
  }
  linestarted_ = true;
  if (auto r = fail(indent_, false); r.err) return r;
  return fail(p.substr(start), true);
}

std::string IndentString(std::string_view text, std::string_view indent) {
  std::ostringstream buf;
  utils::OStreamWriter out(buf);
  IndentWriter w(out, std::string(indent));
  w.Write(text);
  return buf.str();
}

// Each block ends in its own newline, so the extra one between entries makes an empty line. No
// entries give an empty string.
std::string FmtStorageStat(const control::StorageStat& stat) {
  std::string out;
  for (int i = 0; i < stat.entries_size(); ++i) {
    const auto& e = stat.entries(i);
    if (i > 0) out += "\n";
    out += fmt::format("{}:\n    implementation: {}\n    count: {}\n    estimated size: {}\n", e.name(),
                       e.implementation(), e.count(), utils::ByteCountBinaryUInt64(e.estimatedsize()));
  }
  return out;
}

}  // namespace vesk::veskctl
