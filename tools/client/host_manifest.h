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

/// The per-user folder that `browser` reads host manifests from on `platform`.
std::filesystem::path manifest_directory(Browser browser, Platform platform, const std::filesystem::path& home);

/// The manifest text: name, description, absolute path of the daemon, type "stdio"
/// and "allowed_origins" ["chrome-extension://ID/"] or "allowed_extensions" ["ID"].
std::string render_manifest(Browser browser, std::string_view daemon_path, std::string_view extension_id);

struct InstallRequest {
  Browser browser = Browser::Chrome;
  std::string extension_id;
  std::string daemon_path;  // made absolute against the working directory
  bool dry_run = false;     // when set: nothing is written and the daemon need not exist
};

struct InstallResult {
  std::filesystem::path manifest_path;
  std::string manifest;
};

/// Checks the request, then writes the manifest into the browser's folder under
/// `home` (creating the folders, replacing an older manifest atomically).
std::expected<InstallResult, ClientError> install_host_manifest(const InstallRequest& request, Platform platform,
                                                                const std::filesystem::path& home);

}  // namespace zerav
