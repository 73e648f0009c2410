// vesk-test-ctl <config.yaml> activate <pipeline name> <graph.yaml>
// vesk-test-ctl <config.yaml> processes
// vesk-test-ctl <config.yaml> register
//
// The configuration is a client configuration of an accepted USER account.
// `activate` saves the graph as a new version of the pipeline and makes it
// ACTIVE; `processes` prints one line "<id> <status>" per process;
// `register` registers the account (anonymously, as vesk-client does) and
// prints the registration's status: run it, accept the account, run it
// again for the certificate.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "client/api/enum_text.h"
#include "client/api/uuid.h"
#include "client/client.h"
#include "client/control.h"
#include "client/errors.h"
#include "client/options.h"
#include "client/tls_options.h"
#include "config/config.h"

using namespace vesk;

namespace {

// Returns 1 so that a caller can write `return Fail(...)` and have it become the exit status. The
// text goes to standard error, which leaves standard output to the results.
int Fail(const std::string& what, const utils::Error& err) {
  std::cerr << "vesk-test-ctl: " << what << ": " << err.message() << "\n";
  return 1;
}

// "conf/a.yaml" gives "conf"; a name without a slash gives ".", the working directory.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

int Activate(client::Client& c, const std::string& name, const std::string& file) {
  std::ifstream in(file);
  if (!in) return Fail("open " + file, utils::Error::New("cannot read"));
  std::stringstream graph;
  graph << in.rdbuf();
  vesk::PipelineInfo info;
  info.set_name(name);
  auto saved = c.PipelineSave(info, graph.str());
  if (saved.err) {
    std::string msgs;
    // Validation messages go on indented lines of their own under the error, so a rejected graph
    // shows its reasons in one report.
    for (const auto& m : saved.validationMessages) msgs += "\n  " + m;
    return Fail("save " + name, utils::Error::New(saved.err.message() + msgs));
  }
  // Starts from the info the save returned, not from the one built above, which was given nothing
  // but a name.
  vesk::PipelineInfo active = saved.info;
  active.set_status(vesk::PipelineInfo::ACTIVE);
  auto set = c.PipelineSetStatus(active);
  if (set.err) return Fail("activate " + name, set.err);
  std::cout << "activated " << name << "\n";
  return 0;
}

int Processes(client::Client& c) {
  vesk::ProcessFilter filter;
  // The filter is left at its defaults. Lines are printed from the callback and the error is
  // checked afterwards, so some output may precede a failure.
  auto err = c.ProcessQuery(utils::Context::Background(), filter,
                            [](const google::protobuf::RepeatedPtrField<vesk::Process>& list) {
                              for (const auto& p : list) {
                                api::UUID id;
                                (void)id.Unmarshal(p.id());
                                std::cout << id.String() << " " << vesk::Process::Status_Name(p.status()) << "\n";
                              }
                            });
  if (err) return Fail("process query", err);
  return 0;
}

int Register(client::Client& c) {
  // A key left by an earlier run is accepted, and so is a signing request below: registering takes
  // two runs, and the second goes on with what the first one made.
  if (auto err = c.CreateKey(false); err && !err.Is(client::ErrAlreadyExists)) return Fail("key", err);
  if (auto err = c.CreateCSR("localhost", "vesk", "vesk-test-ctl", false); err && !err.Is(client::ErrAlreadyExists)) {
    return Fail("signing request", err);
  }
  auto reg = c.Register();
  if (!reg.ok()) return Fail("registration", reg.error());
  std::cout << "registration " << vesk::Registration::Status_Name(reg->registrationstatus()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vesk-test-ctl <config.yaml> activate <name> <graph.yaml> | processes | register\n";
    return 1;
  }
  const std::string file = argv[1], command = argv[2];
  client::ClientName = "vesk-test-ctl";
  client::ClientVersion = "3.5.0";
  logger::LoggerOptions lo;
  lo.App = "vesk-test-ctl";
  auto made = logger::GetLogger(lo);
  logger::Logger log(made.logger);

  config::Config cfg;
  cfg.SetConfigFile(file);
  if (auto err = cfg.ReadInConfig()) return Fail("read " + file, err);
  // Must come before the options are read, because it copies the TLS texts from their files into
  // cfg. The saver it returns is attached to the options below, so that new material is written
  // back to the place its entry belongs to.
  auto saver = client::LoadTLSOptionFiles(cfg, file, log);
  if (!saver.ok()) return Fail("TLS material", saver.error());
  auto opts = client::COptionsFromConfig(cfg, vesk::Account::USER, DirOf(file), log);
  if (!opts.ok()) return Fail("options", opts.error());
  opts->TLS.TLSSaver = saver.value();
  const bool registering = command == "register";
  // Clears the copy in memory directly, not through SetCertificate, so the saver is not called and
  // the stored certificate stays.
  if (registering) opts->TLS.Certificate.clear();
  auto c = client::NewClient(made.output, std::move(opts.value()), log);
  if (!c.ok()) return Fail("client", c.error());
  if (auto err = (*c)->Connect()) return Fail("connect", err);
  // Starts as a failure, which the unknown-command branch relies on. argc also counts the program
  // and the configuration file: `activate` with its two arguments makes 5, the other commands 3.
  int status = 1;
  if (command == "activate" && argc == 5) {
    status = Activate(**c, argv[3], argv[4]);
  } else if (registering && argc == 3) {
    status = Register(**c);
  } else if (command == "processes" && argc == 3) {
    status = Processes(**c);
  } else {
    std::cerr << "vesk-test-ctl: unknown command or wrong arguments\n";
  }
  (*c)->Close();
  return status;
}
