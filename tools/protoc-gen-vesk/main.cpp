// protoc-gen-vesk: emits, for every service of a schema, its server
// interface, handler, client stub and subscription records, following the
// schema's subject options. Run as a protoc plugin:
//   protoc --plugin=protoc-gen-vesk=<path> --vesk_opt=namespace=vesk::api --vesk_out=<dir> x.proto
// gives <dir>/<x>.services.h and <dir>/<x>.services.cc.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::UnknownFieldSet;
using google::protobuf::compiler::GeneratorContext;

// Field numbers of the subject options declared by busrpc.proto.
constexpr int kPackageSubject = 50000;
constexpr int kPackageSubjectParams = 50001;
constexpr int kServiceSubjectRule = 50002;
constexpr int kMethodSubjectRule = 50003;
constexpr int kServiceSubject = 51000;
constexpr int kServiceSubjectParams = 51001;
constexpr int kMethodSubject = 52000;
constexpr int kMethodSubjectParams = 52001;
constexpr int kStreamedReply = 52002;
constexpr int kToLower = 1;

// The options arrive as fields the plugin does not declare; read them raw,
// so that the plugin needs no generated code of its own.
struct RawOptions {
  std::map<int, std::vector<std::string>> strings;
  std::map<int, uint64_t> varints;

  explicit RawOptions(const Message& opts) {
    const UnknownFieldSet& u = opts.GetReflection()->GetUnknownFields(opts);
    for (int i = 0; i < u.field_count(); ++i) {
      const auto& f = u.field(i);
      if (f.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
        strings[f.number()].push_back(f.length_delimited());
      } else if (f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
        varints[f.number()] = f.varint();
      }
    }
  }
  std::string String(int n) const {
    auto it = strings.find(n);
    return it == strings.end() || it->second.empty() ? std::string() : it->second.back();
  }
  std::vector<std::string> Strings(int n) const {
    auto it = strings.find(n);
    return it == strings.end() ? std::vector<std::string>() : it->second;
  }
  uint64_t Varint(int n) const {
    auto it = varints.find(n);
    return it == varints.end() ? 0 : it->second;
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string CppType(const Descriptor* d) {
  std::string name = d->name();
  for (const Descriptor* c = d->containing_type(); c != nullptr; c = c->containing_type()) {
    name = c->name() + "_" + name;
  }
  std::string ns = d->file()->package().empty() ? "" : "::" + ReplaceAll(d->file()->package(), ".", "::");
  return ns + "::" + name;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string StripProto(const std::string& name) {
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".proto") == 0) return name.substr(0, name.size() - 6);
  return name;
}

enum class Kind { kRequestReply, kStreamed, kNoReply, kPublish };

struct Method {
  const MethodDescriptor* d;
  std::string name;
  std::string token;
  Kind kind;
  std::vector<std::string> params;
  bool void_request;
  bool void_reply;
  std::string request;  // C++ types
  std::string reply;
};

struct Service {
  const ServiceDescriptor* d;
  std::string name;
  std::string token;
  std::vector<std::string> params;
  std::vector<Method> methods;
};

struct Schema {
  std::string package_subject;
  std::vector<std::string> package_params;
  std::vector<Service> services;
};

Schema Read(const FileDescriptor* file) {
  Schema s;
  RawOptions fo(file->options());
  s.package_subject = fo.String(kPackageSubject);
  s.package_params = fo.Strings(kPackageSubjectParams);
  bool lower_services = fo.Varint(kServiceSubjectRule) == kToLower;
  bool lower_methods = fo.Varint(kMethodSubjectRule) == kToLower;
  for (int i = 0; i < file->service_count(); ++i) {
    const ServiceDescriptor* sd = file->service(i);
    RawOptions so(sd->options());
    Service svc{sd, sd->name(), so.String(kServiceSubject), so.Strings(kServiceSubjectParams), {}};
    if (svc.token.empty()) svc.token = lower_services ? Lower(sd->name()) : sd->name();
    for (int j = 0; j < sd->method_count(); ++j) {
      const MethodDescriptor* md = sd->method(j);
      RawOptions mo(md->options());
      Method m;
      m.d = md;
      m.name = md->name();
      m.token = mo.String(kMethodSubject);
      if (m.token.empty()) m.token = lower_methods ? Lower(md->name()) : md->name();
      m.params = mo.Strings(kMethodSubjectParams);
      const std::string& in = md->input_type()->full_name();
      const std::string& out = md->output_type()->full_name();
      if (in == "busrpc.NoRequest") {
        m.kind = Kind::kPublish;
      } else if (out == "busrpc.NoReply") {
        m.kind = Kind::kNoReply;
      } else if (mo.Varint(kStreamedReply) != 0) {
        m.kind = Kind::kStreamed;
      } else {
        m.kind = Kind::kRequestReply;
      }
      m.void_request = in == "busrpc.Void";
      m.void_reply = out == "busrpc.Void";
      m.request = CppType(md->input_type());
      m.reply = CppType(md->output_type());
      svc.methods.push_back(std::move(m));
    }
    s.services.push_back(std::move(svc));
  }
  return s;
}

const char* KindEnum(Kind k) {
  switch (k) {
    case Kind::kRequestReply:
      return "servicekit::MethodKind::kRequestReply";
    case Kind::kStreamed:
      return "servicekit::MethodKind::kStreamed";
    case Kind::kNoReply:
      return "servicekit::MethodKind::kNoReply";
    case Kind::kPublish:
      return "servicekit::MethodKind::kPublish";
  }
  return "";
}

// "std::string_view a, std::string_view b, " for the given parameters.
std::string ParamDecl(const std::vector<std::string>& params, const std::string& type) {
  std::string out;
  for (const auto& p : params) out += type + " " + p + ", ";
  return out;
}

std::string ParamList(const std::vector<std::string>& params, const std::string& prefix = "") {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += prefix + params[i];
  }
  return out;
}

