#pragma once
// The layer's own log: plain text lines on standard error, apart from the
// programs' structured log, each beginning with the local date and time.
#include <functional>
#include <string>
#include <string_view>

namespace vesk::busrpc {

// Writes "YYYY/MM/DD HH:MM:SS <text>" as one whole line.
void LogLine(std::string_view text);
// The same with "busrpc: " before the text.
void LogPrefixed(std::string_view text);

// Where whole lines (date included, no line break) go; the default writes
// them to standard error. An empty sink restores the default. Tests use it
// to read what the layer logs.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

// Where a program sends the texts instead (no date, "busrpc: " kept), so
// they join its own log in its format; a line sink still comes first. An
// empty one restores the lines.
using TextSink = std::function<void(std::string_view text)>;
void SetTextSink(TextSink sink);

}  // namespace vesk::busrpc
