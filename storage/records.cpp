/*
 * Gives the plain records their behaviour: comparing read positions, turning records into wire,
 * text and JSON forms and back, and building errors from envelope states. The functions share no
 * state and work on their arguments and their own record alone. Whatever is read back is taken
 * whole or refused whole, by an error for positions and process nodes and by nullopt for a
 * lineage, so a caller gets no partial record.
 */
#include "storage/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/api/vesk.pb.h"
#include "utils/text.h"

namespace vesk::storage {

bool EnvelopeReadPos::Equals(const EnvelopeReadPos& o) const {
  if (Start != o.Start || Complete != o.Complete || Events.size() != o.Events.size()) return false;
  for (const auto& [id, pos] : Events) {
    auto it = o.Events.find(id);
    EventReadPos other = it == o.Events.end() ? EventReadPos{} : it->second;
    if (pos.Index != other.Index || pos.ItemCount != other.ItemCount) return false;
  }
  return true;
}

vesk::EnvelopePosition EncodePosition(const EnvelopeReadPos& pos, const api::UUID& envelope_id) {
  vesk::EnvelopePosition wire;
  wire.set_envelopeid(envelope_id.ToBytes());
  wire.set_start(pos.Start);
  wire.set_complete(pos.Complete);
  for (const auto& [id, ev] : pos.Events) {
    auto* e = wire.add_eventpositions();
    e->set_eventid(id.ToBytes());
    e->set_index(ev.Index);
    e->set_itemcount(ev.ItemCount);
  }
  return wire;
}

utils::Result<EnvelopeReadPos> DecodePosition(const vesk::EnvelopePosition& wire) {
  EnvelopeReadPos pos;
  pos.Start = wire.start();
  pos.Complete = wire.complete();
  for (const auto& e : wire.eventpositions()) {
    auto id = api::UUIDFromBytes(e.eventid());
    if (!id) return id.error();
    pos.Events[*id] = EventReadPos{e.index(), e.itemcount()};  // a later entry replaces an earlier one
  }
  return pos;
}

std::string ProcessNode::String() const { return ActorID.String() + "/" + NodeID; }

utils::Result<ProcessNode> ProcessNodeFromString(std::string_view text) {
  // Reading back what String wrote needs a node ID without a slash: with node ID "in/a" the text
  // gives three pieces and is refused.
  std::vector<std::string> pieces = utils::Split(text, "/");
  if (pieces.size() != 2) {
    return utils::Error::New(fmt::format("invalid processnode: {}. Expects '<actoruuid>/<nodeid>'", text));
  }
  auto actor = api::UUIDFromString(pieces[0]);
  if (!actor) return actor.error();
  return ProcessNode{*actor, std::move(pieces[1])};
}

std::string JobID::String() const { return ProcessID.String() + "/" + Node.String(); }

std::string EventState::Error() const {
  if (Status != EnvelopeStorageReceptionError) return {};
  return "Event " + ID.String() + " error: " + Err.message();
}

std::string EnvelopeState::Error() const {
  if (Status != EnvelopeStorageReceptionError) return {};
  std::string out = "Envelope " + ID.String() + " error: " + Err.message();
  // Event errors show only inside a failed envelope; under another envelope status the early
  // return above hides them.
  for (const auto& ev : Events) {
    if (ev.Status == EnvelopeStorageReceptionError) out += "\n  " + ev.Error();
  }
  return out;
}

// Status alone decides: an Err held under another status is not reported, and an error status
// without Err still gives an error, only with no cause.
utils::Error EnvelopeState::AsError() const {
  if (Status != EnvelopeStorageReceptionError) return {};
  // Keep the envelope's own cause recognisable through the wrapper.
  return Err ? utils::Error::WithCause(Error(), Err) : utils::Error::New(Error());
}

std::vector<std::string> EnvelopeState::EventTypes() const {
  std::vector<std::string> out;
  // An empty result can also mean an envelope known to have no events; TypesKnown tells the two
  // apart.
  if (!TypesKnown) return out;
  out.reserve(Events.size());
  for (const auto& ev : Events) out.push_back(ev.Type);
  return out;
}

}  // namespace vesk::storage

namespace vesk::storage {

std::string LineageText(const std::vector<CredentialRoot>& lineage) {
  // Starting from an array makes an empty lineage "[]", which ParseLineage reads as an empty list;
  // a default value would dump as "null" and be refused.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : lineage) {
    out.push_back({{"kind", r.Kind}, {"account", r.AccountID.String()}, {"version", r.Version}});
  }
  return out.dump();
}

std::optional<std::vector<CredentialRoot>> ParseLineage(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<CredentialRoot> out;
  for (const auto& r : j) {
    // Presence and type are checked before any value is taken, because get would throw on a
    // non-string. Extra keys are ignored.
    if (!r.is_object() || !r.contains("kind") || !r.contains("account") || !r.contains("version")) return std::nullopt;
    if (!r["kind"].is_string() || !r["account"].is_string() || !r["version"].is_string()) return std::nullopt;
    auto id = api::UUIDFromString(r["account"].get<std::string>());
    if (!id.ok()) return std::nullopt;
    out.push_back({r["kind"].get<std::string>(), *id, r["version"].get<std::string>()});
  }
  return out;
}

}  // namespace vesk::storage
