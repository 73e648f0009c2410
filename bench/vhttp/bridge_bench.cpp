// The web-socket bridge of `vesk-http serve` against the daemon running in
// this process: messages per second through the bridge, both ways, beside
// a direct TLS NATS client of the same account in the same run.
//   NATS -> browser: an unrestricted connection publishes to the account's
//   inbox; the bridge's web-socket (or the direct client) reads them.
//   browser -> NATS: the web-socket (or the direct client) publishes to the
//   account's out inbox; an unrestricted subscriber counts them.
// Messages go in windows, so that no side is a slow consumer.
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench/common/bench_common.h"
#include "client/api/busrpc/conn.h"
#include "services/testing/account.h"
#include "services/testing/fragments.h"
#include "storage/account_storage.h"
#include "services/testing/daemon.h"
#include "services/testing/http.h"
#include "services/testing/storages.h"
#include "testutils/program/program.h"
#include "utils/context.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::utils::Exception;
namespace st = vesk::services::testing;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

constexpr size_t kMessages = 200000;
constexpr size_t kWindow = 2000;
constexpr size_t kPayload = 128;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Counts arrivals; the sender waits until its window has arrived.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  size_t n = 0;
  void Add(size_t k = 1) {
    std::lock_guard lk(mu);
    n += k;
    cv.notify_all();
  }
  bool WaitFor(size_t want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return n >= want; });
  }
};

// Sends the messages in windows through send(count) and gives messages per
// second once all have arrived.
double Windowed(Counter& got, const std::function<void(size_t)>& send) {
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < kMessages; sent += kWindow) {
    send(kWindow);
    if (!got.WaitFor(sent + kWindow)) throw Exception(vesk::utils::Error::New("messages did not arrive"));
  }
  return static_cast<double>(kMessages) / Seconds(t0);
}

// The NATS protocol a browser would speak, over the bridge's web-socket.
class WSClient {
 public:
  WSClient(int port, const std::string& key, const std::string& name) : ws_(ioc_) {
    tcp::resolver r(ioc_);
    net::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/__raw__");
    ws_.text(true);
    ReadUntil("INFO ");
    Send("CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"" + name + "\",\"auth_token\":\"" + key +
         "\"}\r\nPING\r\n");
    ReadUntil("PONG\r\n");
  }
  void Send(const std::string& s) { ws_.write(net::buffer(s)); }
  // Reads until the text shows up; what came before is dropped.
  void ReadUntil(const std::string& text) {
    while (in_.find(text) == std::string::npos) ReadSome();
    in_.erase(0, in_.find(text) + text.size());
  }
  // Counts MSG frames of the stream as they come, until closed.
  void CountMessages(Counter& got) {
    try {
      for (;;) {
        ReadSome();
        size_t n = 0;
        for (;;) {
          if (skip_ > 0) {
            size_t k = std::min(skip_, in_.size());
            in_.erase(0, k);
            skip_ -= k;
            if (skip_ > 0) break;
          }
          size_t end = in_.find("\r\n");
          if (end == std::string::npos) break;
          std::string line = in_.substr(0, end);
          in_.erase(0, end + 2);
          if (line.rfind("MSG ", 0) == 0) {
            skip_ = std::stoul(line.substr(line.rfind(' ') + 1)) + 2;
            ++n;
          } else if (line == "PING") {
            Send("PONG\r\n");
          }
        }
        if (n > 0) got.Add(n);
      }
    } catch (const std::exception&) {
    }
  }
  void Close() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  void ReadSome() {
    beast::flat_buffer buf;
    ws_.read(buf);
    in_ += beast::buffers_to_string(buf.data());
  }
  net::io_context ioc_;
  beast::websocket::stream<tcp::socket> ws_;
  std::string in_;
  size_t skip_ = 0;
};

}  // namespace

