// vesk-envelope-check FILE: reads an envelope in its JSON form and prints
// each event with its checksum, then the validators' verdict. A small tool
// for looking at envelope files before they are emitted.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "client/api/checksum.h"
#include "client/api/json_forms.h"
#include "client/api/records.h"
#include "client/tools/validator.h"

// Exits with 0 when the validator accepts the envelope, 2 when it reports an error, and 1 for
// wrong usage, an unreadable file, invalid JSON or an exception.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vesk-envelope-check FILE\n";
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 1;
  }
  std::stringstream buf;
  // An empty file sets failbit on buf, but str() still gives an empty text, which goes on to the
  // reader.
  buf << in.rdbuf();
  std::string text = buf.str();
  try {
    vesk::Envelope env;
    vesk::client::utils::JSONReader reader(text);
    vesk::api::UnmarshalJSONStream(&env, reader);
    // Parse errors stay in the reader, so they must be checked before env is used.
    if (reader.Err()) {
      std::cerr << "invalid envelope: " << reader.Err().message() << "\n";
      return 1;
    }
    fmt::print("envelope {}: {} event(s)\n", vesk::api::GetIDAsUUID(env).String(), env.events_size());
    for (const auto& ev : env.events()) {
      // The sum starts from the event's id and type, then takes in the items in their stored
      // order. It is printed beside the stored checksum for comparison; a difference here does not
      // itself change the exit status.
      vesk::api::Checksum sum = vesk::api::EventChecksum(vesk::api::GetIDAsUUID(ev), ev.type());
      for (const auto& item : ev.items()) sum = sum.Update(item);
      fmt::print("  event {} type {:?} items {} checksum {} (computed {})\n",
                 vesk::api::GetIDAsUUID(ev).String(), ev.type(), ev.items_size(), ev.checksum(),
                 sum.AsUint32());
    }
    vesk::tools::EnvelopeValidator v = vesk::tools::NewEnvelopeValidator();
    vesk::utils::Error err = v.Add(env);
    // Check runs only if Add succeeded, so the first error is the one printed.
    if (!err) err = v.Check();
    if (err) {
      fmt::print("validation: {}\n", err.message());
      return 2;
    }
    fmt::print("validation: complete and valid\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
