#pragma once
// Debug information of a running daemon: the entries of Debug.Info, the
// text formatter they write through, and the byte writer that cuts the
// output into the chunks of the reply stream.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/control/control.services.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::control {

// One chunk of the Debug.Info stream carries at most this many bytes.
inline constexpr size_t kOctetStreamChunkSize = 104857600;

struct WriteResult {
  size_t n = 0;
  utils::Error err;
};

// A sink of bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data, or reports how much went out before the failure.
  virtual WriteResult Write(std::string_view data) = 0;
};

// Feeds a reply stream: every Write sends its bytes at once, cut into
// chunks of at most kOctetStreamChunkSize with consecutive indexes.
class OctetSteamWriter final : public ByteWriter {
 public:
  OctetSteamWriter(std::function<void(const OctetStreamList&)> send, utils::Context ctx)
      : send_(std::move(send)), ctx_(std::move(ctx)) {}

  WriteResult Write(std::string_view data) override;

  int64_t index() const { return index_; }

 private:
  std::function<void(const OctetStreamList&)> send_;
  utils::Context ctx_;
  int64_t index_ = 0;
};

struct MapItem;

// A value an entry writes: text, integer, boolean, list or ordered map.
struct Value {
  enum class Kind { Text, Int, Bool, List, Map };

  Value(std::string s) : kind(Kind::Text), text(std::move(s)) {}  // NOLINT: implicit on purpose
  Value(const char* s) : kind(Kind::Text), text(s) {}              // NOLINT
  Value(int64_t i) : kind(Kind::Int), integer(i) {}                // NOLINT
  Value(int i) : kind(Kind::Int), integer(i) {}                    // NOLINT
  Value(bool b) : kind(Kind::Bool), boolean(b) {}                  // NOLINT
  static Value List(std::vector<Value> items);
  static Value Map(std::vector<MapItem> items);

  Kind kind;
  std::string text;
  int64_t integer = 0;
  bool boolean = false;
  std::vector<Value> list;
  std::vector<MapItem> map;
};

// One key of a MapSlice; the keys keep the order of the list.
struct MapItem {
  std::string Key;
  Value Val;
};
using MapSlice = std::vector<MapItem>;

// The value as a YAML document, ending with a line feed: "" for an empty
// text, a literal block for a text of several lines, mappings in their
// keys' order.
std::string EncodeYAML(const Value& v);

// What an entry writes through.
class OutputFormatter {
 public:
  virtual ~OutputFormatter() = default;
  virtual utils::Error AddValue(const Value& v) = 0;
  virtual utils::Error CloseSection() = 0;
  virtual utils::Error CloseTable() = 0;
  virtual utils::Error OpenSection(std::string_view title) = 0;
  virtual utils::Error OpenTable(std::vector<std::string> columns) = 0;
  virtual utils::Error Raw(std::string_view name, std::string_view bytes) = 0;
  // For output that must not be formatted (profiles).
  virtual ByteWriter& Writer() = 0;
};

// Sections as "#" headings (one "#" per open section), table rows as
// bullets holding the row's YAML mapping.
class TextFormatter final : public OutputFormatter {
 public:
  explicit TextFormatter(ByteWriter& w) : w(w) {}

  utils::Error AddValue(const Value& v) override;
  utils::Error CloseSection() override;
  utils::Error CloseTable() override;
  utils::Error OpenSection(std::string_view title) override;
  utils::Error OpenTable(std::vector<std::string> columns) override;
  utils::Error Raw(std::string_view name, std::string_view bytes) override;
  ByteWriter& Writer() override { return w; }

 private:
  utils::Error write(std::string_view s) { return w.Write(s).err; }

  ByteWriter& w;
  int chapterDepth = 0;
  bool inTable = false;
  std::vector<std::string> tableColumns;
};

// One entry of Debug.Info. Run gets the request context (a long recording
// ends early with it), the request's arguments and the formatter.
struct DebugInfoEntry {
  std::string Name;
  std::string Description;
  std::string Help;
  std::function<utils::Error(const utils::Context&, const std::vector<std::string>&, OutputFormatter&)> Run;
};

// "list", "stack" and "pprof", in that order.
const std::vector<DebugInfoEntry>& debugInfoEntries();

// The usage text of the "pprof" entry.
extern const std::string_view kPprofUsage;

// The command-line arguments with their secrets replaced by "****": the
// password of a URI connection string ("user:****@", and a "password" or
// "sslpassword" query parameter), every "password=" and "sslpassword="
// value of a keyword connection string (also when the string is joined to
// its flag, "--database-dsn=password=..."), and the key of the Sentry DSN
// given to "--sentry.dsn".
std::vector<std::string> MaskCommandLine(const std::vector<std::string>& args);
// The password parts of one connection string masked, as above.
std::string MaskConnectionString(std::string_view s);

// The daemon's own command-line arguments, program name first.
std::vector<std::string> OwnCommandLine();

}  // namespace vesk::control