std::string TrimComma(std::string s) {
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.resize(s.size() - 2);
  return s;
}

std::string StringList(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Quoted(v[i]);
  return out + "}";
}

// Server operation declaration (without "virtual" and "= 0").
std::string ServerSignature(const Method& m) {
  std::string args = "const utils::Context& ctx, " + ParamDecl(m.params, "const std::string&");
  if (!m.void_request) args += "const " + m.request + "& request, ";
  if (m.kind == Kind::kStreamed) args += "const std::function<void(const " + m.reply + "&)>& send, ";
  args = TrimComma(args);
  std::string ret;
  if (m.kind == Kind::kNoReply) {
    ret = "void";
  } else if (m.kind == Kind::kStreamed || m.void_reply) {
    ret = "utils::Error";
  } else {
    ret = "utils::Result<" + m.reply + ">";
  }
  return ret + " " + m.name + "(" + args + ")";
}

struct ClientSig {
  std::string ret;
  std::string args;
};

ClientSig ClientSignature(const Method& m) {
  ClientSig s;
  if (m.kind == Kind::kStreamed) {
    s.args = "const utils::Context& ctx, " + ParamDecl(m.params, "std::string_view");
    if (!m.void_request) s.args += "const " + m.request + "& request, ";
    s.args += "const std::function<void(const utils::Context&, const " + m.reply + "&)>& callback";
    s.ret = "utils::Error";
  } else {
    s.args = ParamDecl(m.params, "std::string_view");
    if (!m.void_request) s.args += "const " + m.request + "& request, ";
    s.args = TrimComma(s.args);
    s.ret = (m.kind == Kind::kNoReply || m.void_reply) ? "utils::Error" : "utils::Result<" + m.reply + ">";
  }
  return s;
}

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter, GeneratorContext* context,
                std::string* error) const override {
    std::string ns;
    for (const std::string& kv : Split(parameter, ',')) {
      if (kv.rfind("namespace=", 0) == 0) ns = kv.substr(10);
    }
    if (ns.empty()) ns = ReplaceAll(file->package(), ".", "::");
    Schema s = Read(file);
    std::string base = StripProto(file->name());
    std::string header = base + ".services.h";
    Write(context, header, Header(file, s, ns));
    Write(context, base + ".services.cc", Source(file, s, ns, header));
    return true;
  }

 private:
  static std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
  }

  static void Write(GeneratorContext* context, const std::string& name, const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(name));
    google::protobuf::io::Printer p(out.get(), '$');
    p.PrintRaw(text);
  }

  static std::string Header(const FileDescriptor* file, const Schema& s, const std::string& ns) {
    std::ostringstream o;
    o << "// Generated by protoc-gen-vesk from " << file->name() << ". Do not edit.\n";
    o << "#pragma once\n\n#include <functional>\n#include <memory>\n#include <string>\n#include <string_view>\n\n";
    std::set<std::string> includes{StripProto(file->name()) + ".pb.h"};
    for (const auto& svc : s.services) {
      for (const auto& m : svc.methods) {
        includes.insert(StripProto(m.d->input_type()->file()->name()) + ".pb.h");
        includes.insert(StripProto(m.d->output_type()->file()->name()) + ".pb.h");
      }
    }
    for (const auto& inc : includes) o << "#include \"" << inc << "\"\n";
    o << "#include \"client/api/servicekit/servicekit.h\"\n\n";
    o << "namespace " << ns << " {\n\n";
    for (const auto& svc : s.services) ServiceHeader(o, s, svc);
    o << "}  // namespace " << ns << "\n";
    return o.str();
  }

  static void ServiceHeader(std::ostringstream& o, const Schema& s, const Service& svc) {
    const std::string& S = svc.name;
    o << "// ---- " << S << "\n\n";
    o << "// The description of the service and its call metrics.\n";
    o << "const servicekit::ServiceInfo& " << S << "Info();\n";
    o << "const servicekit::ServiceMetrics& " << S << "Metrics();\n\n";

    o << "// Implemented by the program that serves " << S << ".\n";
    o << "class " << S << "Server {\n public:\n  virtual ~" << S << "Server() = default;\n";
    for (const auto& m : svc.methods) {
      if (m.kind == Kind::kPublish) continue;
      o << "  virtual " << ServerSignature(m) << " = 0;\n";
    }
    o << "};\n\n";

    // A base for servers that implement only some methods.
    o << "// Answers every method with the failure \"<Service>.<Method> is not implemented\".\n";
    o << "class Unimplemented" << S << "Server : public " << S << "Server {\n public:\n";
    for (const auto& m : svc.methods) {
      if (m.kind == Kind::kPublish) continue;
      std::string body;
      if (m.kind == Kind::kNoReply) {
        body = "{}";
      } else {
        body = "{ return utils::Error::New(" + Quoted(S + "." + m.name + " is not implemented") + "); }";
      }
      o << "  " << ServerSignature(m) << " override " << body << "\n";
    }
    o << "};\n\n";

    o << "class " << S << "Handler : public servicekit::HandlerBase {\n public:\n";
    o << "  " << S << "Handler(utils::Context ctx, std::shared_ptr<busrpc::RPCConn> nc, std::shared_ptr<" << S
      << "Server> server);\n";
    o << "  " << S << "Handler(std::shared_ptr<busrpc::RPCWorkerPool> workers, std::shared_ptr<busrpc::RPCConn> nc, "
      << "std::shared_ptr<" << S << "Server> server);\n";
    for (const auto& m : svc.methods) {
      if (m.kind != Kind::kPublish) continue;
      o << "  utils::Error " << m.name << "Publish(" << ParamDecl(m.params, "std::string_view") << "const "
        << m.reply << "& record) const;\n";
    }
    o << "\n protected:\n  utils::Error Prepare(size_t index, std::string_view payload, busrpc::RPCRequest& req, "
         "std::vector<std::string> params) override;\n\n private:\n";
    o << "  std::shared_ptr<" << S << "Server> server_;\n};\n\n";

    for (const auto& m : svc.methods) {
      if (m.kind != Kind::kPublish) continue;
      o << "using " << S << m.name << "Subscription = servicekit::SyncSubscription<" << m.reply << ">;\n";
    }

    o << "\n// The calling side; a plain record, set before it is shared.\n";
    o << "struct " << S << "Client {\n";
    o << "  std::shared_ptr<busrpc::RPCConn> nc;\n";
    o << "  std::string PkgSubject = " << Quoted(s.package_subject) << ";\n";
    o << "  std::string Subject = " << Quoted(svc.token) << ";\n";
    for (const auto& p : svc.params) o << "  std::string SvcParam" << p << ";\n";
    o << "  std::string Encoding = \"protobuf\";\n";
    o << "  busrpc::Duration Timeout = servicekit::kDefaultTimeout;\n\n";
    for (const auto& m : svc.methods) {
      if (m.kind == Kind::kPublish) {
        std::string pd = TrimComma(ParamDecl(m.params, "std::string_view"));
        std::string pdc = ParamDecl(m.params, "std::string_view");
        o << "  std::string " << m.name << "Subject(" << pd << ") const;\n";
        o << "  utils::Result<" << S << m.name << "Subscription> " << m.name << "SubscribeSync(" << pd
          << ") const;\n";
        o << "  utils::Result<std::unique_ptr<busrpc::Subscription>> " << m.name << "Subscribe(" << pdc
          << "std::function<void(" << m.reply << ")> handler) const;\n";
        o << "  utils::Result<servicekit::ChanSubscription<" << m.reply << ">> " << m.name << "SubscribeChan("
          << pd << ") const;\n";
        continue;
      }
      ClientSig sig = ClientSignature(m);
      o << "  " << sig.ret << " " << m.name << "(" << sig.args << ") const;\n";
    }
    o << "};\n\n";
  }

  static std::string Source(const FileDescriptor* file, const Schema& s, const std::string& ns,
                            const std::string& header) {
    std::ostringstream o;
    o << "// Generated by protoc-gen-vesk from " << file->name() << ". Do not edit.\n";
    o << "#include \"" << header << "\"\n\n#include \"metrics/registry.h\"\n\n";
    o << "namespace " << ns << " {\n\n";

    // Metric sets, made and registered in schema order at program start.
    o << "namespace {\n\nstruct FileMetrics {\n";
    for (const auto& svc : s.services) o << "  servicekit::ServiceMetrics " << svc.name << "{" << Quoted(svc.name) << "};\n";
    o << "};\n\nFileMetrics& Metrics() {\n  static FileMetrics* m = [] {\n    auto* f = new FileMetrics();\n";
    o << "    auto& r = *metrics::DefaultRegistry();\n";
    for (const auto& svc : s.services) o << "    f->" << svc.name << ".Register(r);\n";
    o << "    return f;\n  }();\n  return *m;\n}\n\n";
    o << "[[maybe_unused]] const bool kMetricsRegistered = (Metrics(), true);\n\n}  // namespace\n\n";

    for (const auto& svc : s.services) ServiceSource(o, s, svc);
    o << "}  // namespace " << ns << "\n";
    return o.str();
  }

  static void ServiceSource(std::ostringstream& o, const Schema& s, const Service& svc) {
    const std::string& S = svc.name;
    o << "// ---- " << S << "\n\n";
    o << "const servicekit::ServiceMetrics& " << S << "Metrics() { return Metrics()." << S << "; }\n\n";
    o << "const servicekit::ServiceInfo& " << S << "Info() {\n  static const servicekit::ServiceInfo info{\n";
    o << "      " << Quoted(S) << ", " << Quoted(s.package_subject) << ", " << StringList(s.package_params) << ", "
      << Quoted(svc.token) << ", " << StringList(svc.params) << ",\n      {\n";
    for (const auto& m : svc.methods) {
      o << "          {" << Quoted(m.name) << ", " << Quoted(m.token) << ", " << KindEnum(m.kind) << ", "
        << StringList(m.params) << ", " << (m.void_request ? "true" : "false") << ", "
        << (m.void_reply ? "true" : "false") << "},\n";
    }
    o << "      },\n      &" << S << "Metrics()};\n  return info;\n}\n\n";

    // Handler.
    o << S << "Handler::" << S << "Handler(utils::Context ctx, std::shared_ptr<busrpc::RPCConn> nc, std::shared_ptr<"
      << S << "Server> server)\n    : HandlerBase(" << S
      << "Info(), std::move(ctx), std::move(nc)), server_(std::move(server)) {}\n\n";
    o << S << "Handler::" << S << "Handler(std::shared_ptr<busrpc::RPCWorkerPool> workers, "
      << "std::shared_ptr<busrpc::RPCConn> nc, std::shared_ptr<" << S << "Server> server)\n    : HandlerBase(" << S
      << "Info(), std::move(workers), std::move(nc)), server_(std::move(server)) {}\n\n";

    for (size_t i = 0; i < svc.methods.size(); ++i) {
      const Method& m = svc.methods[i];
      if (m.kind != Kind::kPublish) continue;
      o << "utils::Error " << S << "Handler::" << m.name << "Publish(" << ParamDecl(m.params, "std::string_view")
        << "const " << m.reply << "& record) const {\n  return Publish(" << i << ", {" << ParamList(m.params)
        << "}, record);\n}\n\n";
    }

    o << "utils::Error " << S << "Handler::Prepare(size_t index, std::string_view payload, busrpc::RPCRequest& req, "
      << "std::vector<std::string> params) {\n";
    o << "  [[maybe_unused]] auto server = server_;\n  [[maybe_unused]] busrpc::RPCRequest* rq = &req;\n";
    o << "  switch (index) {\n";
    for (size_t i = 0; i < svc.methods.size(); ++i) {
      const Method& m = svc.methods[i];
      if (m.kind == Kind::kPublish) continue;
      o << "    case " << i << ": {  // " << m.name << "\n";
      o << "      auto request = std::make_shared<" << m.request << ">();\n";
      o << "      if (auto err = busrpc::DecodeMessage(req.encoding, payload, request.get())) return err;\n";
      o << "      req.server_call = [server, rq, request, params = std::move(params)](const utils::Context& ctx) "
           "-> busrpc::CallResult {\n";
      o << "        (void)rq;\n        (void)params;\n";
      o << "        if (!server) return servicekit::NoServer(" << Quoted(S) << ");\n";
      std::string args = "ctx";
      for (size_t k = 0; k < m.params.size(); ++k) args += ", params[" + std::to_string(k) + "]";
      if (!m.void_request) args += ", *request";
      switch (m.kind) {
        case Kind::kStreamed:
          o << "        auto send = [rq](const " << m.reply << "& record) { rq->SendStreamItem(record); };\n";
          o << "        return servicekit::StreamEndOf(server->" << m.name << "(" << args << ", send));\n";
          break;
        case Kind::kNoReply:
          o << "        server->" << m.name << "(" << args << ");\n        return servicekit::NoReplyOf();\n";
          break;
        default:
          if (m.void_reply) {
            o << "        return servicekit::VoidReplyOf(server->" << m.name << "(" << args << "));\n";
          } else {
            o << "        return servicekit::ReplyOf(server->" << m.name << "(" << args << "));\n";
          }
      }
      o << "      };\n      return {};\n    }\n";
    }
    o << "    default:\n      break;\n  }\n  return utils::Error::New(\"no such method\");\n}\n\n";

    // Client.
    std::string svc_params = "{";
    for (size_t k = 0; k < svc.params.size(); ++k) svc_params += (k ? ", " : "") + std::string("SvcParam") + svc.params[k];
    svc_params += "}";
    for (const auto& m : svc.methods) {
      if (m.kind == Kind::kPublish) {
        std::string pd = TrimComma(ParamDecl(m.params, "std::string_view"));
        std::string pdc = ParamDecl(m.params, "std::string_view");
        std::string pl = ParamList(m.params);
        std::string log_name = Quoted(S + "Client." + m.name + "Subscribe");
        o << "std::string " << S << "Client::" << m.name << "Subject(" << pd << ") const {\n"
          << "  return servicekit::PublicationSubject(PkgSubject, Subject, " << Quoted(m.token) << ", {" << pl
          << "}, Encoding);\n}\n\n";
        o << "utils::Result<" << S << m.name << "Subscription> " << S << "Client::" << m.name << "SubscribeSync("
          << pd << ") const {\n  auto sub = servicekit::SubscribeSync(nc.get(), " << m.name << "Subject(" << pl
          << "));\n  if (!sub.ok()) return sub.error();\n  return " << S << m.name
          << "Subscription(std::move(sub).value(), Encoding);\n}\n\n";
        o << "utils::Result<std::unique_ptr<busrpc::Subscription>> " << S << "Client::" << m.name << "Subscribe("
          << pdc << "std::function<void(" << m.reply << ")> handler) const {\n"
          << "  return servicekit::Subscribe<" << m.reply << ">(nc.get(), " << m.name << "Subject(" << pl
          << "), Encoding, " << log_name << ", std::move(handler));\n}\n\n";
        o << "utils::Result<servicekit::ChanSubscription<" << m.reply << ">> " << S << "Client::" << m.name
          << "SubscribeChan(" << pd << ") const {\n"
          << "  return servicekit::SubscribeChan<" << m.reply << ">(nc.get(), " << m.name << "Subject(" << pl
          << "), Encoding, " << log_name << ");\n}\n\n";
        continue;
      }
      ClientSig sig = ClientSignature(m);
      o << sig.ret << " " << S << "Client::" << m.name << "(" << sig.args << ") const {\n";
      o << "  auto start = servicekit::Clock::now();\n";
      o << "  auto subject = servicekit::CallSubject(PkgSubject, Subject, " << svc_params << ", " << Quoted(m.token)
        << ", {" << ParamList(m.params) << "});\n";
      std::string req = m.void_request ? "::busrpc::Void()" : "request";
      if (m.kind == Kind::kStreamed) {
        o << "  " << m.reply << " record;\n";
        o << "  return servicekit::CallStream(" << S << "Metrics(), " << Quoted(m.name)
          << ", start, ctx, nc, std::move(subject), " << req
          << ", &record, Timeout, Encoding, [&] { callback(ctx, record); });\n}\n\n";
        continue;
      }
      std::string reply_type = m.kind == Kind::kNoReply ? "::busrpc::NoReply" : m.reply;
      o << "  " << reply_type << " reply;\n";
      o << "  auto err = servicekit::CallUnary(" << S << "Metrics(), " << Quoted(m.name)
        << ", start, nc.get(), std::move(subject), " << req << ", &reply, Timeout, Encoding);\n";
      if (m.kind == Kind::kNoReply || m.void_reply) {
        o << "  return err;\n}\n\n";
      } else {
        o << "  if (err) return err;\n  return reply;\n}\n\n";
      }
    }
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
