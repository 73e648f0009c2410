// The environment description: its YAML document read into Options.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fullenv_tests/fullenv.h"

namespace vesk::fullenv {

using vesk::utils::Error;
using vesk::utils::Result;

// Turns the YAML description into Options, one top-level key at a time. ParseOptions picks a
// decoder by key, and the helpers pass a growing path such as "ctl[0].password" downwards, so an
// error tells where the wrong value stands. The first error ends the parse and no partial Options
// is returned, while unknown keys are skipped without one. OptionsFromFile reads the whole file
// and goes through the same parse.
std::map<std::string, std::string> DefaultBinaryPaths;

namespace {

bool IsScalar(const RawValue& v) {
  return v.kind != RawValue::Kind::Map && v.kind != RawValue::Kind::List;
}

Error WrongType(const std::string& where, const char* want, const RawValue& got) {
  return Error::New(fmt::format("{}: expected {}, got {}", where, want, got.TypeName()));
}

// Takes a scalar of whatever kind, flags included, and copies its text as it stands. Null sets out
// to the empty string; only a mapping or a list is an error.
Error Text(const std::string& where, const RawValue& v, std::string& out) {
  if (!IsScalar(v)) return WrongType(where, "a text", v);
  out = v.kind == RawValue::Kind::Null ? std::string() : v.scalar;
  return {};
}

// Stricter than Text: a value whose kind is not Bool is refused even if its text reads "true".
// Null overwrites out with false.
Error Flag(const std::string& where, const RawValue& v, bool& out) {
  if (v.kind == RawValue::Kind::Null) {
    out = false;
    return {};
  }
  if (v.kind != RawValue::Kind::Bool) return WrongType(where, "a flag", v);
  out = v.scalar == "true" || v.scalar == "True" || v.scalar == "TRUE";
  return {};
}

// Null becomes an empty mapping, so callers can walk the items without a separate null case.
Error Mapping(const std::string& where, const RawValue& v, RawSettings& out) {
  if (v.kind == RawValue::Kind::Null) {
    out = RawValue::Map();
    return {};
  }
  if (!v.IsMap()) return WrongType(where, "a mapping", v);
  out = v;
  return {};
}

// A mapping or a list (null: none) whose entries each decode with f.
template <class F>
Error EachEntry(const std::string& where, const RawValue& v, bool mapping, F&& f) {
  // Null returns before f is called, so the caller's container stays as it was.
  if (v.kind == RawValue::Kind::Null) return {};
  if (mapping) {
    if (!v.IsMap()) return WrongType(where, "a mapping", v);
    for (const auto& item : v.items) {
      std::string key;
      // A key may be any scalar, since Text decodes it; a mapping or list used as a key is an
      // error.
      if (Error err = Text(where + " key", item.key, key)) return err;
      if (Error err = f(where + "." + key, &key, item.value)) return err;
    }
    return {};
  }
  if (v.kind != RawValue::Kind::List) return WrongType(where, "a list", v);
  for (size_t i = 0; i < v.list.size(); ++i) {
    // List entries have no key, so f gets nullptr here. Only callers that pass mapping as true may
    // dereference it.
    if (Error err = f(fmt::format("{}[{}]", where, i), nullptr, v.list[i])) return err;
  }
  return {};
}

// Appends in document order, so a name that comes twice in v.items gives two entries. StringMap
// below keeps the last value instead.
Error Pipelines(const std::string& where, const RawValue& v, PipelineEntries& out) {
  return EachEntry(where, v, true, [&](const std::string& at, const std::string* key, const RawValue& e) {
    RawSettings s;
    if (Error err = Mapping(at, e, s)) return err;
    out.emplace_back(*key, std::move(s));
    return Error();
  });
}

Error StringMap(const std::string& where, const RawValue& v, std::map<std::string, std::string>& out) {
  return EachEntry(where, v, true, [&](const std::string& at, const std::string* key, const RawValue& e) {
    std::string s;
    if (Error err = Text(at, e, s)) return err;
    out[*key] = std::move(s);
    return Error();
  });
}

// A null element still adds an empty mapping, so positions in out follow the list: a null followed
// by a mapping gives two entries.
Error Settings(const std::string& where, const RawValue& v, std::vector<RawSettings>& out) {
  return EachEntry(where, v, false, [&](const std::string& at, const std::string*, const RawValue& e) {
    RawSettings s;
    if (Error err = Mapping(at, e, s)) return err;
    out.push_back(std::move(s));
    return Error();
  });
}

// The fields of a small record: each known key of the mapping.
template <class F>
Error Fields(const std::string& where, const RawValue& v, F&& f) {
  RawSettings m;
  // A null record has no fields to visit and succeeds, so a null element under "ctl" still adds a
  // CtlSettings, with its fields as constructed.
  if (Error err = Mapping(where, v, m)) return err;
  for (const auto& item : m.items) {
    // Such keys are skipped here, unlike in EachEntry, which turns every scalar key into text.
    if (!item.key.IsText()) continue;
    if (Error err = f(where + "." + item.key.scalar, item.key.scalar, item.value)) return err;
  }
  return {};
}

}  // namespace

Result<Options> ParseOptions(std::string_view yaml) {
  auto doc = ParseRawSettings(yaml);
  if (!doc.ok()) return doc.error();
  Options o;
  for (const auto& item : doc->items) {
    if (!item.key.IsText()) continue;
    const std::string& k = item.key.scalar;
    const RawValue& v = item.value;
    Error err;
    if (k == "veskd") {
      err = Mapping(k, v, o.Veskd);
    } else if (k == "clients") {
      err = Settings(k, v, o.Clients);
    } else if (k == "http") {
      err = Settings(k, v, o.HTTP);
    } else if (k == "ctl") {
      err = EachEntry(k, v, false, [&](const std::string& at, const std::string*, const RawValue& e) {
        CtlSettings c;
        Error ferr = Fields(at, e, [&](const std::string& fat, const std::string& field, const RawValue& fv) {
          if (field == "account-name") return Text(fat, fv, c.Name);
          if (field == "password") return Text(fat, fv, c.Password);
          // An unknown field is accepted and ignored, as unknown top-level keys are.
          return Error();
        });
        // The record is added only once all its fields have decoded.
        if (!ferr) o.Ctl.push_back(std::move(c));
        return ferr;
      });
    } else if (k == "graphs") {
      err = Pipelines(k, v, o.Graphs);
    } else if (k == "pipelines") {
      err = Pipelines(k, v, o.Pipelines);
    } else if (k == "dsn") {
      err = Text(k, v, o.Dsn);
    } else if (k == "vars") {
      err = StringMap(k, v, o.Vars);
    } else if (k == "nodblock") {
      err = Flag(k, v, o.NoDBLock);
    } else if (k == "targetdir") {
      err = Text(k, v, o.TargetDir);
    } else if (k == "files") {
      err = EachEntry(k, v, false, [&](const std::string& at, const std::string*, const RawValue& e) {
        FileOption f;
        Error ferr = Fields(at, e, [&](const std::string& fat, const std::string& field, const RawValue& fv) {
          // A null "copy" leaves f.Copy unassigned, but the entry itself is still added to
          // o.Files. An empty mapping does assign it, with Source and Target as constructed.
          if (field != "copy" || fv.kind == RawValue::Kind::Null) return Error();
          FileCopyOption c;
          Error cerr = Fields(fat, fv, [&](const std::string& cat, const std::string& cf, const RawValue& cv) {
            if (cf == "source") return Text(cat, cv, c.Source);
            if (cf == "target") return Text(cat, cv, c.Target);
            return Error();
          });
          if (!cerr) f.Copy = std::move(c);
          return cerr;
        });
        if (!ferr) o.Files.push_back(std::move(f));
        return ferr;
      });
    } else if (k == "binarypaths") {
      err = StringMap(k, v, o.BinaryPaths);
    }
    // One check serves every branch; a key that matched none leaves err empty and the loop goes
    // on.
    if (err) return err;
  }
  return o;
}

Result<Options> OptionsFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  // With an empty file this insertion sets the fail bit on text, not on in, so ParseOptions still
  // runs, on an empty string.
  text << in.rdbuf();
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  auto o = ParseOptions(text.str());
  if (!o.ok()) return o.error();
  // Only this function knows the path; Options parsed straight from a string keep ConfigFilePath
  // as constructed.
  o->ConfigFilePath = path;
  return o;
}

}  // namespace vesk::fullenv
