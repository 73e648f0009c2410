/*
 * Matches replies to waiting calls by the number at the end of their subject. Take hands out a
 * number and a subject under the shared base, Deliver reads the number back and pushes the message
 * into that call's channel, and Drop removes the entry when its Inbox dies. CallInbox goes through
 * the mux where the connection offers one and otherwise subscribes for itself. One mutex guards
 * the call table and the refused flag.
 */
#include "client/api/busrpc/replies.h"

#include <cstdlib>

#include "client/api/busrpc/stream.h"

namespace vesk::busrpc {

using utils::Error;
using utils::Result;

Result<std::shared_ptr<ReplyMux>> ReplyMux::Open(RPCConn& nc, const std::string& prefix) {
  std::shared_ptr<ReplyMux> mux(new ReplyMux(prefix + NewInboxToken() + "."));
  const std::string subject = mux->base_ + "*";
  // The mux owns the watch and the subscription, so a shared_ptr in their callbacks would form a
  // cycle and the destructor would never run.
  std::weak_ptr<ReplyMux> weak = mux;
  // Registered before the subscription: its refusal names the subject.
  mux->watch_ = nc.WatchRefusal("", subject, [weak](const Error& err) {
    if (auto m = weak.lock()) m->Refused(err);
  });
  auto sub = nc.Subscribe(subject, [weak](Msg m) {
    if (auto mux = weak.lock()) mux->Deliver(m);
  });
  if (!sub.ok()) return sub.error();
  mux->sub_ = std::move(sub.value());
  return mux;
}

ReplyMux::~ReplyMux() {
  watch_.reset();
  sub_.reset();
}

std::unique_ptr<ReplyMux::Inbox> ReplyMux::Take(std::shared_ptr<MsgChannel> ch, RefusedFunc refused) {
  std::lock_guard lk(mu_);
  const uint64_t id = ++last_;
  calls_.emplace(id, Call{std::move(ch), std::move(refused)});
  return std::make_unique<Inbox>(shared_from_this(), id, base_ + std::to_string(id));
}

bool ReplyMux::Usable() const {
  std::lock_guard lk(mu_);
  return !refused_;
}

void ReplyMux::Deliver(const Msg& m) {
  if (m.subject.size() <= base_.size()) return;
  // With base "p.T." the subject "p.T.7" gives 7. Text without leading digits gives 0, which no
  // call holds because ids start at 1.
  const uint64_t id = std::strtoull(m.subject.c_str() + base_.size(), nullptr, 10);
  std::lock_guard lk(mu_);
  auto it = calls_.find(id);
  if (it != calls_.end()) it->second.ch->TryPush(m);
}

void ReplyMux::Refused(const Error& err) {
  std::lock_guard lk(mu_);
  refused_ = true;
  for (auto& [id, call] : calls_) {
    // Runs with mu_ held, so the callback must not take or drop an Inbox of this mux.
    if (call.refused) call.refused(err);
  }
}

void ReplyMux::Drop(uint64_t id) {
  std::lock_guard lk(mu_);
  calls_.erase(id);
}

ReplyMux::Inbox::~Inbox() { mux_->Drop(id_); }

Result<std::unique_ptr<CallInbox>> CallInbox::Open(RPCConn& nc, const std::string& subject,
                                                   std::shared_ptr<MsgChannel> ch, RefusedFunc refused) {
  std::unique_ptr<CallInbox> in(new CallInbox);
  if (auto mux = nc.SharedReplies()) {
    // Copied, not moved, because the watch below needs the same callback; either path may call it.
    in->shared_ = mux->Take(ch, refused);
    in->subject_ = in->shared_->Subject();
    in->watch_ = nc.WatchRefusal(subject, in->subject_, std::move(refused));
    return in;
  }
  in->subject_ = ReplyInboxFactory(nc);
  // Registered before the subscription: its refusal names the inbox.
  in->watch_ = nc.WatchRefusal(subject, in->subject_, std::move(refused));
  auto sub = nc.ChanSubscribe(in->subject_, std::move(ch));
  if (!sub.ok()) return sub.error();
  in->own_ = std::move(sub.value());
  return in;
}

}  // namespace vesk::busrpc
