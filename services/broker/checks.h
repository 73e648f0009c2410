#pragma once
// What the broker checks of an OutputRequest before any storage sees it;
// kept free of storages so that it can be exercised on its own.
#include <optional>
#include <string>
#include <string_view>

namespace vesk {
class Envelope;
}

namespace vesk::broker {

// Letters, digits, "-", "_" and "."; the empty type passes (a later part
// of an event need not repeat it).
bool ValidEventType(std::string_view type);

// The refusal reason for the first event part whose type is outside the
// alphabet ("invalid event type: '<type>'"); none when every type passes.
std::optional<std::string> InvalidEventTypeReason(const vesk::Envelope& fragment);

// Whether the fragment carries anything to store: a fragment that is not
// the last, or that has events or event IDs. An empty last fragment only
// ends an output.
bool HasContent(const vesk::Envelope& fragment);

}  // namespace vesk::broker
