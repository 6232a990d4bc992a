/*
 * Turns an optional TOML file and the environment into the settings for the cloud engine, in two
 * stages. Loading reads the file under a size cap, checks its encoding and parses it into optional
 * fields, so an omitted setting stays distinct from one set to an empty text or zero. Resolving
 * then looks at the environment first, the file next and a default last, where there is one. One
 * bad entry fails the file as a whole, while a malformed number in a variable only gives way to
 * the file or the default.
 */
#include "daemon/config.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <toml++/toml.h>

#include "daemon/file_io.h"
#include "shared/utf8.h"

namespace zerav {
namespace {

// Neither a settings file nor a key file has a reason to be large; the limit keeps a
// path such as /dev/zero from exhausting memory at start.
constexpr std::size_t kMaxSettingsFileBytes = 16u << 20;

// Used only to list the choices in the unknown-key message, in this order. Acceptance itself is
// decided by the name tests in store_entry, so a new setting has to be added in both places.
constexpr std::array<std::string_view, 7> kAcceptedKeys = {
    "engine_backend", "cloud_endpoint", "cloud_model",         "cloud_api_key_file",
    "cloud_api_key",  "cloud_timeout_ms", "cloud_min_confidence"};

constexpr std::string_view kBackendReason = "ZERAV_ENGINE_BACKEND/cloud engine_backend must be cloud_operation";
constexpr std::string_view kEndpointReason = "cloud_operation selected but ZERAV_CLOUD_ENDPOINT is missing";
constexpr std::string_view kModelReason = "cloud_operation selected but ZERAV_CLOUD_MODEL is missing";

// Config texts carry the bare OS message ("No such file or directory").
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  // The cap goes down to the read itself, so an oversized source is refused there and not after it
  // has filled memory.
  auto content = read_regular_file(path, kMaxSettingsFileBytes);
  if (content) return std::move(*content);
  const FileError& error = content.error();
  if (error.kind == FileError::Kind::Os) {
    return std::unexpected(std::error_code(error.os_error, std::system_category()).message());
  }
  return std::unexpected(describe(error, "file"));
}

std::string position_text(const toml::source_position& at) {
  return fmt::format("line {}, column {}", at.line, at.column);
}

std::string_view toml_type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

std::string unknown_key(const toml::key& key) {
  return fmt::format("unknown key `{}` at {}, expected one of `{}`", key.str(), position_text(key.source().begin),
                     fmt::join(kAcceptedKeys, "`, `"));
}

// `found` is a phrase such as "type: string" or "value: negative integer", which completes
// "invalid ...". The position is that of the value, not of the key: in `cloud_timeout_ms = -1` the
// key takes 16 columns and " = " three more, so column 20 is reported.
std::string wrong_value(const toml::key& key, const toml::node& node, std::string_view found,
                        std::string_view expected) {
  return fmt::format("invalid {}, expected {} for key `{}` at {}", found, expected, key.str(),
                     position_text(node.source().begin));
}

std::string wrong_type(const toml::key& key, const toml::node& node, std::string_view expected) {
  return wrong_value(key, node, fmt::format("type: {}", toml_type_name(node.type())), expected);
}

// Stores one top-level entry into `config`; an error text when it does not belong there.
std::optional<std::string> store_entry(const toml::key& key, const toml::node& node, DaemonConfig& config) {
  const std::string_view name = key.str();
  // The slot's type is left open because the key file setting is a filesystem path while the other
  // text settings are strings; both can be assigned from the TOML string.
  const auto text = [&](auto& slot) -> std::optional<std::string> {
    const auto* value = node.as_string();
    if (value == nullptr) return wrong_type(key, node, "a string");
    slot = value->get();
    return std::nullopt;
  };
  if (name == "engine_backend") return text(config.engine_backend);
  if (name == "cloud_endpoint") return text(config.cloud_endpoint);
  if (name == "cloud_model") return text(config.cloud_model);
  if (name == "cloud_api_key") return text(config.cloud_api_key);
  if (name == "cloud_api_key_file") return text(config.cloud_api_key_file);
  if (name == "cloud_timeout_ms") {
    const auto* value = node.as_integer();
    if (value == nullptr) return wrong_type(key, node, "a non-negative integer");
    // The sign is tested before the cast below, which would turn -1 into 18446744073709551615.
    if (value->get() < 0) return wrong_value(key, node, "value: negative integer", "a non-negative integer");
    config.cloud_timeout_ms = static_cast<std::uint64_t>(value->get());
    return std::nullopt;
  }
  if (name == "cloud_min_confidence") {
    // TOML keeps integers and floats apart, so `1` has to be accepted beside `1.0`. The value is
    // only narrowed to float; no range is checked.
    if (const auto* value = node.as_floating_point()) {
      config.cloud_min_confidence = static_cast<float>(value->get());
    } else if (const auto* whole = node.as_integer()) {
      config.cloud_min_confidence = static_cast<float>(whole->get());
    } else {
      return wrong_type(key, node, "a float");
    }
    return std::nullopt;
  }
  return unknown_key(key);
}

// Strictly before: equal positions give false, so an error already held is not displaced by one at
// the same place.
bool comes_before(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// A value counts only when the whole text is an optional '+' and decimal digits that
// fit in 64 bits.
std::optional<std::uint64_t> parse_timeout_ms(std::string_view text) {
  // from_chars accepts no leading '+', so one is removed here. Only one goes: "++5" still starts
  // with '+' and fails the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up in `ec`, as for 18446744073709551616, and trailing text in `end`: "5e3"
  // stops at the 'e'.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal float syntax: [+-] digits [. digits] [(e|E) [+-] digits], where either the
// integer or the fraction digits may be missing but not both (".5" and "5." count,
// as they do for common float parsers). No blanks, no hex, no inf or nan. Returns the
// decimal order of magnitude of the leading digit, used to saturate out-of-range values.
std::optional<long long> check_float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Moves the shared index `i` over a run of digits and returns that run, which may be empty; the
  // callers decide whether that is allowed.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(start, i - start);
  };
  const auto whole = digits();
  std::string_view fraction;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  // Turns away "." and "e5", which have no digit before the exponent.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const auto exp_digits = digits();
    if (exp_digits.empty()) return std::nullopt;
    // The exponent is held at 1,000,000,000 so that a very long run of digits cannot overflow;
    // that is already far beyond what a float can hold.
    for (const char c : exp_digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  // Whatever is left over, such as the 'f' of "1.5f" or a trailing blank, makes the whole text
  // invalid.
  if (i != s.size()) return std::nullopt;
  const auto first = whole.find_first_not_of('0');
  // Leading zeros do not count. For "250" this gives 0 + 3 - 0 - 1 = 2, and for "2.5E+1" it gives
  // 1 + 1 - 0 - 1 = 1.
  if (first != std::string_view::npos) return exponent + static_cast<long long>(whole.size() - first) - 1;
  const auto lead = fraction.find_first_not_of('0');
  if (lead == std::string_view::npos) return std::numeric_limits<long long>::min();  // zero
  // With no non-zero integer digit, the zeros after the point decide: "0.05" has one of them, so
  // the result is 0 - 1 - 1 = -2.
  return exponent - static_cast<long long>(lead) - 1;
}

// The whole text as a 32-bit float. Out-of-range magnitudes saturate to infinity or
// zero, as IEEE rounding does: no range is imposed on the setting.
std::optional<float> parse_min_confidence(std::string_view text) {
  // The syntax check runs first because from_chars would also take "inf" and "nan", and would stop
  // quietly at the comma of "1,5".
  const auto magnitude = check_float_syntax(text);
  if (!magnitude) return std::nullopt;
  const bool negative = text.starts_with('-');
  // from_chars rejects a leading '+'. The '-' is removed too and applied at the end, so the
  // saturation below deals with magnitudes only.
  if (text.starts_with('+') || negative) text.remove_prefix(1);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code, and the sign of the magnitude
    // tells them apart: "1e40" gives 40 and becomes infinity, "1e-50" gives -50 and becomes zero.
    value = *magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Null means the variable is absent; one that is present but empty gives a pointer to an empty
// string. The pointer refers into `env` and is valid only while that entry exists.
const std::string* lookup(const Environment& env, const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// A key file that can't be read, or isn't UTF-8, leaves the key absent.
std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  // Surrounding whitespace is dropped because text files commonly end in a line break. A file
  // holding nothing else yields an empty key, which is still a present one.
  return std::string(trim_unicode_whitespace(*content));
}

// An inline key from either source beats a key file from either source; within each pair the
// variable comes first. The first source present is final: if the key file named by the variable
// cannot be read, the result is no key, and the file's own cloud_api_key_file is not tried.
std::optional<std::string> resolve_api_key(const Environment& env, const DaemonConfig& file) {
  if (const auto* key = lookup(env, "ZERAV_CLOUD_API_KEY")) return *key;
  if (file.cloud_api_key) return file.cloud_api_key;
  if (const auto* path = lookup(env, "ZERAV_CLOUD_API_KEY_FILE")) return read_key_file(*path);
  if (file.cloud_api_key_file) return read_key_file(*file.cloud_api_key_file);
  return std::nullopt;
}

// Ignores surrounding Unicode whitespace and ASCII letter case, so " Cloud_Operation\t" matches.
// Lowering the letters by hand keeps the result independent of the locale.
bool is_cloud_operation(std::string_view backend) {
  std::string normalised(trim_unicode_whitespace(backend));
  for (char& c : normalised) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalised == "cloud_operation";
}

}  // namespace

std::string ConfigError::display() const {
  return (kind_ == Kind::Io ? "config file I/O error: " : "config file parse error: ") + cause_;
}

std::expected<DaemonConfig, ConfigError> load_config(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(ConfigError::io(std::move(content).error()));
  // Checked before parsing so that bad encoding is reported as an I/O error; a failure inside
  // parse_config would carry the Parse kind.
  if (!is_valid_utf8(*content)) return std::unexpected(ConfigError::io("stream did not contain valid UTF-8"));
  return parse_config(*content);
}

std::expected<DaemonConfig, ConfigError> parse_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        ConfigError::parse(fmt::format("{} at {}", e.description(), position_text(e.source().begin))));
  }
  DaemonConfig config;
  // The table is ordered by key; report the problem that comes first in the file.
  std::optional<std::pair<toml::source_position, std::string>> first_error;
  for (const auto& [key, node] : table) {
    // The loop goes on after a failure, since a later key in the table may stand earlier in the
    // file. For "zz = 1" followed by "aa = 2", `aa` is visited first and then displaced by `zz`. A
    // partly filled `config` is never returned.
    auto error = store_entry(key, node, config);
    if (error && (!first_error || comes_before(key.source().begin, first_error->first))) {
      first_error.emplace(key.source().begin, std::move(*error));
    }
  }
  if (first_error) return std::unexpected(ConfigError::parse(std::move(first_error->second)));
  return config;
}

