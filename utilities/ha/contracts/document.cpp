#include "utilities/ha/contracts/document.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha {

bool is_true_like(const Document& value) {
  switch (value.type()) {
    case Document::value_t::null:
    case Document::value_t::discarded:
      return false;
    case Document::value_t::boolean:
      return value.get<bool>();
    case Document::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Document::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Document::value_t::number_float:
      return value.get<double>() != 0.0;
    case Document::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Document::value_t::array:
    case Document::value_t::object:
    case Document::value_t::binary:
      return !value.empty();
  }
  return false;
}

namespace {

[[noreturn]] void throw_not_a_map(std::string_view key, const Document& doc) {
  throw TypeError("cannot read key '" + std::string(key) + "' of a " + doc.type_name() +
                  " value: a map is required");
}

}  // namespace

const Document& get_strict(const Document& doc, std::string_view key) {
  if (!doc.is_object()) throw_not_a_map(key, doc);
  auto it = doc.find(key);
  if (it == doc.end()) throw KeyError(std::string(key));
  return *it;
}

Document& get_strict(Document& doc, std::string_view key) {
  if (!doc.is_object()) throw_not_a_map(key, doc);
  auto it = doc.find(key);
  if (it == doc.end()) throw KeyError(std::string(key));
  return *it;
}

Document get_lenient(const Document& doc, std::string_view key, const Document& fallback) {
  if (doc.is_null()) return fallback;
  if (!doc.is_object()) throw_not_a_map(key, doc);
  auto it = doc.find(key);
  return it == doc.end() ? fallback : *it;
}

bool has_key(const Document& doc, std::string_view key) {
  return doc.is_object() && doc.find(key) != doc.end();
}

namespace {

std::int64_t parse_decimal_text(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  std::size_t digits = begin;
  if (digits < end && (text[digits] == '+' || text[digits] == '-')) ++digits;
  bool all_digits = digits < end;
  for (std::size_t i = digits; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') all_digits = false;
  }
  if (!all_digits) {
    throw ValueError("not a whole number: the text \"" + text + "\" holds no decimal integer");
  }
  std::int64_t result = 0;
  const char* first = text.data() + (text[begin] == '+' ? begin + 1 : begin);
  auto [ptr, ec] = std::from_chars(first, text.data() + end, result);
  if (ec != std::errc() || ptr != text.data() + end) {
    throw ValueError("not a whole number: the text \"" + text + "\" is out of range");
  }
  return result;
}

}  // namespace

std::int64_t to_whole_number(const Document& value) {
  switch (value.type()) {
    case Document::value_t::number_integer:
      return value.get<std::int64_t>();
    case Document::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ValueError("not a whole number in range: " + std::to_string(u));
      }
      return static_cast<std::int64_t>(u);
    }
    case Document::value_t::number_float: {
      double d = value.get<double>();
      double t = std::trunc(d);
      // 2^63 itself does not fit; every double below it does.
      if (!std::isfinite(d) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        throw ValueError("not a whole number in range: " + dumps(value));
      }
      return static_cast<std::int64_t>(t);
    }
    case Document::value_t::string:
      return parse_decimal_text(value.get_ref<const std::string&>());
    case Document::value_t::null:
      throw ValueError("not a whole number: null");
    case Document::value_t::boolean:
      throw ValueError("not a whole number: the boolean " + dumps(value));
    default:
      throw TypeError(std::string("not a whole number: a ") + value.type_name() + " value");
  }
}

std::int64_t to_whole_number(const Document& value, std::string_view what) {
  try {
    return to_whole_number(value);
  } catch (const TypeError& e) {
    throw TypeError(std::string(what) + ": " + e.what());
  } catch (const ValueError& e) {
    throw ValueError(std::string(what) + ": " + e.what());
  }
}

