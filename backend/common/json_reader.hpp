#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "backend/common/utf8.hpp"

// Fills request records from JSON text with the member-matching rules of the
// request envelope: a member name matches a field exactly first, otherwise
// without regard to letter case; unknown members are ignored; a later
// duplicate wins; a value of the wrong type fails; null leaves the record or
// field unchanged.
//
// A record type lists its fields:
//   static constexpr auto jsonFields() {
//     return std::tuple{common::json::field("CameraIP", &Rec::CameraIP), ...};
//   }
namespace common::json {

template <class R, class T>
struct FieldRef {
  std::string_view name;
  T R::*member;
};
template <class R, class T>
constexpr FieldRef<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

template <class R>
concept Record = requires { R::jsonFields(); };

// Name comparison without regard to case, with the two non-ASCII letters that
// fold onto ASCII ones (KELVIN SIGN onto k, LONG S onto s).
bool foldEquals(std::string_view key, std::string_view name);

base::Status assign(const boost::json::value& v, std::string& out);
base::Status assign(const boost::json::value& v, std::int64_t& out);
base::Status assign(const boost::json::value& v, bool& out);

template <Record R>
base::Status assign(const boost::json::value& v, R& out);

namespace detail {
template <class R, class Fields, std::size_t... I>
base::Status assignMember(const boost::json::value& v, std::string_view key, R& out, const Fields& fields,
                          std::index_sequence<I...>) {
  base::Status st;
  bool matched = false;
  auto tryField = [&](const auto& f, bool exact) {
    if (matched) return;
    if (exact ? f.name == key : foldEquals(key, f.name)) {
      matched = true;
      st = assign(v, out.*(f.member));
    }
  };
  (tryField(std::get<I>(fields), true), ...);
  (tryField(std::get<I>(fields), false), ...);
  return st;
}
}  // namespace detail

template <Record R>
base::Status assign(const boost::json::value& v, R& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail("json: cannot unmarshal non-object into a record");
  constexpr auto fields = R::jsonFields();
  constexpr auto n = std::tuple_size_v<decltype(fields)>;
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    auto st = detail::assignMember(member.value(), key, out, fields, std::make_index_sequence<n>{});
    if (!st) return base::fail(base::Error::wrap(base::cat("json: field \"", toValidUtf8(key), "\""), st.error()));
  }
  return {};
}

// Parses exactly one JSON value (white space around it allowed).
base::Result<boost::json::value> parse(std::string_view text);

template <Record R>
base::Status decode(std::string_view text, R& out) {
  auto v = parse(text);
  if (!v) return base::fail(v.error());
  return assign(*v, out);
}

}  // namespace common::json
