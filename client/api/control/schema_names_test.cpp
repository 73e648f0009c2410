// The schema files are registered under the names peers import them by, so
// that a peer's own schema that imports them resolves against ours.
#include <gtest/gtest.h>

#include <google/protobuf/compiler/parser.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "client/api/busrpc.pb.h"
#include "client/api/control/control.pb.h"
#include "client/api/vesk.pb.h"

namespace vesk::control {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// Keeps the order in which the .proto file declares its imports, so the comparisons below fail on
// a reordered import as well as on a missing or extra one.
std::vector<std::string> Imports(const FileDescriptor* f) {
  std::vector<std::string> out;
  for (int i = 0; i < f->dependency_count(); ++i) out.push_back(f->dependency(i)->name());
  return out;
}

// Reaches each file through the descriptor of a message it defines, so the names checked are those
// compiled into the program and nothing is read from disk.
TEST(SchemaNames, RegisteredFilesAndTheirImports) {
  const FileDescriptor* bus = vesk::Envelope::descriptor()->file();
  const FileDescriptor* control = ProcessQueryRequest::descriptor()->file();
  EXPECT_EQ(bus->name(), "vesk/vesk.proto");
  EXPECT_EQ(control->name(), "vesk/control.proto");
  EXPECT_EQ(Imports(bus), (std::vector<std::string>{"google/protobuf/timestamp.proto", "busrpc/busrpc.proto"}));
  EXPECT_EQ(Imports(control), (std::vector<std::string>{"google/protobuf/timestamp.proto", "busrpc/busrpc.proto",
                                                        "vesk/vesk.proto"}));
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Compares addresses: a pool holds one FileDescriptor per file, so equality shows that the name
  // leads to the very file that defines the message.
  EXPECT_EQ(pool->FindFileByName("vesk/vesk.proto"), bus);
  EXPECT_EQ(pool->FindFileByName("vesk/control.proto"), control);
  EXPECT_EQ(pool->FindFileByName("busrpc/busrpc.proto"), ::busrpc::Error::descriptor()->file());
  // The folders are not part of the names.
  EXPECT_EQ(pool->FindFileByName("client/api/vesk.proto"), nullptr);
  EXPECT_EQ(pool->FindFileByName("client/api/control/control.proto"), nullptr);
}

struct Collector : google::protobuf::io::ErrorCollector {
  std::string errors;
  void AddError(int line, int column, const std::string& message) override {
    errors += std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message + "\n";
  }
};

// Gathers what a pool reports while it links a file. An unresolved import or type shows up here
// and not in Collector, since parsing alone resolves no names.
struct BuildErrors : DescriptorPool::ErrorCollector {
  std::string errors;
  void AddError(const std::string& file, const std::string& element, const google::protobuf::Message*,
                ErrorLocation, const std::string& message) override {
    errors += file + " " + element + ": " + message + "\n";
  }
};

// Parses a peer's .proto text at test time.
FileDescriptorProto Parse(const std::string& name, const std::string& text, std::string& errors) {
  // The stream reads straight from text without copying it, so text has to outlive the parse.
  google::protobuf::io::ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  Collector collector;
  google::protobuf::io::Tokenizer tokenizer(&in, &collector);
  google::protobuf::compiler::Parser parser;
  // The tokenizer and the parser share one collector, so lexical and syntax errors come out
  // together in the order they were found.
  parser.RecordErrorsTo(&collector);
  FileDescriptorProto proto;
  parser.Parse(&tokenizer, &proto);
  // The parser leaves the file name unset, and the pool finds and imports files by that name. A
  // syntax error still yields a proto, perhaps a partial one, so callers check errors before using
  // it.
  proto.set_name(name);
  errors = collector.errors;
  return proto;
}

// Uses something from each of its imports: a custom option, message and enumeration fields, and a
// method's return type. Each of these has to be linked across files.
constexpr const char* kPeer = R"(
syntax = "proto3";
package peer;
import "busrpc/busrpc.proto";
import "vesk/vesk.proto";
import "vesk/control.proto";
option (busrpc.packageSubject) = "peer.default";
message Wrapped {
  vesk.Envelope envelope = 1;
  vesk.control.ProcessQueryRequest query = 2;
  vesk.LogLevel level = 3;
}
service Relay {
  rpc Forward(Wrapped) returns (vesk.EnvelopeAck);
}
)";

