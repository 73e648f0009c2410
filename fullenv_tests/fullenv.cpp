// The set-up of an environment and the managed programs' lifecycle.
#include "fullenv_tests/fullenv.h"

#include "client/client.h"

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

std::map<std::string, std::string> DefaultBinaryPaths;

FullEnv::FullEnv(std::string name, Options opts)
    : basename(std::move(name)), options(std::move(opts)), log(options.Logger) {}

FullEnv::~FullEnv() { Close(); }

Result<Options> ParseOptions(std::string_view) { return Error::New("not implemented"); }
Result<Options> OptionsFromFile(const std::string&) { return Error::New("not implemented"); }
RawValue applyVars(RawValue value, const std::map<std::string, std::string>&) { return value; }

Error FullEnv::Init() { return Error::New("not implemented"); }
Error FullEnv::CreateEnv() { return Error::New("not implemented"); }
Error FullEnv::setupCtl(const std::string&) { return Error::New("not implemented"); }
Error FullEnv::SetupFiles() { return Error::New("not implemented"); }
Error FullEnv::SetupCtl() { return Error::New("not implemented"); }
Error FullEnv::setPassword(const std::string&, const std::string&) { return Error::New("not implemented"); }
Result<std::shared_ptr<client::Client>> FullEnv::directCtl() const { return Error::New("not implemented"); }
Error FullEnv::setupClients() { return {}; }
Error FullEnv::setupPipelines() { return Error::New("not implemented"); }
Error FullEnv::Startup() { return {}; }
Error FullEnv::Shutdown() { return {}; }
void FullEnv::Close() { closed_ = true; }
Result<std::string> FullEnv::ClientConfig(const std::string& name) const {
  return Error::New("no such client: " + name);
}
Result<std::string> FullEnv::marshalSettings(const RawValue&) const { return Error::New("not implemented"); }

}  // namespace vesk::fullenv
