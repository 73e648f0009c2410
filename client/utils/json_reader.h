#pragma once
// JSONReader: a pull reader over one JSON text held in memory, with a
// callback per object key and per array element, capture of a value's exact
// text, and a first-error-wins error. After an error every read gives a zero
// value and consumes nothing, so callers test the error once at the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vesk::client::utils {

enum class JSONValueType { Invalid, String, Number, Nil, Bool, Array, Object };

class JSONReader {
 public:
  // The reader keeps a view: the text must outlive it.
  explicit JSONReader(std::string_view input) : in_(input) {}

  const vesk::utils::Error& Err() const { return err_; }
  // Sets "<operation>: <message>" followed by a report of the position;
  // only the first error stays.
  void ReportError(std::string_view operation, std::string_view message);
  // Sets an error as it is (first one wins).
  void SetError(vesk::utils::Error err) {
    if (!err_) err_ = std::move(err);
  }

  // The kind of the next value, without consuming it.
  JSONValueType WhatIsNext();
  // True when only white space remains.
  bool AtEnd();
  size_t Offset() const { return pos_; }

  // Reads an object, calling cb(reader, key) with the reader placed at the
  // member's value; the callback must consume the value. null reads as an
  // empty object. Returns false on error or when the callback returns false.
  template <class F>
  bool ReadObjectCB(F&& cb);
  // Reads an array, calling cb(reader) for each element; null is an empty
  // array. The text of every element after the first starts right after the
  // preceding comma (blanks included).
  template <class F>
  bool ReadArrayCB(F&& cb);

  // A string (null gives the empty text).
  std::string ReadString();
  bool ReadBool();
  uint64_t ReadUint64();
  uint32_t ReadUint32();
  int64_t ReadInt64();
  double ReadFloat64();
  // Consumes null and returns true, or consumes nothing and returns false.
  bool ReadNil();
  // Skips one value, checking it is well formed.
  void Skip();
  // Skips one value and returns its text as written, white space before it
  // included. The view points into the input.
  std::string_view SkipAndReturnBytes();

 private:
  // Object and array steps used by the callback templates.
  enum class Open { Fail, Empty, Members };
  Open OpenObject();
  bool ObjectKey(std::string& scratch, std::string_view& key);
  int ObjectNext();  // 1 another member, 0 end, -1 error
  Open OpenArray();
  int ArrayNext();
  void Leave() { --depth_; }

  char NextToken();  // skips white space and consumes one byte; 0 at end or after an error
  char Peek();       // skips white space; 0 at end or after an error
  bool ReadStringTo(std::string& out, std::string_view& view);
  void SkipNumber();
  void SkipString();
  void ExpectLiteral(std::string_view rest, std::string_view op);

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  vesk::utils::Error err_;
};

template <class F>
bool JSONReader::ReadObjectCB(F&& cb) {
  Open o = OpenObject();
  if (o == Open::Fail) return false;
  if (o == Open::Empty) return true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    if (!ObjectKey(scratch, key)) break;
    if (!cb(*this, key)) {
      Leave();
      return false;
    }
    int n = ObjectNext();
    if (n == 1) continue;
    Leave();
    return n == 0;
  }
  Leave();
  return false;
}

template <class F>
bool JSONReader::ReadArrayCB(F&& cb) {
  Open o = OpenArray();
  if (o == Open::Fail) return false;
  if (o == Open::Empty) return true;
  for (;;) {
    if (!cb(*this)) {
      Leave();
      return false;
    }
    int n = ArrayNext();
    if (n == 1) continue;
    Leave();
    return n == 0;
  }
}

}  // namespace vesk::client::utils
