#pragma once
// Member-by-member writers of one JSON object or array, and the generic
// list and record helpers. The opening bracket waits for the first member,
// so a writer can skip any field in one forward pass and an object whose
// fields were all skipped is still "{}".
#include <memory>
#include <string_view>
#include <vector>

#include "client/utils/json_reader.h"
#include "client/utils/json_stream.h"
#include "utils/time.h"

namespace vesk::client::utils {

class JSONStreamObject {
 public:
  explicit JSONStreamObject(JSONStream& s) : s_(s) {}

  // The separator and the key; the caller writes the value.
  void Field(std::string_view key);
  void Bool(std::string_view key, bool v) {
    Field(key);
    s_.WriteBool(v);
  }
  // Nothing when false.
  void OEBool(std::string_view key, bool v) {
    if (v) Bool(key, true);
  }
  void String(std::string_view key, std::string_view v) {
    Field(key);
    s_.WriteString(v);
  }
  template <class Range>
  void StringList(std::string_view key, const Range& list);
  void Uint32(std::string_view key, uint32_t v) {
    Field(key);
    s_.WriteUint64(v);
  }
  void Uint64(std::string_view key, uint64_t v) {
    Field(key);
    s_.WriteUint64(v);
  }
  void Uint(std::string_view key, size_t v) {
    Field(key);
    s_.WriteUint64(static_cast<uint64_t>(v));
  }
  // RFC 3339 in the time's own zone, whole seconds.
  void Time(std::string_view key, const vesk::utils::Time& t);
  // Nothing for the zero time.
  void TimeOE(std::string_view key, const vesk::utils::Time& t) {
    if (!t.IsZero()) Time(key, t);
  }
  template <class T>
  void Val(std::string_view key, const T& v) {
    Field(key);
    s_.WriteVal(v);
  }
  // Called exactly once.
  void End();

  JSONStream& stream() { return s_; }

 private:
  JSONStream& s_;
  bool first_ = true;
};

class JSONStreamArray {
 public:
  explicit JSONStreamArray(JSONStream& s) : s_(s) {}

  // The separator before the next element; the caller writes it.
  void Add();
  void String(std::string_view v) {
    Add();
    s_.WriteString(v);
  }
  template <class T>
  void Val(const T& v) {
    Add();
    s_.WriteVal(v);
  }
  void End();

  JSONStream& stream() { return s_; }

 private:
  JSONStream& s_;
  bool first_ = true;
};

template <class Range>
void JSONStreamObject::StringList(std::string_view key, const Range& list) {
  Field(key);
  JSONStreamArray a(s_);
  for (const auto& e : list) a.String(std::string_view(e));
  a.End();
}

namespace detail {
template <class T>
void MarshalRecord(const T& v, JSONStream& s) {
  if constexpr (std::is_base_of_v<JSONStreamMarshaler, T>) {
    v.MarshalJSONStream(s);
  } else {
    JSONStreamCodec<T>::Marshal(v, s);
  }
}
// A list element may be a record or a pointer to one (protobuf repeated
// fields hand out references, vectors of unique_ptr hand out pointers).
template <class T>
const T& Deref(const T& v) {
  return v;
}
template <class T>
const T& Deref(const T* v) {
  return *v;
}
template <class T>
const T& Deref(const std::unique_ptr<T>& v) {
  return *v;
}
template <class T>
const T& Deref(const std::shared_ptr<T>& v) {
  return *v;
}
}  // namespace detail

// The JSON array of the records' own forms. The bracket opens at once, so
// an empty list written indented is "[", a line feed, L blanks, a line feed,
// L - S blanks and "]". Stops after the first record that leaves an error on
// the stream, leaving the array open.
template <class Range>
void JSONStreamWriteArray(JSONStream& s, const Range& list) {
  s.SetIndention(s.Indention() + s.IndentionStep());
  s.WriteByte('[');
  s.WriteIndention(0);
  bool first = true;
  for (const auto& e : list) {
    if (!first) {
      s.WriteByte(',');
      s.WriteIndention(0);
    }
    first = false;
    detail::MarshalRecord(detail::Deref(e), s);
    if (s.Err()) return;
  }
  s.WriteIndention(s.IndentionStep());
  s.SetIndention(s.Indention() - s.IndentionStep());
  s.WriteByte(']');
}

// Reads one record into a new value; none when the reader holds an error
// afterwards. null reads as an empty record.
template <class T>
std::unique_ptr<T> JSONStreamReadPointer(JSONReader& r) {
  auto v = std::make_unique<T>();
  JSONStreamCodec<T>::Unmarshal(*v, r);
  if (r.Err()) return nullptr;
  return v;
}

// Reads a list of records; null is an empty list. After a failure the list
// holds the records read before it and the reader holds the error.
template <class T>
std::vector<std::unique_ptr<T>> JSONStreamReadArray(JSONReader& r) {
  std::vector<std::unique_ptr<T>> out;
  r.ReadArrayCB([&](JSONReader& rr) {
    auto v = std::make_unique<T>();
    JSONStreamCodec<T>::Unmarshal(*v, rr);
    if (rr.Err()) return false;
    out.push_back(std::move(v));
    return true;
  });
  return out;
}

}  // namespace vesk::client::utils
