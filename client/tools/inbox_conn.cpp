#include "client/tools/inbox_conn.h"

#include <openssl/rand.h>

#include <cstring>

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
  auto sub = nc.SubscribeSync(inbox);
  if (!sub.ok()) return sub.error();
  // The subscription object unsubscribes when it goes out of scope.
  std::unique_ptr<busrpc::Subscription> s = std::move(sub.value());
  if (auto err = s->SetPendingLimits(8, -1)) return err;
  if (auto err = s->AutoUnsubscribe(1)) return err;
  if (auto err = nc.PublishRequest(subject, inbox, data)) return err;
  auto m = s->NextMsg(timeout);
  if (!m.ok()) {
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
