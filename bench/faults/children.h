#pragma once
// The soak's programs (veskd, the actors' clients) as children of its main
// thread: each ends with the soak, also when the soak itself is killed
// (the kernel sends it SIGKILL when the thread that started it ends).
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vesk::bench::faults {

struct ChildRun {
  std::string binary;
  std::vector<std::string> args;  // after the program's name
  std::string dir;                // working directory; empty: the current one
  std::map<std::string, std::string> env;
  // Variables of this environment whose names start with one of these are
  // left out.
  std::vector<std::string> drop_prefixes;
  std::string out, err;  // files for its standard output and error
};

// How a child ended.
struct ChildEnd {
  bool ended = false;
  bool signalled = false;
  int code = 0;  // the exit status, or the signal
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts it; false when it could not. Call from the main thread only.
  bool Start(const ChildRun& run);
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reaps it when it ended by itself.
  ChildEnd Poll();
  // SIGKILL, then reaped.
  ChildEnd Kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace vesk::bench::faults
