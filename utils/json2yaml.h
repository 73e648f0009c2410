#pragma once
// JSON to YAML in one pass: tokens are pulled through a 1024-byte buffer
// and each scalar is written as soon as it is read, so a document of any
// size converts in constant memory (apart from a single text).
//
// Layout: two blanks per level, keys as read (never quoted), numbers as
// read, texts double-quoted with YAML escapes, texts holding line breaks as
// literal blocks ("|-", or "|+" when they end with a line break; with an
// indentation indicator when the first line starts with a blank), empty
// lists and mappings as "[]" and "{}".
#include <iosfwd>

#include "utils/error.h"
#include "utils/io.h"

namespace vesk::utils {

// Converts one JSON value read from in (what follows it is not read). An
// input that starts with no JSON value writes nothing and is no error.
// Errors: the reader's (malformed JSON, a failed read); a failed write;
// both as "JSON2YAML: <write error> / <reader error>". What was written
// before an error stays written.
Error JSON2YAML(Writer& out, Reader& in);
Error JSON2YAML(std::ostream& out, std::istream& in);

}  // namespace vesk::utils
