#include "utilities/ha/contracts/document.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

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
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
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

// ---------------------------------------------------------------------------
// The JSON writer. It writes exactly what the appliance's other services and
// the integration runtime read back: pure ASCII, ", " and ": " separators, and
// numbers in the shortest form that reads back to the same value.

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code_unit) {
  char buf[6] = {'\\', 'u', kHex[(code_unit >> 12) & 0xF], kHex[(code_unit >> 8) & 0xF],
                 kHex[(code_unit >> 4) & 0xF], kHex[code_unit & 0xF]};
  out.append(buf, 6);
}

[[noreturn]] void throw_bad_utf8(std::size_t offset) {
  throw ValueError("cannot write a text as JSON: invalid UTF-8 at byte " + std::to_string(offset));
}

void write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the longest run that needs no escape in one go.
    std::size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\') ++run;
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      if (i == n) break;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u_escape(out, c); break;  // other controls and DEL
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence: decode it, reject what is not well formed.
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
      unsigned v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

// Floating numbers as the shortest text that reads back to the same value:
// fixed notation while the decimal point lies within 16 digits of the first
// digit (and no more than 4 zeros follow it), exponent notation otherwise;
// a whole value keeps ".0" so it reads back as a floating number.
void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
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
  std::string digits;
  digits.reserve(20);
  for (std::size_t k = 0; k < e_pos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  const int decpt = exponent + 1;  // position of the decimal point after the first digit
  const int ndigits = static_cast<int>(digits.size());
  if (negative) out.push_back('-');
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= ndigits) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - ndigits), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
    }
  } else {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    int e = decpt - 1;
    out.push_back(e < 0 ? '-' : '+');
    if (e < 0) e = -e;
    if (e < 10) out.push_back('0');
    out += std::to_string(e);
  }
}

template <typename Int>
void write_integer(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void write_newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// indent < 0: the compact form.
void write_value(std::string& out, const Document& v, int indent, int level) {
  switch (v.type()) {
    case Document::value_t::null:
    case Document::value_t::discarded:
      out += "null";
      return;
    case Document::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Document::value_t::number_integer:
      write_integer(out, v.get<std::int64_t>());
      return;
    case Document::value_t::number_unsigned:
      write_integer(out, v.get<std::uint64_t>());
      return;
    case Document::value_t::number_float:
      write_float(out, v.get<double>());
      return;
    case Document::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Document::value_t::binary:
      throw TypeError("cannot write binary data as JSON");
    case Document::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        if (indent >= 0) {
          write_newline(out, indent, level + 1);
        } else if (!first) {
          out.push_back(' ');
        }
        first = false;
        write_value(out, element, indent, level + 1);
      }
      if (indent >= 0) write_newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case Document::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        if (indent >= 0) {
          write_newline(out, indent, level + 1);
        } else if (!first) {
          out.push_back(' ');
        }
        first = false;
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) write_newline(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string dumps(const Document& doc) {
  std::string out;
  out.reserve(256);
  write_value(out, doc, -1, 0);
  return out;
}

std::string dumps_indented(const Document& doc, int indent) {
  if (indent < 0) throw ValueError("indent must not be negative: " + std::to_string(indent));
  std::string out;
  out.reserve(256);
  write_value(out, doc, indent, 0);
  return out;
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
  if (value.is_string()) return value.get<std::string>();
  return dumps(value);
}

}  // namespace utilities::ha
