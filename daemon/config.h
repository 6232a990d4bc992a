// Engine settings: the optional TOML file, and their resolution against the
// environment (a variable that is present wins over the file).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/environment.h"

namespace zerav {

/// The file's settings; each key is optional.
struct DaemonConfig {
  std::optional<std::string> engine_backend = std::nullopt;
  std::optional<std::string> cloud_endpoint = std::nullopt;
  std::optional<std::string> cloud_model = std::nullopt;
  std::optional<std::filesystem::path> cloud_api_key_file = std::nullopt;
  std::optional<std::string> cloud_api_key = std::nullopt;
  std::optional<std::uint64_t> cloud_timeout_ms = std::nullopt;
  std::optional<float> cloud_min_confidence = std::nullopt;

  bool operator==(const DaemonConfig&) const = default;
};

/// Why the file could not be read.
class ConfigError {
 public:
  enum class Kind { Io, Parse };

  static ConfigError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
  static ConfigError parse(std::string cause) { return {Kind::Parse, std::move(cause)}; }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  /// "config file I/O error: " or "config file parse error: " followed by the cause.
  std::string display() const;

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string cause_;
};

/// The settings the cloud engine is built from.
struct CloudOperationConfig {
  std::string endpoint;
  std::string model;
  std::optional<std::string> api_key = std::nullopt;
  std::uint64_t timeout_ms = 0;
  float min_confidence = 0.0f;

  bool operator==(const CloudOperationConfig&) const = default;
};

inline constexpr std::uint64_t kDefaultCloudTimeoutMs = 180000;
inline constexpr float kDefaultCloudMinConfidence = 0.9f;

/// Reads the whole file and parses it. A read failure or content that is not UTF-8 is
/// the I/O variant; everything else is parse_config's.
std::expected<DaemonConfig, ConfigError> load_config(const std::filesystem::path& path);

/// Parses TOML text. Any key other than the seven settings (a table header included)
/// or a value of the wrong type makes the whole text invalid; the message names the
/// key and its line and column, and never quotes a value.
std::expected<DaemonConfig, ConfigError> parse_config(std::string_view text);

/// Combines the environment with the file's settings. Fails with one of three fixed
/// reason texts when the backend, the endpoint or the model is unusable. Reads no
/// process state except the API key file named by the settings.
std::expected<CloudOperationConfig, std::string> resolve_config(const Environment& env,
                                                                const std::optional<DaemonConfig>& file);

}  // namespace zerav
