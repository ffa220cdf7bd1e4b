/*
 * Writes JSON text: escaped strings, doubles in the ECMAScript form, and two object builders.
 * ObjectWriter grows one string that starts as "{", and str() only appends the closing brace, so
 * it may be called again. PlainObject stores each member's value already encoded and builds an
 * ObjectWriter only when str() is called.
 */
#include "backend/common/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "backend/common/utf8.hpp"

namespace common::json {

// ASCII bytes are escaped one at a time. Any other byte starts a UTF-8 rune that is either copied
// whole or replaced, so a multi-byte character is never split.
void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    Rune r = decodeRune(s);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, r.length));
    }
    // The rune's length advances past the bytes that were either copied or replaced.
    s.remove_prefix(r.length);
  }
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero always takes the fixed form. Scientific form is used only below 1e-6 or from 1e21 up, so
  // 0.000001 stays fixed and 0.0000001 does not. Without a precision, to_chars gives the shortest
  // text that reads back as the same double.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (!exponent) {
    out.append(text);
    return;
  }
  // ECMAScript writes the exponent without leading zeros: 1e-7, 1e+21.
  std::size_t e = text.find('e');
  // to_chars writes 1e-07. The first e + 2 characters keep "1e-", and the zeros that lead the
  // exponent digits are dropped to leave "7". A lone "0" digit is never stripped.
  out.append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

void ObjectWriter::key(std::string_view name) {
  // text_ is just "{" until the first member is added, so every member but the first gets a comma
  // in front.
  if (text_.size() > 1) text_.push_back(',');
  appendString(text_, name);
  text_.push_back(':');
}

ObjectWriter& ObjectWriter::add(std::string_view name, std::string_view value) {
  key(name);
  appendString(text_, value);
  return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view name, bool value) {
  key(name);
  text_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view name, std::int64_t value) {
  key(name);
  text_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::addNumber(std::string_view name, double value) {
  key(name);
  appendNumber(text_, value);
  return *this;
}

ObjectWriter& ObjectWriter::addRaw(std::string_view name, std::string_view json) {
  key(name);
  text_.append(json);
  return *this;
}

PlainObject& PlainObject::add(std::string_view name, std::string_view value) {
  std::string v;
  appendString(v, value);
  members_.emplace_back(std::string(name), std::move(v));
  return *this;
}

PlainObject& PlainObject::add(std::string_view name, bool value) {
  members_.emplace_back(std::string(name), value ? "true" : "false");
  return *this;
}

std::string PlainObject::str() const {
  // Sorting happens on a copy so str() stays const. stable_sort keeps members with equal names in
  // the order they were added, and all of them are written.
  auto sorted = members_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ObjectWriter w;
  for (const auto& [name, value] : sorted) w.addRaw(name, value);
  return w.str() + "\n";
}

}  // namespace common::json
