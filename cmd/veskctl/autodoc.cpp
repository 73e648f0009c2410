// autodoc: one JSON document describing the installation.
#include "cmd/veskctl/autodoc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "client/client.h"
#include "client/utils/base64.h"
#include "client/utils/json_stream.h"
#include "client/utils/json_stream_helpers.h"
#include "cmd/veskctl/pipeline.h"
#include "cmd/veskctl/veskctl.h"
#include "config/command.h"
#include "utils/io.h"

#include <CLI/CLI.hpp>

namespace vesk::veskctl {
namespace {

using client::utils::JSONStream;
using client::utils::JSONStreamArray;
using client::utils::JSONStreamObject;

// Collects accounts, actors and pipelines from the daemon and writes them as one indented JSON
// text to a file or standard output. The autodoc function drives the path: connect, fetch, open
// the output, marshal, write, close. The record writers share one JSONStream, so an inner object
// or list must be ended before its outer one goes on. The OE helpers leave out a field whose value
// is empty or zero. IndentJSON lays out the finished buffer at the end. Exit status 1 means a
// wrong format, 2 a failure in a later step.
void OEString(JSONStreamObject& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.String(key, v);
}

void OEBytes(JSONStreamObject& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.String(key, client::utils::EncodeBase64(v));
}

// By name; a value the schema does not name as its number.
template <class Name>
void OEEnum(JSONStreamObject& o, std::string_view key, int v, Name&& name) {
  if (v == 0) return;
  const std::string& n = name(v);
  // The generated name functions return an empty string for a number the schema does not name;
  // such a value, say an unnamed 99, is written as the number 99.
  if (n.empty()) {
    o.Field(key);
    o.stream().WriteInt64(v);
  } else {
    o.String(key, n);
  }
}

void WriteAccount(JSONStream& s, const vesk::Account& a) {
  JSONStreamObject o(s);
  OEBytes(o, "id", a.id());
  OEString(o, "name", a.name());
  OEString(o, "description", a.description());
  OEEnum(o, "type", a.type(), [](int v) -> const std::string& { return vesk::Account_Type_Name(v); });
  OEEnum(o, "status", a.status(), [](int v) -> const std::string& { return vesk::Account_Status_Name(v); });
  OEString(o, "csr", a.csr());
  OEEnum(o, "csrOrigin", a.csrorigin(), [](int v) -> const std::string& { return vesk::Account_CSROrigin_Name(v); });
  OEString(o, "cert", a.cert());
  OEString(o, "apiKey", a.apikey());
  o.End();
}

void WriteActor(JSONStream& s, const vesk::Actor& a) {
  JSONStreamObject o(s);
  OEBytes(o, "id", a.id());
  OEString(o, "name", a.name());
  OEString(o, "description", a.description());
  OEEnum(o, "kind", a.kind(), [](int v) -> const std::string& { return vesk::Actor_Kind_Name(v); });
  OEEnum(o, "status", a.status(), [](int v) -> const std::string& { return vesk::Actor_Status_Name(v); });
  OEBytes(o, "accountID", a.accountid());
  if (a.roles_size() > 0) o.StringList("roles", a.roles());
  // Presence is tested here, not the value: a time that is set but has zero seconds and nanos
  // still appears, as an empty object.
  if (a.has_lastseen()) {
    o.Field("lastSeen");
    JSONStreamObject t(s);
    if (a.lastseen().seconds() != 0) {
      t.Field("seconds");
      s.WriteInt64(a.lastseen().seconds());
    }
    if (a.lastseen().nanos() != 0) {
      t.Field("nanos");
      s.WriteInt64(a.lastseen().nanos());
    }
    t.End();
  }
  o.OEBool("online", a.online());
  o.OEBool("unresponsive", a.unresponsive());
  if (a.config_size() > 0) {
    o.Field("config");
    JSONStreamArray list(s);
    for (const auto& e : a.config()) {
      list.Add();
      JSONStreamObject entry(s);
      OEString(entry, "key", e.key());
      OEString(entry, "value", e.value());
      entry.End();
    }
    list.End();
  }
  o.End();
}

// The compact JSON laid out two blanks per level, with "<", ">", "&" and
// the line and paragraph separators escaped inside texts, so that the
// document can sit inside HTML.
std::string IndentJSON(std::string_view in) {
  // Works in one pass over text that must already be valid JSON, with the depth as the only state
  // between characters. For example {"a":[1,2]} gives the brace, then "a": [ indented by two
  // blanks, 1 and 2 on lines of their own indented by four, and the closers back at two and at
  // none.
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // Texts are copied up to their closing quote in a loop of their own, so that braces, commas
    // and blanks inside them are not taken for structure.
    if (c == '"') {
      out.push_back('"');
      for (++i; i < in.size(); ++i) {
        const char d = in[i];
        // An escape is copied as a pair, so an escaped quote does not end the text and an escaped
        // backslash does not hide the real closing quote.
        if (d == '\\' && i + 1 < in.size()) {
          out.push_back(d);
          out.push_back(in[++i]);
        } else if (d == '"') {
          out.push_back('"');
          break;
        } else if (d == '<') {
          out.append("\\u003c");
        } else if (d == '>') {
          out.append("\\u003e");
        } else if (d == '&') {
          out.append("\\u0026");
        } else if (d == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          // In UTF-8 the separators U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The
          // last two bytes are skipped here and the loop steps over the first.
          out.append(in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
        } else {
          out.push_back(d);
        }
      }
      continue;
    }
    if (blank(c)) continue;
    if (c == '{' || c == '[') {
      out.push_back(c);
      // Looks past blanks for the matching closer, so that an empty object or list stays together
      // as {} or [] and the depth does not change.
      size_t j = i + 1;
      while (j < in.size() && blank(in[j])) ++j;
      if (j < in.size() && in[j] == (c == '{' ? '}' : ']')) {
        out.push_back(in[j]);
        i = j;
        continue;
      }
      ++depth;
      newline();
    } else if (c == '}' || c == ']') {
      // The depth drops before the line break, so the closer lines up with the line that opened
      // it.
      --depth;
      newline();
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(',');
      newline();
    } else if (c == ':') {
      out.append(": ");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

utils::Result<Documentation> fetchDocumentation(const client::Client& c) {
  const logger::Logger& log = Logger();
  Documentation doc;
  doc.ServerURL = c.GetOptions().ConnOptions.url;
  log.Info().Msg("Getting accounts...");
  auto accounts = c.AccountList();
  if (!accounts.ok()) return utils::Error::WithCause("could not retrieve accounts: " + accounts.error().message(), accounts.error());
  doc.AccountList = std::move(accounts).value();
  log.Info().Msg("Getting actors...");
  auto actors = c.ActorList({});
  if (!actors.ok()) return utils::Error::WithCause("could not retrieve actors: " + actors.error().message(), actors.error());
  doc.ActorList = std::move(actors).value();
  log.Info().Msg("Getting pipelines...");
  auto pipelines = c.PipelineQuery("");
  if (!pipelines.ok()) {
    return utils::Error::WithCause("could not retrieve pipelines: " + pipelines.error().message(), pipelines.error());
  }
  for (const auto& info : *pipelines) {
    auto g = pipelineGetGraph(c, info);
    if (!g.ok()) return g.error();
    // The pipeline gets its own copy of info, since the query's result ends with this function.
    doc.PipelineList.emplace_back(std::make_shared<vesk::PipelineInfo>(info), std::move(g).value());
  }
  return doc;
}

utils::Error SysError(const std::string& op, const std::string& path) {
  return utils::Error::New(op + " " + path + ": " + std::strerror(errno));
}

int autodoc(std::string output, std::string format) {
  // In CLI11 default_str only sets the text shown for an option, so a flag that was not given can
  // arrive empty and gets its value here.
  if (format.empty()) format = "json";
  if (output.empty()) output = "-";
  const logger::Logger& log = Logger();
  // Checked before connecting, so a wrong format is reported even without a daemon.
  if (format != "json") {
    log.Error().Msgf("invalid format '{}'. Expected 'json'.", format);
    return 1;
  }
  auto c = GetConnectedClient();
  if (!c.ok()) {
    log.Error().Msgf("Cannot connect to the NATS server: {}", c.error().message());
    return 2;
  }
  auto doc = fetchDocumentation(**c);
  if (!doc.ok()) {
    log.Error().Err(doc.error()).Msg("Could not retrieve the documentation");
    return 2;
  }
  // Created (or emptied) only once the documentation is complete.
  const bool toStdout = output == "-";
  int fd = 1;
  if (toStdout) {
    // The write below goes straight to descriptor 1, past the buffer of std::cout, so what is held
    // there must go out first to keep the order.
    std::cout.flush();
  } else {
    fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      log.Error().Err(SysError("open", output)).Msg("Could not open output file");
      return 2;
    }
  }
  int status = 0;
  auto text = MarshalDocumentation(*doc);
  utils::Error err = text.ok() ? utils::FdWriter(fd).Write(*text).err : text.error();
  if (err) {
    log.Error().Err(err).Msg("Could not marshal the documentation");
    status = 2;
  }
  // Standard output stays open for the logger's last lines.
  if (!toStdout && ::close(fd) != 0) {
    // A close can report a write that failed late, as on a network file system, so the command
    // fails here even after a write that seemed good.
    log.Error().Err(SysError("close", output)).Msg("Could not close output file");
    status = 2;
  }
  return status;
}

void BuildAutodoc(config::Command& root) {
  auto& cmd = root.AddCommand("autodoc", "Autodocument current configuration",
                              "Extract the current configuration (actors, pipelines etc) for documentation purpose");
  cmd.AcceptArgs();
  cmd.app().add_option("-o,--output", "Output file or directory")->default_str("-");
  cmd.app().add_option("-f,--format", "Output format")->default_str("json");
  cmd.SetAction([](config::Command& c, const std::vector<std::string>&) {
    return autodoc(c.FlagString("output"), c.FlagString("format"));
  });
}
VESKCTL_COMMANDS("", "autodoc", BuildAutodoc);

}  // namespace

utils::Result<std::string> MarshalDocumentation(const Documentation& doc) {
  JSONStream s;
  JSONStreamObject o(s);
  o.String("server-url", doc.ServerURL);
  o.Field("accounts");
  if (doc.AccountList.empty()) {
    s.WriteNull();
  } else {
    JSONStreamArray list(s);
    for (const auto& a : doc.AccountList) {
      list.Add();
      WriteAccount(s, a);
    }
    list.End();
  }
  o.Field("actors");
  if (doc.ActorList.empty()) {
    s.WriteNull();
  } else {
    JSONStreamArray list(s);
    for (const auto& a : doc.ActorList) {
      list.Add();
      WriteActor(s, a);
    }
    list.End();
  }
  o.Field("pipelines");
  JSONStreamArray list(s);
  for (const auto& p : doc.PipelineList) {
    list.Add();
    p.MarshalJSONStream(s);
    // Checked after each pipeline, so the loop stops at the first one that cannot be written.
    if (s.Err()) return s.Err();
  }
  list.End();
  o.End();
  // The stream is asked for its error once more before layout, which also covers the accounts and
  // actors written above and keeps a broken buffer from reaching IndentJSON.
  if (s.Err()) return s.Err();
  return IndentJSON(s.Buffer());
}

}  // namespace vesk::veskctl
