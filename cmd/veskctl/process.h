#pragma once
// What the ps commands share: the filter flags and their reading into a
// ProcessFilter, the paged process list with its confirmation, the process
// table and the signal-cancelled context of streamed requests.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace vesk::config {
class Command;
}
namespace vesk::client {
class Client;
}

namespace vesk::veskctl {

// The value of every filter flag; texts empty and switches false when not
// given (a switch given as false is the same as not given).
struct filterFlags {
  std::string groupID{}, replayOf{};
  std::string createdAtFrom{}, createdAtTo{};
  std::string statusChangedFrom{}, statusChangedTo{};
  bool statusInitial = false, statusRunning = false, statusPaused = false, statusDone = false, statusError = false;
  bool live = false, terminated = false, all = false;
  bool resultAcked = false, resultNotAcked = false;
  std::string envelopeID{};
  std::string pipeline{};
  std::string statusChangedSince{}, statusUnchangedSince{};

  bool operator==(const filterFlags&) const = default;
};

// The defaults of each command, used when no filter flag and no argument
// is given.
filterFlags psDefaults();
filterFlags purgeDefaults();
filterFlags allDefaults();  // summary, export
// cancel, pause, resume, replay: filterFlags{}.

// Adds the filter flags to the ps command (every sub-command sees them).
void AddFilterFlags(config::Command& ps);
// The filter flags as the parser filled them for the running command.
filterFlags FilterFlagsOf(const config::Command& cmd);

// "2h" (s m h d w) before now, a count of seconds since the epoch, or a
// date (and time) in the local zone unless it carries its offset.
utils::Result<utils::Time> readDatetimeArg(std::string_view text);
utils::Time readDatetimeArgAt(std::string_view text, const utils::Time& now, utils::Error& err);
// Split at blanks when there is one, else at commas; items are not trimmed.
utils::Result<std::vector<api::UUID>> readUUIDList(std::string_view text);

// The pipeline versions a filter may name (Pipeline.Query with no name).
using PipelineLister = std::function<utils::Result<std::vector<vesk::PipelineInfo>>()>;
// Where the deprecation warnings go (an info line of the program's log).
using Notice = std::function<void(std::string_view)>;
// The filter of the flags (or the defaults when nothing was given) and of
// the process identifiers in args. The pipelines are listed only when
// --pipeline is given.
utils::Result<vesk::ProcessFilter> getProcessFilter(const filterFlags& given, const std::vector<std::string>& args,
                                                   const filterFlags& defaults, const PipelineLister& pipelines,
                                                   const Notice& notice);
utils::Result<vesk::ProcessFilter> getProcessFilter(const client::Client& c, const filterFlags& given,
                                                   const std::vector<std::string>& args, const filterFlags& defaults);

// A child of ctx cancelled by an interrupt, and its cancel function.
std::pair<utils::Context, utils::Context::CancelFunc> contextCancelOnSignal(const utils::Context& ctx);

// The processes the filter selects, page after page with a progress line
// on a terminal unless quiet. With a question holding one "%d" (and not
// quiet), the list is shown and the question asked on `out`; an answer
// other than "Y", "y" or "yes" gives ErrNotConfirmed (the end of the input
// an error that Is it).
extern const utils::Error ErrNotConfirmed;
utils::Result<std::vector<vesk::Process>> getProcessList(const client::Client& c, const vesk::ProcessFilter& filter,
                                                        const std::string& question, bool quiet);
utils::Result<std::vector<vesk::Process>> getProcessList(const client::Client& c, const vesk::ProcessFilter& filter,
                                                        const std::string& question, bool quiet,
                                                        std::istream& in, std::ostream& out, bool terminal);
// Tells why the list of a command that acts on it failed (a declined
// question says that nothing was done); the status, 1.
int listFailed(const utils::Error& err);
// The context ended by an interrupt (contextCancelOnSignal).
bool interrupted(const utils::Context& ctx);

// The table of the first 1000 processes, then the count of the others.
std::string formatProcessList(const std::vector<vesk::Process>& processes,
                              const std::vector<vesk::PipelineInfo>& pipelines, const std::vector<vesk::Actor>& actors);

}  // namespace vesk::veskctl
