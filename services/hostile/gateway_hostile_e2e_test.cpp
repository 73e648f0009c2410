// Hostile HTTP callers of the built vesk-http beside the built veskd: slow
// callers that send their header a line at a time, from one address and
// from many, and large bodies posted without a key. The gateway must turn
// them away with a clear answer while another caller's UI page and emission
// are answered, and its memory must stay bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "services/testing/serve.h"
#include "services/testing/storages.h"
#include "storage/account_storage.h"
#include "services/testing/vesk_http.h"
#include "services/testing/wait.h"

namespace vesk::services::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback connection to the gateway from `source` (any 127.x address);
// -1 when it fails.
int Dial(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &s.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int StatusOf(const std::string& reply) {
  int status = 0;
  return std::sscanf(reply.c_str(), "HTTP/1.1 %d", &status) == 1 ? status : 0;
}

std::string BodyOf(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

struct Answer {
  int status = 0;
  std::string reply;
  double ms = -1;  // from the connection to the gateway's close
};

// One request sent whole ("Connection: close"), its answer read until the
// gateway closes or the limit passes.
Answer Ask(int port, const std::string& request, std::chrono::milliseconds limit,
           const std::string& source = "127.0.0.1") {
  Answer a;
  const auto start = Clock::now();
  int fd = Dial(port, source);
  if (fd < 0) return a;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return a;
  }
  const auto deadline = start + limit;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    a.reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  a.status = StatusOf(a.reply);
  return a;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Callers that each open a connection, send a request line and then one
// header line every `every`, never ending the header; when the gateway
// ends a connection they note its answer and connect again.
class SlowCallers {
 public:
  SlowCallers(int port, std::vector<std::string> sources, int per_source, std::chrono::milliseconds every)
      : port_(port), every_(every) {
    for (const auto& s : sources) {
      for (int i = 0; i < per_source; ++i) slots_.push_back(Slot{-1, s, {}});
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowCallers() {
    stop_ = true;
    thread_.join();
    for (auto& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  std::atomic<int> refused{0}, cut{0}, silent{0}, connects{0};

 private:
  struct Slot {
    int fd;
    std::string source, got;
  };
  void Ended(Slot& s) {
    const int status = StatusOf(s.got);
    (status == 503 ? refused : status == 408 ? cut : silent)++;
    ::close(s.fd);
    s.fd = -1;
    s.got.clear();
  }
  void Run() {
    while (!stop_) {
      for (auto& s : slots_) {
        if (s.fd < 0) {
          s.fd = Dial(port_, s.source);
          if (s.fd < 0) continue;
          ++connects;
          (void)::send(s.fd, "GET /ui/ HTTP/1.1\r\nHost: x\r\n", 28, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (::send(s.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
          Ended(s);
        }
      }
      const auto until = Clock::now() + every_;
      while (!stop_ && Clock::now() < until) {
        std::vector<pollfd> fds;
        std::vector<Slot*> of;
        for (auto& s : slots_) {
          if (s.fd < 0) continue;
          fds.push_back({s.fd, POLLIN, 0});
          of.push_back(&s);
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          char buf[4096];
          ssize_t n = ::recv(of[i]->fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            of[i]->got.append(buf, static_cast<size_t>(n));
          } else if (n == 0 || errno != EAGAIN) {
            Ended(*of[i]);
          }
        }
      }
    }
  }

  int port_;
  std::chrono::milliseconds every_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class GatewayHostileTest : public ServeFixture {
 protected:
  GatewayHostileTest() : ServeFixture("/tmp/vesk-hostile-gw.") {}

  static constexpr const char* kKey = "keyOfAcc0123456789";
  static constexpr int kMaxConnections = 24, kPerAddress = 8;

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    acc = NewLineAccount();
    ASSERT_TRUE(acc);
    vesk::Account stored = storages_->accounts->Get(ctx, acc->ID()).value();
    stored.set_apikey(kKey);
    auto updated = storages_->accounts->Update(ctx, stored);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
    Serve();
    // Connected once served: its key and certificate files are written.
    gw = NewAccount("gw", vesk::Account::GATEWAY);
    ASSERT_TRUE(gw);
    const std::string ui = dir_ + "/ui";
    std::filesystem::create_directories(ui);
    std::ofstream(ui + "/index.html") << "<!doctype html><title>vesk ui</title>";
    http = std::make_unique<VeskHTTP>(VESK_HTTP_BINARY, dir_ + "/gw", *gw, dir_, dir_ + "/certs/ServerCA.crt",
                                      At().port);
    http->AddConfig("actors:\n  E:\n    id: " + acc->ActorID("E").String() + "\n    kind: emitter\n");
    ASSERT_TRUE(http->Serve({"--http.uipath", ui, "--http.max-connections", std::to_string(kMaxConnections),
                             "--http.max-connections-per-address", std::to_string(kPerAddress),
                             "--http.header-timeout", "2s"}));
  }

  std::string UIPage() const { return "GET /ui/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }
  std::string Emission() const {
    const std::string body = R"({"envelope":{"events":[{"type":"vesk.test","encoding":"text","items":["hi"]}]}})";
    return "POST /E/output HTTP/1.1\r\nHost: x\r\nConnection: close\r\nVesk-API-Key: " + std::string(kKey) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // The median times of the UI page and an emission, each answered as it
  // should be within the (generous) limit.
  std::pair<double, double> Times(const std::string& when, std::chrono::milliseconds limit, int rounds = 5) {
    std::vector<double> page, emit;
    for (int i = 0; i < rounds; ++i) {
      Answer a = Ask(http->port(), UIPage(), limit);
      EXPECT_EQ(a.status, 200) << when << ": " << a.reply;
      EXPECT_EQ(BodyOf(a.reply), "<!doctype html><title>vesk ui</title>") << when;
      page.push_back(a.ms);
    }
    for (int i = 0; i < (rounds + 1) / 2; ++i) {
      Answer a = Ask(http->port(), Emission(), limit);
      EXPECT_EQ(a.status, 200) << when << ": " << a.reply;
      EXPECT_EQ(BodyOf(a.reply), "OK") << when;
      emit.push_back(a.ms);
    }
    std::printf("[ figures  ] %s: GET /ui/ %.1f ms, emit %.1f ms (medians)\n", when.c_str(), Median(page),
                Median(emit));
    return {Median(page), Median(emit)};
  }

  utils::Context ctx = utils::Context::Background();
  std::unique_ptr<TestAccount> acc, gw;
  std::unique_ptr<VeskHTTP> http;
};

TEST_F(GatewayHostileTest, SlowCallersDoNotStarveTheOthers) {
  Times("before", 20s);
  {
    SCOPED_TRACE("many slow callers from one address");
    SlowCallers attack(http->port(), {"127.0.0.2"}, kMaxConnections + 16, 200ms);
    // The address holds its share and is refused past it.
    ASSERT_TRUE(Eventually([&] { return attack.refused > 0 && http->ConnectionThreads() >= kPerAddress; }, 20s))
        << "refused " << attack.refused << ", connection threads " << http->ConnectionThreads();
    Times("slow callers from one address", 20s);
    // Each held one is cut at the header's time however often it sends.
    EXPECT_TRUE(Eventually([&] { return attack.cut >= kPerAddress; }, 30s)) << "cut " << attack.cut;
  }
  ASSERT_TRUE(Eventually([&] { return http->ConnectionThreads() == 0; }, 20s));
  {
    SCOPED_TRACE("slow callers from many addresses, each within its share");
    std::vector<std::string> sources;
    for (int i = 3; i < 3 + kMaxConnections / kPerAddress + 1; ++i) sources.push_back("127.0.0." + std::to_string(i));
    SlowCallers attack(http->port(), sources, kPerAddress, 200ms);
    ASSERT_TRUE(Eventually([&] { return http->ConnectionThreads() == kMaxConnections; }, 20s))
        << "connection threads " << http->ConnectionThreads();
    // They hold every connection, but only for the header's time: the
    // other caller waits at most about that long to be taken.
    Times("slow callers holding every connection", 30s, 1);
    EXPECT_GT(attack.cut, 0);
  }
}

// Eight callers post 60 MB without a key (and others what the header alone
// refuses): each is refused before its body is read, its connection ends,
// and the gateway's memory stays where it was.
TEST_F(GatewayHostileTest, BodiesOfRefusedCallsAreNotRead) {
  constexpr size_t kBody = 60u << 20;
  struct Case {
    std::string name, path, headers;
    int status;
    std::string body;
  } cases[] = {
      {"no key", "/E/output", "", 404, "Error: no API key found in the request"},
      {"a key of nobody", "/E/output", "Vesk-API-Key: keyOfNobody0123456\r\n", 404, "Error: invalid APIKey"},
      {"no such route", "/E/nothing", "", 404, "404 page not found\n"},
      {"a length past the limit", "/E/output", "", 413, "request body too large\n"},
  };
  const long before = http->KiB("VmRSS");
  ASSERT_GT(before, 0);
  ASSERT_TRUE(http->ResetPeak());
  int source = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from an address of its own: the previous case's closes
    // may still hold its address's share for a moment.
    const std::string from = "127.0.1." + std::to_string(++source);
    const size_t length = c.status == 413 ? (100u << 20) : kBody;
    const std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                             c.headers + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    struct Outcome {
      std::string reply;
      size_t sent = 0;
      bool closed = false;
    };
    std::vector<std::future<Outcome>> posts;
    for (int i = 0; i < 8; ++i) {
      posts.push_back(std::async(std::launch::async, [&, length] {
        Outcome o;
        int fd = Dial(http->port(), from);
        if (fd < 0) return o;
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string chunk(64 << 10, '{');
        bool sending = true;
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
          pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
          if (::poll(&p, 1, 1000) < 0) break;
          if (p.revents & POLLIN) {
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
              o.reply.append(buf, static_cast<size_t>(n));
              continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
              o.closed = true;
              break;
            }
          }
          if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), length - o.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) o.sent += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || o.sent == length) sending = false;
          }
        }
        ::close(fd);
        return o;
      }));
    }
    for (auto& f : posts) {
      Outcome o = f.get();
      EXPECT_EQ(StatusOf(o.reply), c.status) << o.reply;
      EXPECT_EQ(BodyOf(o.reply), c.body) << o.reply;
      EXPECT_NE(o.reply.find("Connection: close\r\n"), std::string::npos) << o.reply;
      EXPECT_TRUE(o.closed);
      // What the socket buffers and the short drain before the close take,
      // far from the whole body.
      EXPECT_LT(o.sent, length / 2) << "the gateway read the body";
    }
  }
  const long after = http->KiB("VmRSS"), peak = http->KiB("VmHWM");
  std::printf("[ figures  ] gateway RSS before %ld KiB, after %ld KiB, peak meanwhile %ld KiB\n", before, after, peak);
  EXPECT_LT(peak - before, 64 << 10) << "KiB over the start";
  // The gateway still takes an ordinary emission.
  Answer ok = Ask(http->port(), Emission(), 20s);
  EXPECT_EQ(ok.status, 200) << ok.reply;
}

}  // namespace
}  // namespace vesk::services::testing
