#include "client/tools/inbox_conn.h"

#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "client/api/busrpc/stream.h"

namespace vesk::tools {

using busrpc::Msg;
using utils::Error;
using utils::Result;

std::string CustomInboxPrefixConn::NewInbox() const { return InboxPrefix + busrpc::NewInboxToken(); }

Result<Msg> CustomInboxPrefixConn::Request(const std::string& subject, std::string_view data,
                                           busrpc::Duration timeout) {
  return RequestWithInbox(*Conn, subject, NewInbox(), data, timeout);
}

Result<Msg> RequestWithInbox(busrpc::RPCConn& nc, const std::string& subject, const std::string& inbox,
                             std::string_view data, busrpc::Duration timeout) {
  // A refusal of the request (or of its inbox) ends the wait: the inbox is
  // unsubscribed, and the refusal is the failure. Registered before the
  // inbox is subscribed, whose refusal may come back at once.
  struct Waiter {
    std::mutex mu;
    busrpc::Subscription* sub = nullptr;
    busrpc::RefusalSlot refused;
  };
  auto w = std::make_shared<Waiter>();
  // Unsubscribes when it goes out of scope, after the watch, which uses it.
  std::unique_ptr<busrpc::Subscription> s;
  auto watch = nc.WatchRefusal(subject, inbox, [w](const Error& err) {
    w->refused.Set(err);
    std::lock_guard lk(w->mu);
    if (w->sub) (void)w->sub->Unsubscribe();
  });
  auto sub = nc.SubscribeSync(inbox);
  if (!sub.ok()) return sub.error();
  s = std::move(sub.value());
  {
    std::lock_guard lk(w->mu);
    w->sub = s.get();
  }
  if (auto err = s->SetPendingLimits(8, -1)) return err;
  if (auto err = s->AutoUnsubscribe(1)) return err;
  if (auto err = nc.PublishRequest(subject, inbox, data)) return err;
  auto m = w->refused.Get() ? Result<Msg>(w->refused.Get()) : s->NextMsg(timeout);
  watch.reset();
  if (!m.ok()) {
    if (Error err = w->refused.Get()) return err;
    auto* plain = dynamic_cast<busrpc::NatsConn*>(&nc);
    if (plain && plain->IsClosed()) return busrpc::ErrConnectionClosed;
    return m.error();
  }
  // As a plain request does: nobody serves the subject.
  if (m->IsNoResponders()) return busrpc::ErrNoResponders;
  return m;
}

std::string ReplyInbox(busrpc::RPCConn& nc) {
  if (auto* c = dynamic_cast<CustomInboxPrefixConn*>(&nc)) return c->NewInbox();
  return busrpc::NewInbox();
}

void InstallReplyInboxFactory() { busrpc::SetReplyInboxFactory(ReplyInbox); }

namespace {
// Installed at program start, before any call can be made.
const bool kFactoryInstalled = (InstallReplyInboxFactory(), true);
}  // namespace

std::string randStringBytesMaskImprSrcUnsafe(int n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  uint64_t bits = 0;
  int left = 0;  // 6-bit values left in `bits`
  for (int i = n - 1; i >= 0;) {
    if (left == 0) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1) {
        throw utils::Exception("random source failed");
      }
      left = 10;
    }
    unsigned v = static_cast<unsigned>(bits & 0x3f);
    bits >>= 6;
    --left;
    if (v < 52) out[static_cast<size_t>(i--)] = kLetters[v];
  }
  return out;
}

}  // namespace vesk::tools
