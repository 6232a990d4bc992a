#include "shared/environment.h"

#include <string_view>

#include "shared/utf8.h"

extern char** environ;

namespace zerav {

Environment snapshot_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = text.substr(0, eq);
    const auto value = text.substr(eq + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    env.emplace(name, value);  // the first of repeated names wins, as getenv would find it
  }
  return env;
}

}  // namespace zerav
