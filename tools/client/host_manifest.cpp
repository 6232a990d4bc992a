/*
 * Works out where a browser looks for a user's native-messaging host manifests, builds the JSON
 * that names the daemon and the one extension allowed to start it, and puts the file in place.
 * install_host_manifest drives the rest: it checks the extension id, picks the folder, makes the
 * daemon path absolute, renders the text and writes it last. A refusal by one of the checks comes
 * back as a ClientError before anything is written. A dry run returns the same result without the
 * write.
 */
#include "tools/client/host_manifest.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace zerav {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDescription = "Zerav local privacy daemon";

std::string_view browser_label(Browser browser) {
  switch (browser) {
    case Browser::Chrome: return "Chrome";
    case Browser::Chromium: return "Chromium";
    case Browser::Firefox: return "Firefox";
  }
  return "";
}

// Writes a sibling file first and renames it over the target, so a browser that opens path finds
// either the old manifest or the complete new one. Folders that already exist are no error.
std::expected<void, ClientError> write_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ClientError{fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message())});
  fs::path temporary = path;
  // This appends to the file name without a separator, giving app.zerav.daemon.json.tmp in the
  // same folder, which keeps the rename inside one filesystem.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk may show only here. The check after it covers
    // opening, writing and closing at once.
    out.close();
    if (!out) return std::unexpected(ClientError{fmt::format("cannot write {}", temporary.string())});
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return std::unexpected(ClientError{fmt::format("cannot write {}", path.string())});
  }
  return {};
}

// The folder under ~/.config (or $XDG_CONFIG_HOME) of Chrome and Chromium on Linux.
std::string_view linux_config_folder(Browser browser) {
  // Callers must rule out Firefox first, because any value but Chrome gives chromium here.
  return browser == Browser::Chrome ? "google-chrome" : "chromium";
}

fs::path default_hosts_directory(Browser browser, Platform platform, const fs::path& home) {
  if (platform == Platform::MacOS) {
    fs::path support = home / "Library" / "Application Support";
    switch (browser) {
      case Browser::Chrome: return support / "Google" / "Chrome" / "NativeMessagingHosts";
      case Browser::Chromium: return support / "Chromium" / "NativeMessagingHosts";
      case Browser::Firefox: return support / "Mozilla" / "NativeMessagingHosts";
    }
  }
  // Only Linux gets here, since the macOS switch returns for each browser.
  if (browser == Browser::Firefox) return home / ".mozilla" / "native-messaging-hosts";
  return home / ".config" / linux_config_folder(browser) / "NativeMessagingHosts";
}

// Chromium-based browsers read user manifests from the NativeMessagingHosts folder of
// the profile they run with; Firefox has one folder per user whatever the profile.
std::expected<fs::path, ClientError> profile_hosts_directory(Browser browser, Platform platform,
                                                             std::string_view user_data_dir) {
  if (browser == Browser::Firefox) {
    const char* folder = platform == Platform::MacOS ? "~/Library/Application Support/Mozilla/NativeMessagingHosts"
                                                     : "~/.mozilla/native-messaging-hosts";
    return std::unexpected(ClientError{fmt::format(
        "--user-data-dir applies to chrome and chromium only; Firefox reads host manifests from {}", folder)});
  }
  if (user_data_dir.empty()) return std::unexpected(ClientError{"--user-data-dir needs a directory"});
  std::error_code ec;
  // Works on the text of the path, so the profile need not exist and symlinks stay unresolved:
  // p/../q seen from /w becomes /w/q.
  fs::path profile = fs::absolute(user_data_dir, ec).lexically_normal();
  if (ec) return std::unexpected(ClientError{fmt::format("cannot resolve --user-data-dir {}: {}", user_data_dir, ec.message())});
  return profile / "NativeMessagingHosts";
}

}  // namespace

std::optional<Browser> browser_from_name(std::string_view name) {
  if (name == "chrome") return Browser::Chrome;
  if (name == "chromium") return Browser::Chromium;
  if (name == "firefox") return Browser::Firefox;
  return std::nullopt;
}

