// The stored form of a record: its compact JSON text, and the decoding that
// names what a stored text that is no record is.
#include <fmt/format.h>

#include <string>

#include "utilities/ha/store/database.h"

namespace utilities::ha::store {

std::string encode_document(const Document& doc) { return dumps(doc); }

Document decode_document(const std::string& text, const std::string& what, bool want_map) {
  Document doc;
  try {
    doc = loads(text);
  } catch (const Document::parse_error& error) {
    throw DataError(fmt::format("{} is not valid JSON: {}", what, error.what()));
  }
  if (want_map && !doc.is_object()) {
    throw DataError(fmt::format("{} is not a JSON map: {}", what, display_text(doc).substr(0, 80)));
  }
  return doc;
}

}  // namespace utilities::ha::store
