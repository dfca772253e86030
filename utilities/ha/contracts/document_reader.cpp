// Reading a JSON text into a document (loads): a scanner of its own for the
// texts the module writes and reads back by the thousand (stored records, the
// registry), and the library's parser for every other text, so that what is
// read and every error raised stay the library's own.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha {

namespace {

// Builds the document of a JSON text from the parser's events. The values of
// the maps and lists still open wait on one stack, each with its name when
// its container is a map; a container, once closed, takes its values off the
// stack at its final size. (The parser's own builder inserts into the map
// while it reads, and a map of names and values grows by copying what it
// already holds.)
class DocumentBuilder {
 public:
  static constexpr std::size_t kRoomAdded = 4;

  using number_integer_t = Document::number_integer_t;
  using number_unsigned_t = Document::number_unsigned_t;
  using number_float_t = Document::number_float_t;
  using string_t = Document::string_t;
  using binary_t = Document::binary_t;

  bool null() { return value(Document(nullptr)); }
  bool boolean(bool b) { return value(Document(b)); }
  bool number_integer(number_integer_t n) { return value(Document(n)); }
  bool number_unsigned(number_unsigned_t n) { return value(Document(n)); }
  bool number_float(number_float_t n, const string_t& /*text*/) { return value(Document(n)); }
  // The parser clears its text buffer before the next token, so the text
  // may be taken.
  bool string(string_t& s) { return value(Document(std::move(s))); }
  bool binary(binary_t& b) { return value(Document::binary(std::move(b))); }
  bool key(string_t& name) {
    name_ = std::move(name);
    return true;
  }
  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_object() {
    Open closing = close();
    Document map = Document::object();
    auto& members = map.get_ref<Document::object_t&>();
    // The outermost map has room for the few names its reader adds (a
    // record's node id, name, mode and collection time): one more name
    // would make it grow, copying every member.
    members.reserve(pending_.size() - closing.first + (open_.empty() ? kRoomAdded : 0));
    for (std::size_t i = closing.first; i < pending_.size(); ++i) {
      auto& [name, member] = pending_[i];
      const auto same = std::find_if(members.begin(), members.end(),
                                     [&name = name](const auto& m) { return m.first == name; });
      if (same != members.end()) {
        same->second = std::move(member);
      } else {
        members.Document::object_t::Container::emplace_back(std::move(name), std::move(member));
      }
    }
    pending_.resize(closing.first);
    return place(std::move(map), std::move(closing.name));
  }
  bool end_array() {
    Open closing = close();
    Document list = Document::array();
    auto& elements = list.get_ref<Document::array_t&>();
    elements.reserve(pending_.size() - closing.first);
    for (std::size_t i = closing.first; i < pending_.size(); ++i)
      elements.push_back(std::move(pending_[i].second));
    pending_.resize(closing.first);
    return place(std::move(list), std::move(closing.name));
  }
  // The parser's own builder raises the error it is given, of its own type.
  template <class Error>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Error& error) {
    throw error;
  }

  Document take() { return std::move(root_); }

 private:
  struct Open {
    std::size_t first;  // its first value's place on the stack
    bool map;
    std::string name;  // its own name in the map that holds it
  };

  // The name of the value that comes now: the last key inside a map, none
  // inside a list or at the top.
  std::string name_of_next() {
    return !open_.empty() && open_.back().map ? std::move(name_) : std::string();
  }
  bool open(bool map) {
    if (open_.size() >= MAX_JSON_DEPTH) {
      throw Document::parse_error::create(101, 0,
                                          "syntax error: lists and maps nested deeper than " +
                                              std::to_string(MAX_JSON_DEPTH) + " levels",
                                          nullptr);
    }
    open_.push_back({pending_.size(), map, name_of_next()});
    return true;
  }
  Open close() {
    Open closing = std::move(open_.back());
    open_.pop_back();
    return closing;
  }
  bool value(Document&& v) { return place(std::move(v), name_of_next()); }
  bool place(Document&& v, std::string&& name) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else {
      pending_.emplace_back(std::move(name), std::move(v));
    }
    return true;
  }

  std::vector<Open> open_;
  std::vector<std::pair<std::string, Document>> pending_;
  std::string name_;
  Document root_;
};

