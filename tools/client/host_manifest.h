// The native-messaging host manifest that lets a browser start the daemon.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/client/client_error.h"

namespace zerav {

/// The host's name as browsers see it; the manifest file is this name plus ".json".
inline constexpr std::string_view kHostName = "app.zerav.daemon";

enum class Browser { Chrome, Chromium, Firefox };
enum class Platform { Linux, MacOS };

/// "chrome", "chromium" or "firefox".
std::optional<Browser> browser_from_name(std::string_view name);

/// The platform this program was built for.
Platform current_platform();

/// Chrome and Chromium: exactly 32 letters a to p. Firefox: "name@domain" or a
/// "{UUID}" in braces. The error says what the browser expects.
std::expected<void, ClientError> check_extension_id(Browser browser, std::string_view id);

/// The variables that place a user's folders, as the environment has them (unset
/// reads as empty).
struct UserDirectories {
  std::string home;             // $HOME
  std::string xdg_config_home;  // $XDG_CONFIG_HOME: may be empty or relative
};

/// The folder that `browser` reads user host manifests from on `platform`. With
/// `user_data_dir` (Chrome and Chromium only; relative to the working directory):
/// its NativeMessagingHosts folder, the one a browser started with
/// --user-data-dir reads. Otherwise the default profile's: on Linux, Chrome and
/// Chromium keep it under $XDG_CONFIG_HOME when that is an absolute path, else under
/// ~/.config; Firefox always uses ~/.mozilla. The error says why no folder fits
/// (Firefox given a user data dir, HOME needed but not absolute).
std::expected<std::filesystem::path, ClientError> manifest_directory(Browser browser, Platform platform,
                                                                     const UserDirectories& dirs,
                                                                     const std::optional<std::string>& user_data_dir);

/// The manifest text: name, description, absolute path of the daemon, type "stdio"
/// and "allowed_origins" ["chrome-extension://ID/"] or "allowed_extensions" ["ID"].
std::string render_manifest(Browser browser, std::string_view daemon_path, std::string_view extension_id);

struct InstallRequest {
  Browser browser = Browser::Chrome;
  std::string extension_id;
  std::string daemon_path;  // made absolute against the working directory
  bool dry_run = false;     // when set: nothing is written and the daemon need not exist
  std::optional<std::string> user_data_dir;  // the browser profile to register with, if not the default
};

struct InstallResult {
  std::filesystem::path manifest_path;
  std::string manifest;
};

/// Checks the request, then writes the manifest into the browser's folder (see
/// manifest_directory), creating the folders and replacing an older manifest
/// atomically.
std::expected<InstallResult, ClientError> install_host_manifest(const InstallRequest& request, Platform platform,
                                                                const UserDirectories& dirs);

}  // namespace zerav
