/*
 * Stateless checks on one envelope fragment, reading only its event types, event IDs and last
 * flag.
 */
#include "services/broker/checks.h"

#include "client/api/vesk.pb.h"

namespace vesk::broker {

namespace {
constexpr std::string_view kEventTypeAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
}  // namespace

// Compares byte by byte, so a non-ASCII letter in UTF-8 fails, as does a space.
bool ValidEventType(std::string_view type) { return type.find_first_not_of(kEventTypeAlphabet) == std::string_view::npos; }

std::optional<std::string> InvalidEventTypeReason(const vesk::Envelope& fragment) {
  for (const auto& part : fragment.events()) {
    if (!ValidEventType(part.type())) return "invalid event type: '" + part.type() + "'";
  }
  return std::nullopt;
}

bool HasContent(const vesk::Envelope& fragment) {
  // With last set, no events and one event ID, this is still true.
  return !fragment.last() || fragment.events_size() > 0 || fragment.eventids_size() > 0;
}

}  // namespace vesk::broker
