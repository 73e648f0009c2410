/*
 * Places the brackets, commas and line breaks for objects and arrays written member by member.
 * Both writers share one pair of helpers, in which a true first flag means that no bracket has
 * been written yet.
 */
#include "client/utils/json_stream_helpers.h"

namespace vesk::client::utils {

namespace {

// The opening bracket on the first member, the separator before the others.
void Separate(JSONStream& s, bool& first, char open) {
  if (first) {
    first = false;
    s.SetIndention(s.Indention() + s.IndentionStep());
    s.WriteByte(open);
    s.WriteIndention(0);
    return;
  }
  s.WriteByte(',');
  s.WriteIndention(0);
}

void Close(JSONStream& s, bool first, const char* empty, char close) {
  if (first) {
    s.WriteRaw(empty);
    return;
  }
  // Must precede the level change: at level 0 WriteIndention writes nothing, and the outermost
  // bracket would lose its line feed.
  s.WriteIndention(s.IndentionStep());
  s.SetIndention(s.Indention() - s.IndentionStep());
  s.WriteByte(close);
}

}  // namespace

void JSONStreamObject::Field(std::string_view key) {
  Separate(s_, first_, '{');
  s_.WriteObjectField(key);
}

void JSONStreamObject::Time(std::string_view key, const vesk::utils::Time& t) {
  Field(key);
  s_.WriteString(t.FormatRFC3339());
}

void JSONStreamObject::End() { Close(s_, first_, "{}", '}'); }

void JSONStreamArray::Add() { Separate(s_, first_, '['); }

void JSONStreamArray::End() { Close(s_, first_, "[]", ']'); }

}  // namespace vesk::client::utils