Platform current_platform() {
#ifdef __APPLE__
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

std::expected<void, ClientError> check_extension_id(Browser browser, std::string_view id) {
  static const RE2 chrome_id("[a-p]{32}");
  // FullMatch makes the whole id fit one of two forms: a name, an @ and dot-separated labels, or
  // hex groups of 8-4-4-4-12 in braces. Being static, both patterns are compiled once, on the
  // first call.
  static const RE2 firefox_id(
      R"([A-Za-z0-9._+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*)"
      R"(|\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\})");
  re2::StringPiece text(id.data(), id.size());
  if (browser == Browser::Firefox) {
    if (RE2::FullMatch(text, firefox_id)) return {};
    return std::unexpected(ClientError{
        fmt::format("invalid Firefox extension id \"{}\": expected name@domain or a {{UUID}} in braces", id)});
  }
  if (RE2::FullMatch(text, chrome_id)) return {};
  return std::unexpected(ClientError{
      fmt::format("invalid {} extension id \"{}\": expected 32 letters from a to p", browser_label(browser), id)});
}

std::expected<fs::path, ClientError> manifest_directory(Browser browser, Platform platform,
                                                       const UserDirectories& dirs,
                                                       const std::optional<std::string>& user_data_dir) {
  // An option that is present but empty also goes this way and is refused there, instead of
  // falling back to the default profile.
  if (user_data_dir) return profile_hosts_directory(browser, platform, *user_data_dir);
  // Chrome and Chromium follow the XDG rule, which ignores an empty or relative value.
  const fs::path xdg_config = dirs.xdg_config_home;
  // Tested before HOME, so Chrome and Chromium on Linux need no HOME when the XDG value is
  // absolute.
  if (platform == Platform::Linux && browser != Browser::Firefox && xdg_config.is_absolute()) {
    return xdg_config / linux_config_folder(browser) / "NativeMessagingHosts";
  }
  const fs::path home = dirs.home;
  if (!home.is_absolute()) return std::unexpected(ClientError{"HOME must be set to an absolute path"});
  return default_hosts_directory(browser, platform, home);
}

std::string render_manifest(Browser browser, std::string_view daemon_path, std::string_view extension_id) {
  // Each inner pair begins with a string, which makes nlohmann build an object, and ordered_json
  // keeps the keys in the order written here.
  nlohmann::ordered_json manifest = {{"name", kHostName},
                                     {"description", kDescription},
                                     {"path", daemon_path},
                                     {"type", "stdio"}};
  if (browser == Browser::Firefox) {
    // The braces make a one-element array, not a plain string.
    manifest["allowed_extensions"] = {extension_id};
  } else {
    manifest["allowed_origins"] = {fmt::format("chrome-extension://{}/", extension_id)};
  }
  return manifest.dump(2) + "\n";
}

std::expected<InstallResult, ClientError> install_host_manifest(const InstallRequest& request, Platform platform,
                                                                const UserDirectories& dirs) {
  if (auto checked = check_extension_id(request.browser, request.extension_id); !checked) {
    return std::unexpected(checked.error());
  }
  auto directory = manifest_directory(request.browser, platform, dirs, request.user_data_dir);
  if (!directory) return std::unexpected(directory.error());
  if (request.daemon_path.empty()) return std::unexpected(ClientError{"no daemon path given"});
  std::error_code ec;
  // The path is resolved now because the browser will not share this working directory. From /w,
  // some/dir/../zerav-daemon becomes /w/some/zerav-daemon.
  fs::path daemon = fs::absolute(request.daemon_path, ec).lexically_normal();
  if (ec || !daemon.is_absolute()) {
    return std::unexpected(ClientError{fmt::format("the daemon path is not absolute: {}", request.daemon_path)});
  }
  // A failed lookup sets ec and returns false, so it is refused in the same way as a missing file.
  if (!request.dry_run && !fs::is_regular_file(daemon, ec)) {
    return std::unexpected(ClientError{fmt::format("the daemon does not exist: {}", daemon.string())});
  }

  InstallResult result;
  result.manifest_path = *directory / (std::string(kHostName) + ".json");
  result.manifest = render_manifest(request.browser, daemon.string(), request.extension_id);
  if (!request.dry_run) {
    if (auto written = write_atomically(result.manifest_path, result.manifest); !written) {
      return std::unexpected(written.error());
    }
  }
  return result;
}

}  // namespace zerav
