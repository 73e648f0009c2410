/*
 * Turns the storage enumerations into names and texts and parses the texts back. Three of them
 * share one table type, which derives the text from the constant name by cutting a fixed number of
 * leading characters, so name, text and parse cannot drift apart. ReceptionStatus has a plain word
 * list instead, used for both of its forms. In each list the position of a string is the numeric
 * value of its constant.
 */
#include "storage/enums.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "utils/text.h"

namespace vesk::storage {

namespace {

// One enumeration's constant names, its type name and the length of the
// part that its constant names share.
template <size_t N>
struct EnumTable {
  std::string_view type;
  size_t shared;
  // Ordered by value, without gaps. Each name must be at least `shared` long, since substr in Find
  // throws when it starts past the end.
  std::array<std::string_view, N> names;

  bool Named(int v) const { return v >= 0 && static_cast<size_t>(v) < N; }
  std::string Name(int v) const {
    if (Named(v)) return std::string(names[v]);
    return fmt::format("{}({})", type, v);
  }
  // The name less the shared part, lower-cased; an unnamed value keeps the
  // same rule, so "ProcessNodeIOStatus(9)" reads "status(9)".
  std::string TextOf(int v) const {
    // ProcessNodeIODone (4) loses the 13 characters of "ProcessNodeIO" and gives "done". The min
    // keeps substr from throwing on a name shorter than the shared part.
    std::string name = Name(v);
    return utils::ToLowerASCII(std::string_view(name).substr(std::min(shared, name.size())));
  }
  // Index of the constant whose distinctive part equals `text` ignoring
  // case, or -1.
  int Find(std::string_view text) const {
    // Only named constants are tried, so a text such as "status(9)" does not parse back. Empty
    // text matches nothing, as each name goes on after its shared part.
    for (size_t i = 0; i < N; ++i) {
      if (utils::EqualFoldASCII(names[i].substr(shared), text)) return static_cast<int>(i);
    }
    return -1;
  }
};

constexpr EnumTable<5> kEnvelopeStorageReception{
    "EnvelopeStorageReceptionStatus",
    std::string_view("EnvelopeStorageReception").size(),
    {"EnvelopeStorageReceptionUnknown", "EnvelopeStorageReceptionReceiving", "EnvelopeStorageReceptionComplete",
     "EnvelopeStorageReceptionError", "EnvelopeStorageReceptionStalled"}};

constexpr EnumTable<6> kProcessNodeIO{
    "ProcessNodeIOStatus",
    std::string_view("ProcessNodeIO").size(),
    {"ProcessNodeIOPending", "ProcessNodeIOStarted", "ProcessNodeIOAllStarted", "ProcessNodeIOClosed",
     "ProcessNodeIODone", "ProcessNodeIOError"}};

constexpr EnumTable<5> kProcessNode{
    "ProcessNodeStatus",
    std::string_view("ProcessNode").size(),
    {"ProcessNodeStatusPending", "ProcessNodeActive", "ProcessNodeDone", "ProcessNodeUnreachable",
     "ProcessNodeError"}};

constexpr std::array<std::string_view, 5> kReception{"pending", "ongoing", "done", "error", "closed"};

template <class E, size_t N>
utils::Result<E> ParseWith(const EnumTable<N>& table, std::string_view text) {
  int i = table.Find(text);
  // The message quotes the text as it was given, before any change of case.
  if (i < 0) return utils::Error::New(fmt::format("Invalid {}: '{}'", table.type, text));
  return static_cast<E>(i);
}

}  // namespace

std::string String(EnvelopeStorageReceptionStatus v) { return kEnvelopeStorageReception.Name(v); }
std::string String(ProcessNodeIOStatus v) { return kProcessNodeIO.Name(v); }
std::string String(ProcessNodeStatus v) { return kProcessNode.Name(v); }
std::string String(ReceptionStatus v) { return Text(v); }

std::string Text(EnvelopeStorageReceptionStatus v) { return kEnvelopeStorageReception.TextOf(v); }
std::string Text(ProcessNodeIOStatus v) { return kProcessNodeIO.TextOf(v); }
std::string Text(ProcessNodeStatus v) { return kProcessNode.TextOf(v); }
std::string Text(ReceptionStatus v) {
  // The negative test comes first because the cast would turn -1 into a huge index.
  if (v < 0 || static_cast<size_t>(v) >= kReception.size()) return {};
  return std::string(kReception[v]);
}

utils::Result<EnvelopeStorageReceptionStatus> ParseEnvelopeStorageReceptionStatus(std::string_view text) {
  return ParseWith<EnvelopeStorageReceptionStatus>(kEnvelopeStorageReception, text);
}
utils::Result<ProcessNodeIOStatus> ParseProcessNodeIOStatus(std::string_view text) {
  return ParseWith<ProcessNodeIOStatus>(kProcessNodeIO, text);
}
utils::Result<ProcessNodeStatus> ParseProcessNodeStatus(std::string_view text) {
  return ParseWith<ProcessNodeStatus>(kProcessNode, text);
}
utils::Result<ReceptionStatus> ParseReceptionStatus(std::string_view text) {
  for (size_t i = 0; i < kReception.size(); ++i) {
    // Case counts here: "done" gives 2, "Done" is an error, and so is the empty text that an
    // out-of-range value produces.
    if (kReception[i] == text) return static_cast<ReceptionStatus>(i);
  }
  return utils::Error::New(fmt::format("invalid ReceptionStatus: {}", text));
}

}  // namespace vesk::storage
