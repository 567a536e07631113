// Reading the JSON of songs and banks: the parser with its nesting limit and
// line numbers, and the small readers that turn JSON values into bytes and
// numbers or report, in one line each, why they cannot.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "authoring/song/song_format.h"

namespace viradaz::authoring {

using Json = nlohmann::ordered_json;

// Frees a document from its leaves up. The library's own destructor first
// reserves room for the widest array's elements; under memory exhaustion that
// allocation fails inside a destructor and ends the program. Emptied from the
// back, element by element, a document frees without allocating anything.
void releaseJson(Json& v) noexcept;

// Releases `doc` that way when it goes out of scope, also while an exception
// (std::bad_alloc) unwinds the stack. Declare it after the document.
class JsonRelease {
public:
    explicit JsonRelease(Json& doc) : doc_(doc) {}
    ~JsonRelease() { releaseJson(doc_); }
    JsonRelease(const JsonRelease&) = delete;
    JsonRelease& operator=(const JsonRelease&) = delete;

private:
    Json& doc_;
};

// Parses a JSON document. Nesting deeper than kMaxJsonDepth is refused while
// parsing, before anything is built; so are numbers beyond the range of a
// double (1e400). On failure `error` is "line N: ..." and nothing is returned.
std::optional<Json> parseJsonText(std::string_view text, std::string& error);

// A value as it is shown in messages, cut to about 40 characters.
std::string brief(const Json& v);

// The whole number a JSON value holds, if it holds one (also 3.0).
std::optional<int64_t> integerOf(const Json& v);

// Reads an integer within lo..hi, or reports why not.
std::optional<int64_t> readInt(const Json& v, int64_t lo, int64_t hi, const std::string& where,
                               Diagnostics& diag);

// A byte given as {"raw": N} (0..255) or as a number in lo..hi, stored plus `offset`.
std::optional<uint8_t> readRawOr(const Json& v, int64_t lo, int64_t hi, int64_t offset,
                                 const std::string& where, Diagnostics& diag);

// The readable form of a byte read by readRawOr: the number, or {"raw": N}.
Json rawOr(uint8_t byte, int lo, int hi, int offset);

// The fields an object of one kind may have. Checks an object against them,
// reporting each unknown field with the full list, so that no message names
// fewer fields than are allowed.
class FieldSet {
public:
    FieldSet(const char* kind, std::initializer_list<const char*> fields);
    bool has(const std::string& field) const;
    // "unknown channel field (channel, name, ...)"
    std::string unknownMessage() const;
    // Reports every field of `obj` that is not in the set, at where.field
    // (where + separator + field); returns true when there was none.
    bool check(const Json& obj, const std::string& where, Diagnostics& diag,
               const char* separator = ".") const;

private:
    std::string kind_;
    std::vector<std::string> fields_;
};

}  // namespace viradaz::authoring
