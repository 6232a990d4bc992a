#include "shared/json_reader.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace zerav {
namespace {

using json = nlohmann::json;

// Builds the tree like the library's own DOM parser, and additionally limits the
// depth and records repeated keys instead of silently keeping the last one only.
class StrictBuilder {
 public:
  explicit StrictBuilder(StrictJson& doc) : doc_(doc) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
  bool string(json::string_t& v) { return add(std::move(v)); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    auto* object = stack_.back()->get_ptr<json::object_t*>();
    auto [it, inserted] = object->try_emplace(k);
    if (!inserted) {
      doc_.repeated_keys.emplace(object, k);
      it->second = nullptr;
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <typename V>
  bool add(V&& v) {
    place(json(std::forward<V>(v)));
    return true;
  }

  json* place(json&& v) {
    if (stack_.empty()) {
      doc_.value = std::move(v);
      return &doc_.value;
    }
    if (stack_.back()->is_array()) {
      auto* array = stack_.back()->get_ptr<json::array_t*>();
      array->push_back(std::move(v));
      return &array->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(json::value_t type) {
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      error_ = fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    stack_.push_back(place(json(type)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  StrictJson& doc_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::string error_;
};

// The library's messages start with "[json.exception.parse_error.101] " and end with
// "; last read: '...'", which would copy up to the whole input (a private prompt)
// into the log. Keep only the position and the cause.
std::string clean_parse_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  const auto last_read = what.find("; last read:");
  if (last_read != std::string_view::npos) what = what.substr(0, last_read);
  return std::string(what);
}

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string mistyped(const json& v, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", describe_json_type(v), expected, key);
}

}  // namespace

bool StrictJson::is_repeated(const json& object, std::string_view key) const {
  const auto* ptr = object.get_ptr<const json::object_t*>();
  return repeated_keys.contains({ptr, std::string(key)});
}

std::expected<StrictJson, std::string> parse_json_strict(std::string_view text) {
  StrictJson doc;
  StrictBuilder builder(doc);
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  if (!ok) {
    if (builder.error().empty()) return std::unexpected(std::string("invalid JSON"));
    return std::unexpected(clean_parse_message(builder.error()));
  }
  return doc;
}

std::string describe_json_type(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::string> not_an_object(const json& v, std::string_view what) {
  if (v.is_object()) return std::nullopt;
  return fmt::format("invalid type: {}, expected {}", describe_json_type(v), what);
}

std::expected<json*, std::string> ObjectReader::value(std::string_view key) {
  auto* object = object_.get_ptr<json::object_t*>();
  const auto it = object->find(key);
  if (it == object->end()) return std::unexpected(missing(key));
  if (doc_.is_repeated(object_, key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
  return &it->second;
}

std::expected<json*, std::string> ObjectReader::optional_value(std::string_view key) {
  auto* object = object_.get_ptr<json::object_t*>();
  const auto it = object->find(key);
  if (it == object->end()) return nullptr;
  if (doc_.is_repeated(object_, key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
  return it->second.is_null() ? nullptr : &it->second;
}

std::expected<std::string, std::string> ObjectReader::take_string(std::string_view key) {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  auto* s = (*v)->get_ptr<json::string_t*>();
  if (s == nullptr) return std::unexpected(mistyped(**v, "a string", key));
  return std::move(*s);
}

std::expected<std::optional<std::string>, std::string> ObjectReader::take_optional_string(
    std::string_view key) {
  auto v = optional_value(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::optional<std::string>();
  auto* s = (*v)->get_ptr<json::string_t*>();
  if (s == nullptr) return std::unexpected(mistyped(**v, "a string", key));
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::uint64_t, std::string> ObjectReader::u64(std::string_view key) {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number_unsigned()) return std::unexpected(mistyped(**v, "u64", key));
  return (*v)->get<std::uint64_t>();
}

std::expected<std::uint32_t, std::string> ObjectReader::u32(std::string_view key) {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number_unsigned()) return std::unexpected(mistyped(**v, "u32", key));
  const auto n = (*v)->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 for field `{}`", n, key));
  }
  return static_cast<std::uint32_t>(n);
}

std::expected<bool, std::string> ObjectReader::boolean(std::string_view key) {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(mistyped(**v, "a boolean", key));
  return (*v)->get<bool>();
}

}  // namespace zerav
