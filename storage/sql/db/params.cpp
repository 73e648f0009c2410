/*
 * Renders statement parameters for two readers, the server and the log, and converts timestamps to
 * and from the server's text form. Text gives the server's text form, with nullopt standing for
 * NULL, while LogText gives a readable form that hides secrets. Byte arrays are encoded once into
 * the binary array format on construction, and both renderings decode them again through Items.
 */
#include "storage/sql/db/params.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "utils/text.h"

namespace vesk::sqldb {
namespace {

// Array literal element: always double-quoted, with " and \ escaped, so
// commas, braces and blanks inside an element stay part of it.
void AppendArrayElement(std::string& out, const std::optional<std::string>& item) {
  // NULL goes out without quotes, which sets it apart from an element whose text is the word NULL.
  if (!item) {
    out += "NULL";
    return;
  }
  out += '"';
  for (char c : *item) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Merges several lambdas into one visitor by inheriting their call operators. A lambda with an
// exact parameter type wins over a generic one, which LogText relies on for its fallback.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Writes the most significant byte first, the order the binary format uses: 17 becomes 00 00 00 11
// in hex.
void PutInt32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

// Reads back what PutInt32 wrote; the caller must make sure that four bytes exist at the offset.
// The cast to uint8_t keeps a byte of 0x80 or above from being sign-extended over the higher bits.
uint32_t GetInt32(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

constexpr uint32_t kByteaOID = 17;
// Fixed part of a one-dimensional binary array: dimensions, null flag,
// element type, length and lower bound.
constexpr size_t kArrayHeader = 20;

}  // namespace

// Sizes the buffer in a first pass and fills it in a second. Two items, "ab" and NULL, take 20 +
// (4 + 2) + 4 = 30 bytes, as a NULL has a length word but no data.
BytesArray::BytesArray(const std::vector<std::optional<std::string_view>>& items) : size_(items.size()) {
  size_t total = kArrayHeader;
  bool nulls = false;
  for (const auto& i : items) {
    total += 4 + (i ? i->size() : 0);
    nulls = nulls || !i;
  }
  wire_.reserve(total);
  // An empty array has no dimensions.
  PutInt32(wire_, items.empty() ? 0 : 1);
  PutInt32(wire_, nulls ? 1 : 0);
  PutInt32(wire_, kByteaOID);
  // The buffer ends after 12 bytes here, short of kArrayHeader. Items copes because size_ is 0 and
  // its loop never reads.
  if (items.empty()) return;
  PutInt32(wire_, static_cast<uint32_t>(items.size()));
  PutInt32(wire_, 1);
  for (const auto& i : items) {
    if (!i) {
      PutInt32(wire_, 0xFFFFFFFFu);  // -1: NULL
      continue;
    }
    PutInt32(wire_, static_cast<uint32_t>(i->size()));
    wire_.append(i->data(), i->size());
  }
}

std::vector<std::optional<std::string>> BytesArray::Items() const {
  std::vector<std::optional<std::string>> out;
  size_t at = kArrayHeader;
  // The count comes from size_, not from the header, and each length word tells where the next
  // element starts.
  for (size_t k = 0; k < size_; ++k) {
    const uint32_t n = GetInt32(wire_, at);
    at += 4;
    if (n == 0xFFFFFFFFu) {
      out.emplace_back(std::nullopt);
      continue;
    }
    out.emplace_back(wire_.substr(at, n));
    at += n;
  }
  return out;
}

std::string FormatTimestamp(const utils::Time& t) {
  const utils::Time u = t.UTC();
  // Days since the civil epoch, split without the C library so that years
  // before 1970 (the zero time is year 1) format correctly.
  int64_t secs = u.Unix();
  // Floor division keeps the time of day positive before 1970: second -1 gives day -1 and
  // remainder 86399, which is 23:59:59 on the day before the epoch.
  int64_t days = utils::Time::FloorDiv(secs, 86400);
  int64_t rem = utils::Time::FloorMod(secs, 86400);
  // Howard Hinnant's civil_from_days.
  int64_t z = days + 719468;
  // Years are counted from March here, so a leap day falls at the end. For day 0, z is 719468, era
  // 4, doe 135080 and yoe 369, giving y = 1969; then doy is 306, mp 10, d 1 and m 1.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, which turns the 1969 of that example
  // into 1970.
  if (m <= 2) ++y;
  int64_t nanos = u.Nanosecond();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  // Digits below a microsecond are cut off, not rounded: 1999 nanoseconds print as .000001.
  if (nanos != 0) out += fmt::format(".{:06d}", nanos / 1000);
  return out;
}

utils::Result<utils::Time> ParseTimestamp(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS[.ffffff][+hh[:mm]]": reuse the RFC 3339 reader.
  if (text.size() < 19 || text[10] != ' ') return utils::Error::New("invalid timestamp " + utils::Quote(text));
  std::string s(text);
  s[10] = 'T';
  // The search starts behind the seconds, otherwise the dashes of the date would be taken for an
  // offset sign. In "2024-01-02 03:04:05+02" it finds position 19, and the three characters left
  // call for the added minutes.
  size_t zone = s.find_first_of("+-Z", 19);
  if (zone == std::string::npos) {
    s += 'Z';
  } else if (s[zone] != 'Z' && s.size() - zone == 3) {
    s += ":00";  // the server writes "+02" for whole-hour offsets
  }
  auto t = utils::ParseRFC3339(s);
  if (!t.ok()) return utils::Error::New("invalid timestamp " + utils::Quote(text));
  return t.value().UTC();
}

std::optional<std::string> Param::Text() const {
  return std::visit(
      Overload{
          [](std::monostate) -> std::optional<std::string> { return std::nullopt; },
          [](bool b) -> std::optional<std::string> { return std::string(b ? "true" : "false"); },
          [](int64_t i) -> std::optional<std::string> { return std::to_string(i); },
          [](uint64_t i) -> std::optional<std::string> { return std::to_string(i); },
          [](double d) -> std::optional<std::string> { return fmt::format("{}", d); },
          [](const std::string& s) -> std::optional<std::string> { return s; },
          [](const Bytes& b) -> std::optional<std::string> { return "\\x" + utils::HexLower(b.data); },
          [](const TextArray& a) -> std::optional<std::string> {
            std::string out = "{";
            for (size_t i = 0; i < a.items.size(); ++i) {
              if (i) out += ',';
              AppendArrayElement(out, a.items[i]);
            }
            out += '}';
            return out;
          },
          [](const BytesArray& a) -> std::optional<std::string> {
            std::string out = "{";
            bool next = false;
            for (const auto& i : a.Items()) {
              if (next) out += ',';
              next = true;
              // The backslash of the hex prefix is doubled by the element quoting, so the bytes
              // "ab" appear as {"\\x6162"}.
              AppendArrayElement(out, i ? std::optional<std::string>("\\x" + utils::HexLower(*i)) : std::nullopt);
            }
            out += '}';
            return out;
          },
          [](const utils::Time& t) -> std::optional<std::string> { return FormatTimestamp(t); },
      },
      v_);
}

// The secret check comes before the visit, so no branch sees a hidden value, not even to show that
// it is NULL. The generic last branch can dereference Text because NULL, the one case without
// text, has its own branch.
std::string Param::LogText() const {
  if (secret_) return "[redacted]";
  return std::visit(Overload{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](const Bytes& b) -> std::string {
                          // Go's %v of a byte slice: "[1 2 3]".
                          std::string out = "[";
                          for (size_t i = 0; i < b.data.size(); ++i) {
                            if (i) out += ' ';
                            out += std::to_string(static_cast<uint8_t>(b.data[i]));
                          }
                          return out + "]";
                        },
                        [](const BytesArray& a) -> std::string {
                          std::vector<std::string> parts;
                          // Wraps each element in a Param to reuse the byte branch above, so "ab"
                          // shows as [97 98].
                          for (const auto& i : a.Items()) parts.push_back(i ? Param(Bytes(*i)).LogText() : "<nil>");
                          return utils::FormatList(parts);
                        },
                        [](const TextArray& a) -> std::string {
                          std::vector<std::string> parts;
                          for (const auto& i : a.items) parts.push_back(i ? *i : "<nil>");
                          return utils::FormatList(parts);
                        },
                        [](const utils::Time& t) -> std::string { return t.FormatRFC3339Nano(); },
                        [this](const auto&) -> std::string { return *Text(); },
                    },
                    v_);
}

// Goes through LogText for each parameter, which keeps secrets hidden in the joined list as well.
std::string FormatBindings(const Params& params) {
  std::vector<std::string> parts;
  parts.reserve(params.size());
  for (const auto& p : params) parts.push_back(p.LogText());
  return utils::FormatList(parts);
}

}  // namespace vesk::sqldb
