/*
 * Builds paths in a state folder and reads the JSON objects kept there, with nullopt standing for
 * an absent or damaged file.
 */
#include "utilities/ha/health/kept_files.h"

#include <exception>
#include <fstream>
#include <sstream>

namespace utilities::ha::health {

std::string kept_file(const std::string& state_dir, const char* file) {
  return state_dir + "/" + file;
}

std::optional<Document> read_kept_document(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    Document doc = loads(text.str());
    // Valid JSON such as a list or a number is refused too.
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace utilities::ha::health
