// A log event as modules that must not log by themselves hand it to the host.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zerav {

struct LogEvent {
  enum class Level { Info, Warn, Error };
  Level level = Level::Info;
  std::string message;
  /// name=value pairs, in order.
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const LogEvent&) const = default;
};

}  // namespace zerav
