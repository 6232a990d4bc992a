/*
 * Settles at start-up whether the daemon gets an engine. Control runs from locating the settings
 * file, through loading it, to resolving it together with the environment and creating the engine.
 * Trouble with the file is logged and dropped, while a failure in either of the last two steps
 * ends the run with its reason as the result.
 */
#include "daemon/engine_setup.h"

#include <sys/stat.h>

#include <filesystem>

namespace zerav {
namespace {

struct ConfigLocation {
  std::filesystem::path path;
  bool from_variable = false;
};

std::optional<ConfigLocation> locate_config_file(const Environment& env) {
  // Presence in `env` decides, not whether the path leads anywhere: a ZERAV_CONFIG naming an
  // absent file still keeps the one under HOME from being tried.
  if (const auto it = env.find("ZERAV_CONFIG"); it != env.end()) return ConfigLocation{it->second, true};
  if (const auto it = env.find("HOME"); it != env.end()) {
    return ConfigLocation{std::filesystem::path(it->second) / ".zerav" / "config.toml", false};
  }
  return std::nullopt;
}

// An entry counts as present when its metadata can be read (symbolic links followed);
// a directory is present, and load_config then reports why it cannot be read.
bool has_metadata(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<DaemonConfig> read_config_file(const Environment& env, const std::function<void(const LogEvent&)>& log) {
  const auto location = locate_config_file(env);
  if (!location) return std::nullopt;
  const std::string shown = location->path.string();
  if (!has_metadata(location->path)) {
    // A missing file is worth a message only when someone named it; having none under HOME is
    // ordinary.
    if (location->from_variable) {
      log({LogEvent::Level::Info, "ZERAV_CONFIG set but file does not exist; falling back to env/defaults",
           {{"path", shown}}});
    }
    return std::nullopt;
  }
  auto loaded = load_config(location->path);
  if (!loaded) {
    log({LogEvent::Level::Warn, "failed to load config file, ignoring",
         {{"path", shown}, {"error", loaded.error().display()}}});
    return std::nullopt;
  }
  return std::move(*loaded);
}

}  // namespace

EngineSetup set_up_engine(const Environment& env, const std::function<void(const LogEvent&)>& log) {
  auto resolved = resolve_config(env, read_config_file(env, log));
  if (!resolved) {
    log({LogEvent::Level::Error, "cloud operation engine is not configured", {{"reason", resolved.error()}}});
    return {std::nullopt, std::move(resolved).error()};
  }
  auto engine = CloudOperationEngine::create(std::move(*resolved));
  if (!engine) {
    // Kept in a variable because it is used twice: copied into the event first, then moved into
    // the result.
    std::string reason = engine.error().display();
    log({LogEvent::Level::Error, "failed to configure cloud operation engine", {{"error", reason}}});
    return {std::nullopt, std::move(reason)};
  }
  log({LogEvent::Level::Info, "cloud operation engine configured", {}});
  return {std::move(*engine), {}};
}

}  // namespace zerav
