// Envelope files of emit and request: one envelope in its JSON form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "client/api/json_forms.h"
#include "client/api/uuid.h"
#include "client/api/vesk.pb.h"
#include "client/cmd/cmd.h"
#include "client/envelope/json.h"
#include "client/envelope/message.h"
#include "client/utils/decode_json.h"

namespace vesk::client::cmd {

namespace {

using vesk::utils::Error;

// A random version-4 UUID; without a working random source nothing can go on.
api::UUID mustUUIDV4() {
  auto id = api::UUIDV4();
  if (!id.ok()) {
    std::cerr << "vesk-client: " << id.error().message() << "\n";
    std::exit(1);
  }
  return id.value();
}

// The ID of a bytes field; the nil UUID (or none) gives a random one.
vesk::utils::Result<api::UUID> IDOrRandom(const std::string& bytes) {
  api::UUID id;
  if (Error err = id.Unmarshal(bytes)) return err;
  if (id.IsZero()) return mustUUIDV4();
  return id;
}

Error SysError(const std::string& op, const std::string& path, int errnum) {
  return Error::New(op + " " + path + ": " + std::strerror(errnum));
}

}  // namespace

vesk::utils::Result<envelope::EnvelopePtr> loadEnvelope(const std::string& path) {
  vesk::Envelope record;
  Error err;
  if (path == "-") {
    err = client::utils::DecodeJSON(std::cin, &record);
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return SysError("open", path, errno);
    err = client::utils::DecodeJSON(in, &record);
  }
  if (err) return err;

  auto envID = IDOrRandom(record.id());
  if (!envID.ok()) return envID.error();
  auto env = std::make_shared<envelope::Builder>(envID.value());
  for (const auto& ev : record.events()) {
    // A nil event ID cannot be sent (its checksum would not match), so it
    // counts as none.
    auto id = IDOrRandom(ev.id());
    if (!id.ok()) return id.error();
    auto w = envelope::NewMessageWriterWithID(ev.type(), id.value());
    if (ev.items_size() == 1) {
      // Write cuts a large item into chunks.
      if (auto n = w->Write(ev.items(0)); !n.ok()) return n.error();
    } else {
      for (const auto& item : ev.items()) {
        if (Error e = w->WriteChunk(item)) return e;
      }
    }
    if (Error e = w->Close()) return e;
    if (Error e = env->Add(w)) return e;
  }
  if (Error e = env->Close()) return e;
  return envelope::EnvelopePtr(env);
}

Error saveEnvelope(const vesk::utils::Context& ctx, const envelope::EnvelopePtr& env, const std::string& path,
                   bool indent) {
  int fd = STDOUT_FILENO;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return SysError("open", path, errno);
  }
  Error err;
  auto whole = envelope::CompleteWithContext(ctx, env);
  if (!whole.ok()) {
    err = whole.error();
  } else {
    client::utils::JSONStream s(indent ? 2 : 0);
    err = envelope::JSONMarshalToStream(api::DefaultAcceptEncodings(), *whole.value(), s);
    if (!err) {
      std::string out = s.TakeBuffer();
      out.push_back('\n');
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(fd, out.data() + off, out.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = SysError("write", path, errno);
          break;
        }
        off += static_cast<size_t>(n);
      }
    }
  }
  if (path != "-" && ::close(fd) != 0) {
    Error closeErr = SysError("close", path, errno);
    if (!err) return closeErr;
    return Error::WithCause(err.message() + " - could not close file: " + closeErr.message(), err);
  }
  return err;
}

}  // namespace vesk::client::cmd
