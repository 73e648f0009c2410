#include "storage/process_storage.h"

#include <fmt/format.h>

#include "client/api/vesk.pb.h"
#include "storage/wire_enums.h"

namespace vesk::storage {

utils::Error CheckProcessStatusTransition(vesk::Process_Status current, vesk::Process_Status next) {
  bool ok = false;
  switch (current) {
    case vesk::Process_Status_NOSTATUS:
    case vesk::Process_Status_INITIAL:
    case vesk::Process_Status_RUNNING:
      ok = next > current && next <= vesk::Process_Status_ERROR;
      break;
    case vesk::Process_Status_PAUSED:
      ok = next == vesk::Process_Status_RUNNING || next == vesk::Process_Status_PAUSED ||
           next == vesk::Process_Status_DONE || next == vesk::Process_Status_ERROR;
      break;
    case vesk::Process_Status_DONE:
    case vesk::Process_Status_ERROR:
      ok = next == current;
      break;
    default:
      break;
  }
  if (ok) return {};
  return utils::Error::New(
      fmt::format("invalid state transition: {} -> {}", detail::WireName(current), detail::WireName(next)));
}

}  // namespace vesk::storage