// A peer's pool that knows our schemas only by what the program registered
// (the generated pool) and the peer's own file.
struct PeerPool {
  // Member order matters: both points at own and registered, and pool points at both and errors,
  // so each is built after what it uses and destroyed before it.
  google::protobuf::DescriptorPoolDatabase registered{*DescriptorPool::generated_pool()};
  google::protobuf::SimpleDescriptorDatabase own;
  google::protobuf::MergedDescriptorDatabase both{&own, &registered};
  BuildErrors errors;
  DescriptorPool pool{&both, &errors};
  const FileDescriptor* Build(const FileDescriptorProto& file) {
    // Add refuses a file that conflicts with one already held. The result is then null with errors
    // still empty, as the pool was never asked.
    if (!own.Add(file)) return nullptr;
    // This lookup does the building: the pool fetches the file and, in turn, its imports from the
    // databases and links them. A failure gives null, with the reasons in errors.
    return pool.FindFileByName(file.name());
  }
};

TEST(SchemaNames, PeerSchemaImportingThemResolves) {
  std::string parse_errors;
  FileDescriptorProto peer = Parse("peer/peer.proto", kPeer, parse_errors);
  ASSERT_EQ(parse_errors, "");

  PeerPool p;
  const FileDescriptor* file = p.Build(peer);
  ASSERT_NE(file, nullptr) << p.errors.errors;
  const auto* wrapped = file->FindMessageTypeByName("Wrapped");
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->FindFieldByName("envelope")->message_type()->full_name(), "vesk.Envelope");
  EXPECT_EQ(wrapped->FindFieldByName("envelope")->message_type()->file()->name(), "vesk/vesk.proto");
  EXPECT_EQ(wrapped->FindFieldByName("query")->message_type()->file()->name(), "vesk/control.proto");
  EXPECT_EQ(file->FindServiceByName("Relay")->FindMethodByName("Forward")->output_type()->full_name(),
            "vesk.EnvelopeAck");

  // The same from descriptors handed over as data (as a peer reading them
  // off the wire would): the files' own import lists must name each other.
  DescriptorPool fresh;
  // The order is dependencies first. This pool has no database to fetch a missing import from, so
  // each file must find its imports already built; the peer's own file therefore comes last.
  for (const FileDescriptor* f :
       {google::protobuf::Timestamp::descriptor()->file(), google::protobuf::FileDescriptorProto::descriptor()->file(),
        ::busrpc::Error::descriptor()->file(), vesk::Envelope::descriptor()->file(),
        ProcessQueryRequest::descriptor()->file()}) {
    FileDescriptorProto fp;
    f->CopyTo(&fp);
    BuildErrors e;
    ASSERT_NE(fresh.BuildFileCollectingErrors(fp, &e), nullptr) << f->name() << ": " << e.errors;
  }
  BuildErrors again;
  ASSERT_NE(fresh.BuildFileCollectingErrors(peer, &again), nullptr) << again.errors;
}

TEST(SchemaNames, PeerImportingTheFolderPathDoesNotResolve) {
  std::string parse_errors;
  FileDescriptorProto stale = Parse("peer/stale.proto",
                                    "syntax = \"proto3\";\npackage stale;\nimport \"client/api/vesk.proto\";\n"
                                    "message M { vesk.Envelope e = 1; }\n",
                                    parse_errors);
  // The parse succeeds although the import names no registered file, so the failure below comes
  // from resolving it.
  ASSERT_EQ(parse_errors, "");
  PeerPool p;
  EXPECT_EQ(p.Build(stale), nullptr);
  // Looks for the path in the error text, so that a build failing for some other reason does not
  // pass.
  EXPECT_NE(p.errors.errors.find("client/api/vesk.proto"), std::string::npos) << p.errors.errors;
}

}  // namespace
}  // namespace vesk::control