std::expected<CloudOperationConfig, std::string> resolve_config(const Environment& env,
                                                                const std::optional<DaemonConfig>& file) {
  const DaemonConfig settings = file.value_or(DaemonConfig{});
  // Presence alone decides, not content: an empty ZERAV_CLOUD_ENDPOINT hides the file's endpoint
  // and then fails the check below.
  const auto pick = [&](const char* variable, const std::optional<std::string>& from_file) {
    const auto* value = lookup(env, variable);
    return value != nullptr ? std::optional<std::string>(*value) : from_file;
  };

  const auto backend = pick("ZERAV_ENGINE_BACKEND", settings.engine_backend);
  if (!backend || !is_cloud_operation(*backend)) return std::unexpected(std::string(kBackendReason));
  auto endpoint = pick("ZERAV_CLOUD_ENDPOINT", settings.cloud_endpoint);
  auto model = pick("ZERAV_CLOUD_MODEL", settings.cloud_model);
  auto api_key = resolve_api_key(env, settings);
  if (!endpoint || !has_non_whitespace(*endpoint)) return std::unexpected(std::string(kEndpointReason));
  if (!model || !has_non_whitespace(*model)) return std::unexpected(std::string(kModelReason));

  std::optional<std::uint64_t> timeout_ms;
  // A malformed number leaves the optional empty, the same as an absent variable.
  if (const auto* value = lookup(env, "ZERAV_CLOUD_TIMEOUT_MS")) timeout_ms = parse_timeout_ms(*value);
  std::optional<float> min_confidence;
  if (const auto* value = lookup(env, "ZERAV_CLOUD_MIN_CONFIDENCE")) min_confidence = parse_min_confidence(*value);

  return CloudOperationConfig{
      .endpoint = std::move(*endpoint),
      .model = std::move(*model),
      .api_key = std::move(api_key),
      .timeout_ms = timeout_ms.or_else([&] { return settings.cloud_timeout_ms; }).value_or(kDefaultCloudTimeoutMs),
      .min_confidence =
          min_confidence.or_else([&] { return settings.cloud_min_confidence; }).value_or(kDefaultCloudMinConfidence),
  };
}

}  // namespace zerav