int main() {
  const char* dsn = vesk::bench::TestDSN("vesk-http bridge");
  if (dsn == nullptr) return 0;
  try {
    auto dbm = vesk::bench::OpenMigrated(dsn, 4);
    auto s = st::Storages::Open(dsn, false, vesk::logger::BaseLogger(), 4).value();
    auto daemon = st::InProcessDaemon::Start(dsn).value();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vesk-http-bench-" + st::NewID().String().substr(0, 8));
    std::filesystem::create_directories(dir);
    if (auto err = daemon->WriteClientCA(dir.string())) throw Exception(err);
    std::ofstream(dir / "ServerCA.crt") << daemon->ServerCAPEM();
    const st::Endpoint at{daemon->NATSPort(), daemon->ServerCAPEM()};
    const std::string tag = st::NewID().String().substr(0, 8);
    auto gw = st::TestAccount::Create(*s, st::Authorities{dir.string()}, dir.string(), "gw-" + tag,
                                      vesk::Account::GATEWAY)
                  .value();
    if (auto err = gw->Connect(at)) throw Exception(err);
    auto acc = st::TestAccount::Create(*s, st::Authorities{dir.string()}, dir.string(), "acc-" + tag,
                                       vesk::Account::ACTOR, {{"E", vesk::Actor::EMITTER}})
                   .value();
    if (auto err = acc->Connect(at)) throw Exception(err);
    const std::string key = "benchkey" + tag;
    vesk::Account a = acc->account();
    a.set_apikey(key);
    if (auto r = s->accounts->Update(vesk::utils::Context::Background(), a); !r.ok()) throw Exception(r.error());

    const std::string gid = gw->ID().String();
    const std::string cfg = (dir / "vesk-http.yaml").string();
    std::ofstream(cfg) << "account-id: " << gid << "\naccount-name: gw-" << tag << "\nnats-url: nats://localhost:"
                       << daemon->NATSPort() << "\ntls:\n  private-key: " << (dir / (gid + ".key")).string()
                       << "\n  certificate: " << (dir / (gid + ".crt")).string()
                       << "\n  rootca: " << (dir / "ServerCA.crt").string() << "\n";
    const int port = st::FreePort();
    vesk::testutils::StartedProgram serve;
    if (!serve.Start({.binary = VESK_HTTP_BINARY,
                      .args = {"--config", cfg, "serve", "--http.websocket", "--http.host", "127.0.0.1",
                               "--http.port", std::to_string(port)},
                      .drop_prefixes = {"VESK_HTTP_"},
                      .dir = dir.string()}) ||
        !serve.WaitForErr("Listening on")) {
      throw Exception(vesk::utils::Error::New("vesk-http serve did not start: " + serve.Err()));
    }

    const std::string id = acc->ID().String();
    const std::string in = "_INBOX." + id + ".in.bench";
    const std::string out = "_INBOX." + id + ".out.bench";
    const std::string payload(kPayload, 'x');
    auto daemonConn = daemon->Connect().value();
    auto publishIn = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) (void)daemonConn->Publish(in, payload);
      (void)daemonConn->Flush();
    };

    // NATS -> browser, direct.
    Counter direct_in;
    auto sub = acc->bus.nc->Subscribe(in, [&](vesk::busrpc::Msg) { direct_in.Add(); }).value();
    (void)acc->bus.nc->Flush();
    const double direct_to = Windowed(direct_in, publishIn);
    (void)sub->Unsubscribe();
    (void)acc->bus.nc->Flush();

    // NATS -> browser, through the bridge.
    WSClient ws(port, key, "acc-" + tag + "@3.0(bench@1.0)");
    ws.Send("SUB " + in + " 1\r\nPING\r\n");
    ws.ReadUntil("PONG\r\n");
    Counter bridge_in;
    std::thread reader([&] { ws.CountMessages(bridge_in); });
    const double bridge_to = Windowed(bridge_in, publishIn);

    // browser -> NATS: both publish; an unrestricted subscriber counts.
    Counter direct_out, bridge_out;
    Counter* target = &direct_out;
    auto counter = daemonConn->Subscribe(out, [&](vesk::busrpc::Msg) { target->Add(); }).value();
    (void)daemonConn->Flush();
    const double direct_from = Windowed(direct_out, [&](size_t n) {
      for (size_t i = 0; i < n; ++i) (void)acc->bus.nc->Publish(out, payload);
      (void)acc->bus.nc->Flush();
    });
    target = &bridge_out;
    const std::string pub = "PUB " + out + " " + std::to_string(kPayload) + "\r\n" + payload + "\r\n";
    const double bridge_from = Windowed(bridge_out, [&](size_t n) {
      // A browser client batches what it has to send into few messages.
      std::string batch;
      for (size_t i = 0; i < n; ++i) {
        batch += pub;
        if (batch.size() >= 32 * 1024) {
          ws.Send(batch);
          batch.clear();
        }
      }
      if (!batch.empty()) ws.Send(batch);
    });
    (void)counter->Unsubscribe();
    ws.Close();
    reader.join();
    serve.Signal(SIGINT);
    serve.Wait();
    std::filesystem::remove_all(dir);

    std::printf("%zu messages of %zu bytes, windows of %zu\n", kMessages, kPayload, kWindow);
    std::printf("NATS -> browser: bridge %.0f msg/s, direct TLS client %.0f msg/s, ratio %.2f\n", bridge_to,
                direct_to, bridge_to / direct_to);
    std::printf("browser -> NATS: bridge %.0f msg/s, direct TLS client %.0f msg/s, ratio %.2f\n", bridge_from,
                direct_from, bridge_from / direct_from);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-http bridge bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