// The scanner: strict JSON of ASCII text (what dumps writes), feeding the
// same builder as the library's parser. It reads exactly what that parser
// reads the same way, and gives up (nullopt) on anything else: a syntax
// error, a byte outside ASCII, a byte order mark, a lone surrogate, an
// integer past 64 bits, a number the library would read differently. The
// library's parser then reads the text again and decides, with its own
// errors. (The library's own lexer keeps every character it reads for its
// messages and converts numbers through the C library: most of a large
// record's reading.)
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Document> read() {
    try {
      if (!value_sequence()) return std::nullopt;
    } catch (const Document::exception&) {
      return std::nullopt;  // the builder's own refusal: the library's parser raises it
    }
    return builder_.take();
  }

 private:
  // The characters a text holds as they are: printable ASCII but '"' and '\\'.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = true;
    plain['"'] = false;
    plain['\\'] = false;
    return plain;
  }();

  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  // Every value of the text, with an explicit stack of the lists and maps
  // open ('[' or '{'), so that no nesting recurses.
  bool value_sequence() {
    std::string open;
    blanks();
    for (;;) {
      // A value is due.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          builder_.start_object(static_cast<std::size_t>(-1));
          blanks();
          if (at('}')) {
            ++p_;
            builder_.end_object();
            break;
          }
          open.push_back('{');
          if (!name()) return false;
          continue;
        case '[':
          ++p_;
          builder_.start_array(static_cast<std::size_t>(-1));
          blanks();
          if (at(']')) {
            ++p_;
            builder_.end_array();
            break;
          }
          open.push_back('[');
          continue;
        case '"': {
          std::string s;
          if (!text(s)) return false;
          builder_.string(s);
          break;
        }
        case 't':
          if (!literal("true")) return false;
          builder_.boolean(true);
          break;
        case 'f':
          if (!literal("false")) return false;
          builder_.boolean(false);
          break;
        case 'n':
          if (!literal("null")) return false;
          builder_.null();
          break;
        default:
          if (!number()) return false;
          break;
      }
      // A value was read: what follows it closes its containers or
      // separates it from the next.
      for (;;) {
        blanks();
        if (open.empty()) return p_ == end_;
        if (at(',')) {
          ++p_;
          blanks();
          if (open.back() == '{' && !name()) return false;
          break;
        }
        if (at(open.back() == '{' ? '}' : ']')) {
          ++p_;
          if (open.back() == '{') {
            builder_.end_object();
          } else {
            builder_.end_array();
          }
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  // A member's name and its ':'; the value is due after it.
  bool name() {
    std::string s;
    if (!at('"') || !text(s)) return false;
    builder_.key(s);
    blanks();
    if (!at(':')) return false;
    ++p_;
    blanks();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // A quoted text at p_, into `out`.
  bool text(std::string& out) {
    ++p_;  // the opening quote
    const char* run = p_;
    for (;;) {
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      out.append(run, p_);
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control character or a byte outside ASCII
      if (!escape(out)) return false;
      run = p_;
    }
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8(code, out);
    return true;
  }

  bool hex4(std::uint32_t& code) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      code = (code << 4) | digit;
    }
    return true;
  }

  static void utf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: a whole number as the
  // library reads it (without a sign unsigned, with one signed), anything
  // else as a double rounded as strtod rounds it.
  bool number() {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) {
        const auto d = static_cast<std::uint64_t>(*p_++ - '0');
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
      }
    }
    bool whole = true;
    if (at('.')) {
      whole = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (at('e') || at('E')) {
      whole = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (whole) {
      // Past 64 bits the library reads a double instead: left to it.
      if (overflow) return false;
      if (!negative) {
        builder_.number_unsigned(magnitude);
        return true;
      }
      if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
      builder_.number_integer(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                                  ? INT64_MIN
                                  : -static_cast<std::int64_t>(magnitude));
      return true;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(start, p_, value);
    // Out of range (an overflow the library refuses, an underflow it reads
    // through the C library): left to it.
    if (error != std::errc() || end != p_ || !std::isfinite(value)) return false;
    builder_.number_float(value, no_text_);
    return true;
  }

  const char* p_;
  const char* end_;
  DocumentBuilder builder_;
  const std::string no_text_;
};

}  // namespace

Document loads(std::string_view text) {
  if (std::optional<Document> read = Scanner(text).read()) return std::move(*read);
  DocumentBuilder builder;
  Document::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

}  // namespace utilities::ha
