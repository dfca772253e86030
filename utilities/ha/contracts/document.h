// The document toolkit: the one document type of the module and the few
// operations every part of it applies to documents.
//
// Documents are nlohmann::ordered_json: maps keep the order in which their
// members were inserted, and every output of the module depends on that
// order. A reference into an object is invalidated by an insert into the same
// object, so never hold one across an insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace utilities::ha {

using Document = nlohmann::ordered_json;

// The truth test: null, false, zero (integer or floating), the empty text, the
// empty list and the empty map are false-like; every other value is true-like.
bool is_true_like(const Document& value);

// Strict read of a map entry. Raises KeyError naming `key` when the entry is
// absent, TypeError when `doc` is not a map.
const Document& get_strict(const Document& doc, std::string_view key);
Document& get_strict(Document& doc, std::string_view key);

// Lenient read: the entry, or `fallback` (null unless given) when the entry is
// absent or `doc` is null. A `doc` that is neither a map nor null is a
// TypeError, since that is a fault of the caller rather than an absent key.
Document get_lenient(const Document& doc, std::string_view key, const Document& fallback = nullptr);

// True when `doc` is a map that holds `key`.
bool has_key(const Document& doc, std::string_view key);

// Whole-number conversion: an integer unchanged, a floating number with its
// fraction dropped toward zero, a text holding a decimal integer (optional
// sign, surrounding blanks allowed) as that integer. Null, booleans and
// everything else raise ValueError (TypeError for non-scalars), naming the
// value.
std::int64_t to_whole_number(const Document& value);
// The same, with `what` (e.g. "the record's 'timestamp'") put in front of the
// message of a failure; the error keeps its category.
std::int64_t to_whole_number(const Document& value, std::string_view what);

// How deep lists and maps may nest in a JSON text that loads reads. Every
// walk of a document (copy, comparison, writing) recurses once per level: a
// stored record nested tens of thousands deep would end the process with a
// stack overflow rather than be refused like any other bad text.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Reads one JSON text into a document: the same document, and the same
// nlohmann errors (parse_error, out_of_range), as Document::parse; a name
// given twice in one map keeps its first place and takes its last value.
// Lists and maps nested deeper than MAX_JSON_DEPTH raise parse_error.
// Every map and list is made at its final size, so reading a large record
// copies nothing while it grows.
Document loads(std::string_view text);

// An empty map with room for `names` members. A map grows by copying every
// member it holds, values and all (its entries cannot be moved), so a map
// built member by member is made at its final size.
Document map_with_room(std::size_t names);

// Compact JSON text: ", " between members and elements, ": " after a name,
// every character outside ASCII as \uXXXX escapes (lower-case hex, one escape
// per UTF-16 code unit), so the text is pure ASCII.
std::string dumps(const Document& doc);

// The same escaping, indented by `indent` blanks per level: every member and
// element on a line of its own, "," at the end of a line when another follows,
// empty lists and maps as their two brackets, no final line break.
std::string dumps_indented(const Document& doc, int indent = 4);

// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// A short, readable rendering of a value for messages: texts as they are,
// everything else as compact JSON.
std::string display_text(const Document& value);

}  // namespace utilities::ha
