// A reader of RFC 5322 address lists (sections 3.2 and 3.4, with the obsolete
// forms of section 4 that are still written). Each rule is one member that
// either reads its text and moves on, or leaves the position where it was and
// answers false, so that the alternatives of a rule can be tried in turn.
#include "utilities/ha/contracts/mailboxes.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utilities::ha {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A letter of an atom: ASCII letters, digits and the RFC's own list, and every
// byte of a UTF-8 sequence (RFC 6532).
bool is_atom_letter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Any control character but a tab. A folded header line (CRLF and a blank) is
// valid inside a header, but never in one stored value.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
  }
  return false;
}

class AddressListReader {
 public:
  explicit AddressListReader(std::string_view text) : text_(text) {}

  // address-list, with empty elements allowed: [address] *("," [address]).
  std::optional<std::vector<std::string>> read() {
    std::vector<std::string> addresses;
    for (;;) {
      if (!blanks_and_comments()) return std::nullopt;
      if (at_end()) return addresses;
      if (take(',')) continue;
      if (!address(addresses)) return std::nullopt;
      if (!blanks_and_comments()) return std::nullopt;
      if (at_end()) return addresses;
      if (!take(',')) return std::nullopt;
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::string taken_since(std::size_t start) const {
    return std::string(text_.substr(start, pos_ - start));
  }

  // CFWS: blanks and comments, any number of them. False only for a comment
  // that does not close.
  bool blanks_and_comments() {
    for (;;) {
      while (is_blank(peek())) ++pos_;
      if (peek() != '(') return true;
      if (!comment()) return false;
    }
  }

  // "(" ... ")", nested comments and quoted pairs inside. The control
  // characters were refused before reading, so every other byte is text.
  bool comment() {
    const std::size_t start = pos_;
    ++pos_;
    int depth = 1;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        if (at_end()) break;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return true;
      }
    }
    pos_ = start;
    return false;
  }

  // A quoted string, its quotes included.
  bool quoted_string(std::string& out) {
    const std::size_t start = pos_;
    if (!take('"')) return false;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        if (at_end()) break;
        ++pos_;
      } else if (c == '"') {
        out = taken_since(start);
        return true;
      }
    }
    pos_ = start;
    return false;
  }

  // An atom, or with `quoted_too` a word (atom or quoted string), with the
  // blanks and comments around it; `out` gets the atom or the quoted string.
  bool word(std::string& out, bool quoted_too = true) {
    const std::size_t save = pos_;
    std::string text;
    if (blanks_and_comments()) {
      if (peek() == '"') {
        if (quoted_too && quoted_string(text) && blanks_and_comments()) {
          out = std::move(text);
          return true;
        }
      } else if (is_atom_letter(peek())) {
        const std::size_t start = pos_;
        while (!at_end() && is_atom_letter(peek())) ++pos_;
        text = taken_since(start);
        if (blanks_and_comments()) {
          out = std::move(text);
          return true;
        }
      }
    }
    pos_ = save;
    return false;
  }

  // word *("." word): a local part (dot-atom, quoted string or their
  // obsolete mix); with atoms alone, a domain of names.
  bool dotted_words(std::string& out, bool quoted_too) {
    const std::size_t save = pos_;
    std::string text;
    for (;;) {
      std::string piece;
      if (!word(piece, quoted_too)) {
        pos_ = save;
        return false;
      }
      text += piece;
      if (!take('.')) break;
      text += '.';
    }
    out = std::move(text);
    return true;
  }

  // A domain: names separated by dots, or a literal in brackets.
  bool domain(std::string& out) {
    const std::size_t save = pos_;
    if (blanks_and_comments() && peek() == '[') {
      const std::size_t start = pos_++;
      while (!at_end() && peek() != ']' && peek() != '[') {
        if (peek() == '\\') ++pos_;  // the obsolete quoted pair
        if (!at_end()) ++pos_;
      }
      if (take(']')) {
        std::string literal = taken_since(start);
        if (blanks_and_comments()) {
          out = std::move(literal);
          return true;
        }
      }
      pos_ = save;
      return false;
    }
    pos_ = save;
    return dotted_words(out, false);
  }

  // local-part "@" domain.
  bool addr_spec(std::string& out) {
    const std::size_t save = pos_;
    std::string local;
    std::string name;
    if (dotted_words(local, true) && take('@') && domain(name)) {
      out = local + "@" + name;
      return true;
    }
    pos_ = save;
    return false;
  }

  // "<" addr-spec ">", blanks and comments around.
  bool angle_addr(std::string& out) {
    const std::size_t save = pos_;
    if (blanks_and_comments() && take('<') && addr_spec(out) && take('>') &&
        blanks_and_comments()) {
      return true;
    }
    pos_ = save;
    return false;
  }

  // A display name: words, and (obsolete, still written) dots between them,
  // "J. Smith".
  bool phrase() {
    std::string ignored;
    if (!word(ignored)) return false;
    while (word(ignored) || take('.')) {
    }
    return true;
  }

  // name-addr or addr-spec.
  bool mailbox(std::vector<std::string>& addresses) {
    const std::size_t save = pos_;
    std::string address;
    if (phrase() && angle_addr(address)) {
      addresses.push_back(std::move(address));
      return true;
    }
    pos_ = save;
    if (angle_addr(address) || addr_spec(address)) {
      addresses.push_back(std::move(address));
      return true;
    }
    pos_ = save;
    return false;
  }

  // display-name ":" [mailbox *("," [mailbox])] ";".
  bool group(std::vector<std::string>& addresses) {
    const std::size_t save = pos_;
    std::vector<std::string> members;
    if (phrase() && take(':')) {
      for (;;) {
        if (!blanks_and_comments()) break;
        if (take(';')) {
          if (!blanks_and_comments()) break;
          addresses.insert(addresses.end(), members.begin(), members.end());
          return true;
        }
        if (take(',')) continue;
        if (!mailbox(members) || !blanks_and_comments()) break;
        if (peek() != ';' && !take(',')) break;
      }
    }
    pos_ = save;
    return false;
  }

  bool address(std::vector<std::string>& addresses) {
    return mailbox(addresses) || group(addresses);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> mailbox_addresses(std::string_view text) {
  if (has_control_character(text)) return std::nullopt;
  return AddressListReader(text).read();
}

}  // namespace utilities::ha