// ---------------------------------------------------------------------------
// The JSON writer. It writes exactly what the appliance's other services and
// the integration runtime read back: pure ASCII, ", " and ": " separators, and
// numbers in the shortest form that reads back to the same value.
//
// The report of a large cluster is megabytes of text, so the writer appends
// through a raw cursor into a reused buffer, copies plain characters without
// a capacity test per byte and finds the characters that need an escape with
// one table look-up each.

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a byte of a text becomes: 0 copied as it is, 1 escaped as \u00XX, 2 the
// start of a multi-byte UTF-8 sequence, otherwise the letter of its two-character
// escape (\" \\ \n \r \t \b \f).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t[0x7F] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// The text being written. It goes into a buffer of this thread that keeps its
// size from one document to the next, so a large document is written without
// regrowing (and copying, and faulting in) the buffer on every call; the
// result is one exact copy of what was written.
class Output {
 public:
  Output()
      : owns_scratch_(!scratch_in_use()),
        buf_(owns_scratch_ ? scratch() : own_),
        cur_(buf_.data()),
        end_(buf_.data() + buf_.size()) {
    if (owns_scratch_) scratch_in_use() = true;
  }
  ~Output() {
    if (!owns_scratch_) return;
    scratch_in_use() = false;
    // A buffer left large by one huge document is not kept for the process.
    if (buf_.size() > kKeptScratchBytes) std::string(kInitialBytes, '\0').swap(buf_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      grow(n);
  }
  [[gnu::always_inline]] void put(char c) {
    reserve(1);
    *cur_++ = c;
  }
  [[gnu::always_inline]] void put(const char* data, std::size_t n) {
    reserve(n);
    std::memcpy(cur_, data, n);
    cur_ += n;
  }
  [[gnu::always_inline]] void put(std::string_view s) { put(s.data(), s.size()); }
  // Writes without a capacity test: the caller has reserved room.
  [[gnu::always_inline]] void put_unchecked(char c) { *cur_++ = c; }
  char*& cursor() { return cur_; }

  std::string take() const {
    return std::string(buf_.data(), static_cast<std::size_t>(cur_ - buf_.data()));
  }

 private:
  static constexpr std::size_t kInitialBytes = 4096;
  static constexpr std::size_t kKeptScratchBytes = 16u << 20;

  static std::string& scratch() {
    thread_local std::string buffer(kInitialBytes, '\0');
    return buffer;
  }
  // A writer started while another one of this thread is still writing
  // (nothing does so today) gets a buffer of its own.
  static bool& scratch_in_use() {
    thread_local bool in_use = false;
    return in_use;
  }

  [[gnu::noinline]] void grow(std::size_t need) {
    const std::size_t used = static_cast<std::size_t>(cur_ - buf_.data());
    buf_.resize(std::max(buf_.size() * 2, used + need));
    cur_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }

  bool owns_scratch_;
  std::string own_ = std::string(kInitialBytes, '\0');
  std::string& buf_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

void append_u_escape(Output& out, unsigned code_unit) {
  const char buf[6] = {'\\',
                       'u',
                       kHex[(code_unit >> 12) & 0xF],
                       kHex[(code_unit >> 8) & 0xF],
                       kHex[(code_unit >> 4) & 0xF],
                       kHex[code_unit & 0xF]};
  out.put(buf, 6);
}

[[noreturn]] void throw_bad_utf8(std::size_t offset) {
  throw ValueError("cannot write a text as JSON: invalid UTF-8 at byte " + std::to_string(offset));
}

// Decodes the multi-byte UTF-8 sequence at p[i] and writes it as one or two
// \u escapes; returns its length. Rejects what is not well formed.
std::size_t write_multibyte(Output& out, const unsigned char* p, std::size_t n, std::size_t i) {
  const unsigned char c = p[i];
  unsigned cp;
  std::size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    cp = c & 0x1F;
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cp = c & 0x0F;
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cp = c & 0x07;
    len = 4;
  } else {
    throw_bad_utf8(i);
  }
  if (i + len > n) throw_bad_utf8(i);
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) throw_bad_utf8(i + k);
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    throw_bad_utf8(i);
  }
  if (cp >= 0x10000) {
    const unsigned v = cp - 0x10000;
    append_u_escape(out, 0xD800 + (v >> 10));
    append_u_escape(out, 0xDC00 + (v & 0x3FF));
  } else {
    append_u_escape(out, cp);
  }
  return len;
}

void write_string(Output& out, const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Room for the quotes and the text when nothing needs an escape, the
  // common case: plain bytes are copied without a capacity test, and each
  // escape reserves room for itself and for the rest of the text.
  out.reserve(n + 2);
  char* cur = out.cursor();
  *cur++ = '"';
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    const char kind = kEscape[c];
    if (kind == 0) {
      *cur++ = static_cast<char>(c);
      ++i;
      continue;
    }
    out.cursor() = cur;
    // The longest escape writes 12 bytes (a surrogate pair) for 4 of input.
    out.reserve(12 + (n - i) + 1);
    if (kind == 1) {
      append_u_escape(out, c);  // other controls and DEL
      ++i;
    } else if (kind == 2) {
      i += write_multibyte(out, p, n, i);
    } else {
      const char esc[2] = {'\\', kind};
      out.put(esc, 2);
      ++i;
    }
    cur = out.cursor();
  }
  *cur++ = '"';
  out.cursor() = cur;
}

