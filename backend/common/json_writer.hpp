#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// JSON text as the back end writes it: compact; in strings "<", ">" and "&"
// as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD; numbers in the ECMAScript number-to-string form.
namespace common::json {

void appendString(std::string& out, std::string_view s);
void appendNumber(std::string& out, double v);

// An object whose members are written in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter& add(std::string_view name, std::string_view value);
  ObjectWriter& add(std::string_view name, const char* value) { return add(name, std::string_view(value)); }
  ObjectWriter& add(std::string_view name, bool value);
  ObjectWriter& add(std::string_view name, std::int64_t value);
  ObjectWriter& addNumber(std::string_view name, double value);
  // A member whose value is already JSON text.
  ObjectWriter& addRaw(std::string_view name, std::string_view json);
  // The finished object text.
  [[nodiscard]] std::string str() const { return text_ + "}"; }

 private:
  void key(std::string_view name);
  std::string text_ = "{";
};

// A plain object: members are written sorted by name, and the text ends with
// one line feed.
class PlainObject {
 public:
  PlainObject& add(std::string_view name, std::string_view value);
  PlainObject& add(std::string_view name, const char* value) { return add(name, std::string_view(value)); }
  PlainObject& add(std::string_view name, bool value);
  [[nodiscard]] std::string str() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // name, JSON value
};

}  // namespace common::json
