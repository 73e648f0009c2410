// `veskctl ps export` of 25000 DONE processes against the daemon running in
// this process: MB/s of JSON and of YAML written by the program (the list
// query, batches, queue and writer included), beside the same
// Process.ExportStream batches read through the control stub in the same
// run (what the daemon can give, without the program).
// Needs VESK_TEST_DSN (run under scripts/with-postgres).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/common/bench_common.h"
#include "client/api/busrpc/conn.h"
#include "client/api/control/services/client.h"
#include "services/testing/account.h"
#include "services/testing/daemon.h"
#include "services/testing/fragments.h"
#include "services/testing/processes.h"
#include "services/testing/storages.h"
#include "testutils/program/program.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::utils::Exception;
namespace st = vesk::services::testing;

constexpr size_t kProcesses = 25000;
// The stub asks for 25000 ids in requests of 10000, 10000 and 5000.
constexpr size_t kBatch = 10000;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  const char* dsn = vesk::bench::TestDSN("veskctl export");
  // Without a DSN there is nothing to measure, and the run ends with status 0, so it does not
  // count as a failure.
  if (dsn == nullptr) return 0;
  try {
    auto dbm = vesk::bench::OpenMigrated(dsn, 4);
    auto s = st::Storages::Open(dsn, false, vesk::logger::BaseLogger(), 4).value();
    st::InProcessDaemon::Settings settings;
    settings.control = true;
    auto daemon = st::InProcessDaemon::Start(dsn, settings).value();

    // The random suffix keeps runs on the same machine apart. The directory holds the CA, the keys
    // and the config, and is also the program's home and working directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vesk-veskctl-bench-" + st::NewID().String().substr(0, 8));
    std::filesystem::create_directories(dir);
    // This comes before the accounts are created, since they are given the same directory as the
    // place of their authorities.
    if (auto err = daemon->WriteClientCA(dir.string())) throw Exception(err);
    // Goes into the account names, so that a second run on the same database does not ask for
    // names already in it.
    const std::string tag = st::NewID().String().substr(0, 8);
    auto actors = st::TestAccount::Create(*s, st::Authorities{dir.string()}, dir.string(), "bench-" + tag,
                                          vesk::Account::ACTOR, {{"E", vesk::Actor::EMITTER}})
                      .value();
    // The account the program runs as; the processes themselves belong to the emitter of the other
    // account.
    auto ctl = st::TestAccount::Create(*s, st::Authorities{dir.string()}, dir.string(), "ctl-" + tag,
                                       vesk::Account::USER)
                   .value();
    const st::Endpoint at{daemon->NATSPort(), daemon->ServerCAPEM()};
    if (auto err = ctl->Connect(at)) throw Exception(err);
    const std::string id = ctl->ID().String();
    const std::string cfg = (dir / "veskctl.yaml").string();
    std::ofstream(dir / "ServerCA.crt") << daemon->ServerCAPEM();
    // The key and certificate paths are built from the account's id, in the directory that was
    // passed to Create above.
    std::ofstream(cfg) << "account-id: " << id << "\naccount-name: ctl-" << tag << "\nnats-url: nats://localhost:"
                       << daemon->NATSPort() << "\ntls:\n  private-key: " << (dir / (id + ".key")).string()
                       << "\n  certificate: " << (dir / (id + ".crt")).string()
                       << "\n  rootca: " << (dir / "ServerCA.crt").string() << "\n";

    // Only this run's processes: those created from now on.
    const std::string since = std::to_string(vesk::utils::Time::Now().Unix() - 1);
    // The ids serve the stub's requests only. The program finds the same processes by their
    // creation time, so they must be stored after since was read.
    auto ids = st::StoreProcesses(*s, {.emitter = actors->ActorID("E"), .count = kProcesses,
                                       .status = vesk::Process::DONE})
                   .value();

    // The reference: the daemon's batches through the stub.
    vesk::control::Client stub(daemon->Connect().value());
    auto viaStub = [&]() -> size_t {
      size_t bytes = 0;
      // With 25000 ids sent takes the values 0, 10000 and 20000; the min cuts the last request at
      // 25000, so it carries 5000 ids.
      for (size_t sent = 0; sent < ids.size(); sent += kBatch) {
        vesk::control::ProcessExportRequest req;
        for (size_t i = sent; i < std::min(ids.size(), sent + kBatch); ++i) req.add_processids(ids[i].ToBytes());
        // The chunks are counted and dropped, so the reference includes no formatting or writing.
        // An error stops the run, as a partial stream would give a wrong rate.
        auto err = stub.Process->ExportStream(vesk::utils::Context::Background(), req,
                                              [&](const vesk::utils::Context&, const vesk::control::OctetStreamList& l) {
                                                for (const auto& c : l.chunks()) bytes += c.data().size();
                                              });
        if (err) throw Exception(err);
      }
      return bytes;
    };
    // Runs the program once to its end and gives the size of what it wrote. The time taken around
    // it thus includes process start and connecting.
    auto viaProgram = [&](const std::vector<std::string>& extra) -> size_t {
      std::vector<std::string> args = {"--config", cfg, "ps", "export", "--quiet", "--created-at-from", since};
      args.insert(args.end(), extra.begin(), extra.end());
      // With HOME in the scratch directory and the VESKCTL_ prefix dropped, the settings come from
      // the config file and the arguments, not from the environment of whoever runs the bench.
      auto r = vesk::testutils::RunProgram({.binary = VESKCTL_BINARY,
                                            .args = args,
                                            .env = {{"HOME", dir.string()}},
                                            .drop_prefixes = {"VESKCTL_"},
                                            .dir = dir.string(),
                                            .limit = std::chrono::minutes(20)});
      // A failed export may have written part of its output, so it must not be turned into a rate.
      if (r.status != 0) throw Exception("veskctl ps export failed (" + std::to_string(r.status) + "): " + r.err);
      return r.out.size();
    };

    // The three runs go one after another, with the clock restarted before each, so they do not
    // compete for the daemon.
    auto t0 = Clock::now();
    const size_t stubBytes = viaStub();
    const double stubS = Seconds(t0);
    t0 = Clock::now();
    const size_t jsonBytes = viaProgram({});
    const double jsonS = Seconds(t0);
    t0 = Clock::now();
    const size_t yamlBytes = viaProgram({"--yaml"});
    const double yamlS = Seconds(t0);

    // Each rate divides the bytes of its own output by its own time. 50 MB in 2 s is 25 MB/s; if
    // the program writes 60 MB in 4 s, that is 15 MB/s and a ratio of 0.60. JSON and YAML differ
    // in size for the same processes, so compare their seconds to see which export is quicker.
    const double stubMBs = static_cast<double>(stubBytes) / 1e6 / stubS;
    const double jsonMBs = static_cast<double>(jsonBytes) / 1e6 / jsonS;
    const double yamlMBs = static_cast<double>(yamlBytes) / 1e6 / yamlS;
    std::printf("%zu processes: %.1f MB of JSON, %.1f MB of YAML\n", kProcesses, jsonBytes / 1e6, yamlBytes / 1e6);
    std::printf("reference, ExportStream through the control stub: %.2f MB/s (%.1f s)\n", stubMBs, stubS);
    std::printf("veskctl ps export, JSON: %.2f MB/s (%.1f s), ratio to the stub %.2f\n", jsonMBs, jsonS,
                jsonMBs / stubMBs);
    std::printf("veskctl ps export --yaml: %.2f MB/s of YAML (%.1f s), ratio to the stub %.2f\n", yamlMBs, yamlS,
                yamlMBs / stubMBs);
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veskctl export bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