// Floating numbers as the shortest text that reads back to the same value:
// fixed notation while the decimal point lies within 16 digits of the first
// digit (and no more than 4 zeros follow it), exponent notation otherwise;
// a whole value keeps ".0" so it reads back as a floating number.
void write_float(Output& out, double d) {
  if (std::isnan(d)) {
    out.put("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.put(d < 0 ? std::string_view("-Infinity") : std::string_view("Infinity"));
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  char digits[32];
  int ndigits = 0;
  for (std::size_t k = 0; k < e_pos; ++k) {
    if (sci[k] != '.') digits[ndigits++] = sci[k];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  const int decpt = exponent + 1;  // position of the decimal point after the first digit
  const auto nd = static_cast<std::size_t>(ndigits);
  // Fixed notation is at most 16 digits + 4 zeros + sign, point and ".0".
  out.reserve(48);
  if (negative) out.put_unchecked('-');
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out.put("0.", 2);
      for (int k = 0; k < -decpt; ++k) out.put_unchecked('0');
      out.put(digits, nd);
    } else if (decpt >= ndigits) {
      out.put(digits, nd);
      for (int k = 0; k < decpt - ndigits; ++k) out.put_unchecked('0');
      out.put(".0", 2);
    } else {
      out.put(digits, static_cast<std::size_t>(decpt));
      out.put_unchecked('.');
      out.put(digits + decpt, nd - static_cast<std::size_t>(decpt));
    }
  } else {
    out.put_unchecked(digits[0]);
    if (ndigits > 1) {
      out.put_unchecked('.');
      out.put(digits + 1, nd - 1);
    }
    out.put('e');
    int e = decpt - 1;
    out.put(e < 0 ? '-' : '+');
    if (e < 0) e = -e;
    if (e < 10) out.put('0');
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, e);
    out.put(ebuf, static_cast<std::size_t>(er.ptr - ebuf));
  }
}

template <typename Int>
void write_integer(Output& out, Int v) {
  out.reserve(24);
  char*& cur = out.cursor();
  cur = std::to_chars(cur, cur + 24, v).ptr;
}

void write_newline(Output& out, int indent, int level) {
  const std::size_t blanks = static_cast<std::size_t>(indent) * static_cast<std::size_t>(level);
  out.reserve(blanks + 1);
  out.put_unchecked('\n');
  char*& cur = out.cursor();
  std::memset(cur, ' ', blanks);
  cur += blanks;
}

// Between two members or elements, and before the first.
void write_separator(Output& out, bool first, int indent, int level) {
  if (!first) out.put(',');
  if (indent >= 0) {
    write_newline(out, indent, level);
  } else if (!first) {
    out.put(' ');
  }
}

// indent < 0: the compact form.
void write_value(Output& out, const Document& v, int indent, int level) {
  switch (v.type()) {
    case Document::value_t::null:
    case Document::value_t::discarded:
      out.put("null", 4);
      return;
    case Document::value_t::boolean:
      if (v.get_ref<const Document::boolean_t&>()) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      return;
    case Document::value_t::number_integer:
      write_integer(out, v.get_ref<const Document::number_integer_t&>());
      return;
    case Document::value_t::number_unsigned:
      write_integer(out, v.get_ref<const Document::number_unsigned_t&>());
      return;
    case Document::value_t::number_float:
      write_float(out, v.get_ref<const Document::number_float_t&>());
      return;
    case Document::value_t::string:
      write_string(out, v.get_ref<const Document::string_t&>());
      return;
    case Document::value_t::binary:
      throw TypeError("cannot write binary data as JSON");
    case Document::value_t::array: {
      if (v.empty()) {
        out.put("[]", 2);
        return;
      }
      out.put('[');
      bool first = true;
      // The containers themselves, not the document's iterators: these test
      // the value's type on every step.
      for (const auto& element : v.get_ref<const Document::array_t&>()) {
        write_separator(out, first, indent, level + 1);
        first = false;
        write_value(out, element, indent, level + 1);
      }
      if (indent >= 0) write_newline(out, indent, level);
      out.put(']');
      return;
    }
    case Document::value_t::object: {
      if (v.empty()) {
        out.put("{}", 2);
        return;
      }
      out.put('{');
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const Document::object_t&>()) {
        write_separator(out, first, indent, level + 1);
        first = false;
        write_string(out, key);
        out.put(": ", 2);
        write_value(out, value, indent, level + 1);
      }
      if (indent >= 0) write_newline(out, indent, level);
      out.put('}');
      return;
    }
  }
}

}  // namespace

Document map_with_room(std::size_t names) {
  Document map = Document::object();
  map.get_ref<Document::object_t&>().reserve(names);
  return map;
}

std::string dumps(const Document& doc) {
  Output out;
  write_value(out, doc, -1, 0);
  return out.take();
}

std::string dumps_indented(const Document& doc, int indent) {
  if (indent < 0) throw ValueError("indent must not be negative: " + std::to_string(indent));
  Output out;
  write_value(out, doc, indent, 0);
  return out.take();
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string display_text(const Document& value) {
  // The common scalars directly, as the writer writes them: a report shows
  // thousands of them.
  switch (value.type()) {
    case Document::value_t::string:
      return value.get_ref<const std::string&>();
    case Document::value_t::number_integer:
      return std::to_string(value.get_ref<const Document::number_integer_t&>());
    case Document::value_t::number_unsigned:
      return std::to_string(value.get_ref<const Document::number_unsigned_t&>());
    case Document::value_t::boolean:
      return value.get_ref<const Document::boolean_t&>() ? "true" : "false";
    case Document::value_t::null:
      return "null";
    default:
      return dumps(value);
  }
}

}  // namespace utilities::ha
