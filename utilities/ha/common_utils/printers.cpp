// The report's two printers: the dash block and the aligned dataset.
#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

#include "utilities/ha/common_utils/common_utils.h"

namespace utilities::ha::common_utils {

namespace {

// Width on a terminal, counted in code points (UTF-8 continuation bytes do
// not count), so names outside ASCII keep the columns aligned.
std::size_t width_of(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // The bytes 0xC3 0xA9 of "é" count as one: 0xC3 & 0xC0 is 0xC0, 0xA9 & 0xC0 is 0x80.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Text already as wide as asked is returned whole, never cut; the test also keeps the unsigned
// width - w from wrapping.
std::string padded(const std::string& text, std::size_t width) {
  const std::size_t w = width_of(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string rtrim(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Measures every cell before it renders a line, since one late wide cell widens its column in the
// lines above too.
std::string format_table(const Document& rows) {
  std::vector<std::string> columns;
  for (const auto& row : rows) {
    for (const auto& [key, value] : row.items()) {
      // Rows with keys a, b and then b, c give the columns a, b, c.
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    }
  }
  std::vector<std::vector<std::string>> cells;
  std::vector<std::size_t> widths;
  // Starting from the header's width keeps a column at least as wide as its name.
  for (const auto& c : columns) widths.push_back(width_of(c));
  for (const auto& row : rows) {
    std::vector<std::string> line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const auto it = row.find(columns[i]);
      // The empty text holds the place, so that line[i] still belongs to columns[i] and widths[i]
      // in render.
      line.push_back(it == row.end() ? std::string() : display_text(*it));
      widths[i] = std::max(widths[i], width_of(line.back()));
    }
    cells.push_back(std::move(line));
  }
  const auto render = [&](const std::vector<std::string>& line) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0) text += "  ";
      text += padded(line[i], widths[i]);
    }
    // With widths 4 and 2, the cells "ab" and "" first make "ab" and six blanks, then just "ab".
    return rtrim(std::move(text)) + "\n";
  };
  std::string out = render(columns);
  std::vector<std::string> dashes;
  for (const auto w : widths) dashes.emplace_back(w, '-');
  out += render(dashes);
  for (const auto& line : cells) out += render(line);
  return out;
}

}  // namespace

std::string dash_block(const std::string& text) {
  std::string_view body = text;
  // Only one final newline is dropped: "a\n\n" still shows an empty line under the a.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::size_t longest = 0;
  for (std::size_t start = 0; start < body.size();) {
    // On the last line find gives npos, which min turns into the body's size; start then lands
    // past the end and stops the loop. For "ab\ncde" end is 2, then 6, and longest becomes 3.
    const std::size_t end = std::min(body.find('\n', start), body.size());
    longest = std::max(longest, width_of(body.substr(start, end - start)));
    start = end + 1;
  }
  std::string block;
  // Two rows of dashes, the body and three newlines: 2 * 3 + 6 + 3 = 15 bytes for "ab\ncde".
  block.reserve(2 * longest + body.size() + 3);
  block.append(longest, '-').append(1, '\n').append(body).append(1, '\n');
  block.append(longest, '-').append(1, '\n');
  return block;
}

std::string format_dataset(const Document& dataset) {
  if (dataset.is_object()) {
    std::size_t widest = 0;
    for (const auto& [key, value] : dataset.items()) widest = std::max(widest, width_of(key));
    std::string out;
    for (const auto& [key, value] : dataset.items()) {
      out += padded(key, widest);
      out += " : ";
      out += display_text(value);
      out += '\n';
    }
    return out;
  }
  if (dataset.is_array()) {
    // all_of is true for an empty list, and format_table would then write two bare newlines; the
    // empty test sends it to the loop, which writes nothing.
    const bool all_maps =
        !dataset.empty() && std::all_of(dataset.begin(), dataset.end(),
                                        [](const Document& e) { return e.is_object(); });
    if (all_maps) return format_table(dataset);
    std::string out;
    for (const auto& element : dataset) out += display_text(element) + "\n";
    return out;
  }
  return display_text(dataset) + "\n";
}

void CommonUtils::print_in_dash_string(std::ostream& out, const std::string& text,
                                       bool print_using_logger) {
  const std::string block = dash_block(text);
  if (print_using_logger) {
    // The log entry goes without the block's last newline. Even an empty text makes a block of
    // three newlines, so size() - 1 cannot wrap.
    logging_.get_ha_logger("utilities.ha.common_utils").info(block.substr(0, block.size() - 1));
    return;
  }
  out << block;
}

void CommonUtils::print_dataset(std::ostream& out, const Document& dataset) {
  out << format_dataset(dataset);
}

}  // namespace utilities::ha::common_utils
