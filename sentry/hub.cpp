#include "sentry/hub.h"

namespace vesk::sentry {

std::string Hub::CaptureEvent(Event e) const {
  if (!client_) return "";
  for (const auto& [k, v] : scope_.tags) e.tags.emplace(k, v);
  return client_->Capture(std::move(e));
}

std::string Hub::CaptureEvent(const std::function<std::optional<Event>()>& make) const {
  if (!client_) return "";
  return client_->CaptureLazy([&]() -> std::optional<Event> {
    std::optional<Event> e = make();
    if (e) {
      for (const auto& [k, v] : scope_.tags) e->tags.emplace(k, v);
    }
    return e;
  });
}

bool Hub::Flush(std::chrono::milliseconds timeout) const {
  if (!client_) return true;
  return client_->Flush(timeout);
}

}  // namespace vesk::sentry
