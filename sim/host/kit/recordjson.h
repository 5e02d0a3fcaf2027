// The one writer of node records as JSON, for the command line and the server alike: the same
// records give the same bytes wherever they are printed.
//
// Written straight from the add-on's result array into the caller's buffer: the six keys are made
// once per call, each text goes from UTF-16 to escaped UTF-8 in one pass, and no document tree is
// built. A record's keys come in the record's own order:
//
//   [{"name":"T301","displayName":"Tank T301","id":"54564b31.1f.0.0.0.0",
//     "path":"RiversideWaterWorks/Storage/T301","displayPath":"Riverside water works/Storage/Tank T301",
//     "hasChildren":true}, ...]
//
// What a record lacks is written as ReadRecord reads it: a missing text is "", a missing or null
// REF is null, a missing flag is false. A text is written as the add-on gave it up to its first
// zero; a lone surrogate becomes U+FFFD, as Utf8 does. Strings are escaped as JSON requires: the
// quote, the backslash and every control character below U+0020 (\b \f \n \r \t, the others as
// \u00XX); nothing else, so non-ASCII text stays as it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/koarray.h"

namespace host {

// The layout that the command line and the server both print records in: compact (the API's
// answers are for programs, and a level of 100,000 children is a sixth smaller so).
constexpr int kRecordsJsonIndent = -1;

// Appends the result's records to out as a JSON array. `indent` < 0: compact; otherwise that many
// spaces per level, one key per line.
// False, with error set and out as it was, when the result is null, does not tell its size or
// holds an element that is not a node record.
//
// `extra`, when given, is called for each record after its six keys, with the record's REF (null
// when it has none) and out, to which it may append more pairs as `,"key":value` (in the compact
// layout; the caller writes them as the layout needs).
using RecordExtra = std::function<void(const KoRefBlock* id, std::string& out)>;
bool AppendRecordsJson(IKoArrayVariant* result, std::string& out, std::string& error, int indent = -1,
                       const RecordExtra& extra = {});

// Appends a JSON string (with its quotes) of n UTF-16 units, escaped as above.
void AppendJsonString(std::string& out, const char16_t* text, size_t n);
void AppendJsonString(std::string& out, std::u16string_view text);

}  // namespace host
