#pragma once
// JSONStream: the output side of the hand-written JSON forms. A growing
// buffer that can be cut back to an earlier length, a sticky error, an
// indentation level and step, and one attached value. The member helpers
// of json_stream_helpers.h decide the separators; this class only appends.
#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/error.h"

namespace vesk::client::utils {

class JSONStream;

// A record that writes its own complete JSON value at the stream's position.
class JSONStreamMarshaler {
 public:
  virtual ~JSONStreamMarshaler() = default;
  virtual void MarshalJSONStream(JSONStream& stream) const = 0;
};

// Customisation point for types that cannot derive from JSONStreamMarshaler
// (generated records): specialise with
//   static void Marshal(const T&, JSONStream&);
//   static void Unmarshal(T&, JSONReader&);
template <class T>
struct JSONStreamCodec;

template <class T>
concept HasJSONStreamMarshal = requires(const T& v, JSONStream& s) { JSONStreamCodec<T>::Marshal(v, s); };

// Bytes that already are one JSON value, appended as they are.
struct RawJSON {
  std::string_view text;
};

// Appends s as a JSON string (quotes included). Control bytes are escaped,
// bytes that are not valid UTF-8 become U+FFFD so the output stays valid.
void AppendJSONString(std::string& out, std::string_view s);

class JSONStream {
 public:
  // indent_step 0 gives compact output.
  explicit JSONStream(int indent_step = 0) : step_(indent_step) {}

  const std::string& Buffer() const { return buf_; }
  std::string TakeBuffer() { return std::move(buf_); }
  size_t Len() const { return buf_.size(); }
  // Cuts the output back to an earlier length.
  void Truncate(size_t n) {
    if (n < buf_.size()) buf_.resize(n);
  }
  void Reserve(size_t n) { buf_.reserve(n); }
  // For encoders that append in place (base64 of a large item).
  std::string& MutableBuffer() { return buf_; }

  // The first error set stays until ClearError.
  const vesk::utils::Error& Err() const { return err_; }
  void SetError(vesk::utils::Error err) {
    if (!err_) err_ = std::move(err);
  }
  void ClearError() { err_ = vesk::utils::Error(); }

  int Indention() const { return level_; }
  void SetIndention(int level) { level_ = level; }
  int IndentionStep() const { return step_; }

  // One arbitrary value hung on the stream by a caller.
  const std::any& Attachment() const { return attachment_; }
  void SetAttachment(std::any a) { attachment_ = std::move(a); }

  void WriteRaw(std::string_view s) { buf_.append(s); }
  void WriteByte(char c) { buf_.push_back(c); }
  void WriteString(std::string_view s) { AppendJSONString(buf_, s); }
  void WriteUint64(uint64_t v);
  void WriteInt64(int64_t v);
  // Non-finite numbers have no JSON form: they set the error.
  void WriteFloat64(double v);
  void WriteBool(bool v) { buf_.append(v ? "true" : "false"); }
  void WriteNull() { buf_.append("null"); }
  // The key as a JSON string, then ":" (": " when the level is above 0).
  void WriteObjectField(std::string_view key) {
    WriteString(key);
    if (level_ > 0) {
      buf_.append(": ");
    } else {
      buf_.push_back(':');
    }
  }
  // A line feed and level - delta blanks, nothing at level 0.
  void WriteIndention(int delta) {
    if (level_ == 0) return;
    buf_.push_back('\n');
    int n = level_ - delta;
    if (n > 0) buf_.append(static_cast<size_t>(n), ' ');
  }

  // The general value encoder (see WriteVal below).
  template <class T>
  void WriteVal(const T& v);

 private:
  std::string buf_;
  vesk::utils::Error err_;
  int level_ = 0;
  int step_ = 0;
  std::any attachment_;
};

// General encoder for plain values. Types of other namespaces add their own
// overload of JSONStreamWriteValue (found by argument-dependent lookup) or
// specialise JSONStreamCodec.
inline void JSONStreamWriteValue(JSONStream& s, bool v) { s.WriteBool(v); }
inline void JSONStreamWriteValue(JSONStream& s, std::string_view v) { s.WriteString(v); }
inline void JSONStreamWriteValue(JSONStream& s, const std::string& v) { s.WriteString(v); }
inline void JSONStreamWriteValue(JSONStream& s, const char* v) { s.WriteString(v); }
inline void JSONStreamWriteValue(JSONStream& s, std::nullptr_t) { s.WriteNull(); }
inline void JSONStreamWriteValue(JSONStream& s, RawJSON v) { s.WriteRaw(v.text); }
inline void JSONStreamWriteValue(JSONStream& s, const JSONStreamMarshaler& v) { v.MarshalJSONStream(s); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void JSONStreamWriteValue(JSONStream& s, T v) {
  if constexpr (std::is_signed_v<T>) {
    s.WriteInt64(static_cast<int64_t>(v));
  } else {
    s.WriteUint64(static_cast<uint64_t>(v));
  }
}
template <class T>
  requires std::is_floating_point_v<T>
void JSONStreamWriteValue(JSONStream& s, T v) {
  s.WriteFloat64(static_cast<double>(v));
}
template <class T>
void JSONStreamWriteValue(JSONStream& s, const std::optional<T>& v);
template <class T>
void JSONStreamWriteValue(JSONStream& s, const std::vector<T>& v);
template <class T>
void JSONStreamWriteValue(JSONStream& s, const std::map<std::string, T>& v);

template <class T>
void JSONStream::WriteVal(const T& v) {
  if constexpr (std::is_base_of_v<JSONStreamMarshaler, T>) {
    v.MarshalJSONStream(*this);
  } else if constexpr (HasJSONStreamMarshal<T>) {
    JSONStreamCodec<T>::Marshal(v, *this);
  } else {
    JSONStreamWriteValue(*this, v);
  }
}

// Lists and maps open and close their brackets like the member helpers:
// "[]" and "{}" when empty, one member per line when indented.
template <class T>
void JSONStreamWriteValue(JSONStream& s, const std::optional<T>& v) {
  if (v) {
    s.WriteVal(*v);
  } else {
    s.WriteNull();
  }
}
template <class T>
void JSONStreamWriteValue(JSONStream& s, const std::vector<T>& v) {
  if (v.empty()) {
    s.WriteRaw("[]");
    return;
  }
  s.SetIndention(s.Indention() + s.IndentionStep());
  s.WriteByte('[');
  s.WriteIndention(0);
  bool first = true;
  for (const auto& e : v) {
    if (!first) {
      s.WriteByte(',');
      s.WriteIndention(0);
    }
    first = false;
    s.WriteVal(e);
  }
  s.WriteIndention(s.IndentionStep());
  s.SetIndention(s.Indention() - s.IndentionStep());
  s.WriteByte(']');
}
template <class T>
void JSONStreamWriteValue(JSONStream& s, const std::map<std::string, T>& v) {
  if (v.empty()) {
    s.WriteRaw("{}");
    return;
  }
  s.SetIndention(s.Indention() + s.IndentionStep());
  s.WriteByte('{');
  s.WriteIndention(0);
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) {
      s.WriteByte(',');
      s.WriteIndention(0);
    }
    first = false;
    s.WriteObjectField(k);
    s.WriteVal(e);
  }
  s.WriteIndention(s.IndentionStep());
  s.SetIndention(s.Indention() - s.IndentionStep());
  s.WriteByte('}');
}

}  // namespace vesk::client::utils
