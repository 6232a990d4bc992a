/*
 * Runs the manifest installer against a throwaway home folder and compares paths, JSON content and
 * error texts with fixed expectations. The fixture passes its own HOME and an empty XDG value, so
 * the environment of whoever runs the tests does not decide where manifests go. The folder rules
 * have a table of their own that works on made-up paths and writes nothing. The platform is an
 * argument, so the Linux and macOS layouts are both checked on either system.
 */
#include "tools/client/host_manifest.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zerav {
namespace {

namespace fs = std::filesystem;

// The letters a to p twice over: 32 characters, the exact length that the Chrome pattern demands.
constexpr std::string_view kChromeId = "abcdefghijklmnopabcdefghijklmnop";

// Gives each test its own home with a stub daemon in it. The installer only looks for a regular
// file at the daemon path, so the stub needs no execute permission and is never run.
class HostManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zerav-home-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string's own buffer, so pattern holds the real
    // folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    daemon_ = home_ / "bin" / "zerav-daemon";
    fs::create_directories(daemon_.parent_path());
    // The unnamed stream is destroyed at the end of the statement, so the file is complete on disk
    // before the test body starts.
    std::ofstream(daemon_) << "#!/bin/sh\n";
  }
  void TearDown() override { fs::remove_all(home_); }

  // The empty XDG value sends Chrome and Chromium on Linux to .config under home_.
  UserDirectories dirs() const { return {home_.string(), ""}; }

  fs::path home_;
  fs::path daemon_;
};

// Parses what is on disk and not the returned text, so the write is tested too. A missing file
// yields empty text, on which parse throws and the test fails.
nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST_F(HostManifestTest, WritesTheManifestWhereEachBrowserLooks) {
  struct Case {
    Browser browser;
    Platform platform;
    std::string id;
    std::string folder;  // under HOME
    std::string origins_key;
    std::string origin;
  };
  const std::string chrome_origin = "chrome-extension://" + std::string(kChromeId) + "/";
  const std::vector<Case> cases = {
      {Browser::Chrome, Platform::Linux, std::string(kChromeId), ".config/google-chrome/NativeMessagingHosts",
       "allowed_origins", chrome_origin},
      {Browser::Chromium, Platform::Linux, std::string(kChromeId), ".config/chromium/NativeMessagingHosts",
       "allowed_origins", chrome_origin},
      {Browser::Firefox, Platform::Linux, "zerav@example.org", ".mozilla/native-messaging-hosts",
       "allowed_extensions", "zerav@example.org"},
      {Browser::Chrome, Platform::MacOS, std::string(kChromeId),
       "Library/Application Support/Google/Chrome/NativeMessagingHosts", "allowed_origins", chrome_origin},
      {Browser::Chromium, Platform::MacOS, std::string(kChromeId),
       "Library/Application Support/Chromium/NativeMessagingHosts", "allowed_origins", chrome_origin},
      {Browser::Firefox, Platform::MacOS, "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}",
       "Library/Application Support/Mozilla/NativeMessagingHosts", "allowed_extensions",
       "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The false is dry_run, and the empty braces leave user_data_dir unset.
    auto result = install_host_manifest({c.browser, c.id, daemon_.string(), false, {}}, c.platform, dirs());
    ASSERT_TRUE(result.has_value()) << result.error().message;
    fs::path expected = home_ / c.folder / "app.zerav.daemon.json";
    EXPECT_EQ(result->manifest_path, expected);
    nlohmann::json manifest = read_json(expected);
    EXPECT_EQ(manifest["name"], "app.zerav.daemon");
    EXPECT_FALSE(manifest["description"].get<std::string>().empty());
    EXPECT_EQ(manifest["path"], daemon_.string());
    EXPECT_TRUE(fs::path(manifest["path"].get<std::string>()).is_absolute());
    EXPECT_EQ(manifest["type"], "stdio");
    // The id or origin must sit in an array even though there is just one.
    EXPECT_EQ(manifest[c.origins_key], nlohmann::json::array({c.origin}));
    EXPECT_EQ(manifest.size(), 5u);  // nothing else, in particular not the other browser's key
  }
}

TEST(ManifestDirectory, FollowsXdgConfigHomeAndTheUserDataDir) {
  struct Case {
    std::string what;
    Browser browser;
    Platform platform;
    UserDirectories dirs;
    // In the table, {} means the option was not given, while an empty string means it was given
    // without a directory, which is an error.
    std::optional<std::string> user_data_dir;
    std::string directory;  // expected, or empty when `error` is expected
    // The default lets rows that expect a folder leave this out; the loop takes an empty error to
    // mean that success is expected.
    std::string error = "";
  };
  // Relative user data dirs resolve against the working directory, so p/../q must come out as this
  // path plus /q.
  const std::string cwd = fs::current_path().string();
  // Rows with no HOME succeed only where a user data dir or an absolute XDG value settles the
  // folder first; the last two rows show HOME being demanded when neither does.
  const std::vector<Case> cases = {
      {"XDG set", Browser::Chromium, Platform::Linux, {"/home/u", "/cfg"}, {}, "/cfg/chromium/NativeMessagingHosts"},
      {"XDG set, Chrome", Browser::Chrome, Platform::Linux, {"/home/u", "/cfg/"}, {},
       "/cfg/google-chrome/NativeMessagingHosts"},
      {"XDG set, no HOME needed", Browser::Chromium, Platform::Linux, {"", "/cfg"}, {},
       "/cfg/chromium/NativeMessagingHosts"},
      {"XDG empty", Browser::Chromium, Platform::Linux, {"/home/u", ""}, {},
       "/home/u/.config/chromium/NativeMessagingHosts"},
      {"XDG relative is ignored", Browser::Chrome, Platform::Linux, {"/home/u", "cfg"}, {},
       "/home/u/.config/google-chrome/NativeMessagingHosts"},
      {"Firefox ignores XDG", Browser::Firefox, Platform::Linux, {"/home/u", "/cfg"}, {},
       "/home/u/.mozilla/native-messaging-hosts"},
      {"macOS ignores XDG", Browser::Chromium, Platform::MacOS, {"/Users/u", "/cfg"}, {},
       "/Users/u/Library/Application Support/Chromium/NativeMessagingHosts"},
      {"user data dir wins over XDG", Browser::Chromium, Platform::Linux, {"/home/u", "/cfg"}, "/profiles/p",
       "/profiles/p/NativeMessagingHosts"},
      {"user data dir on macOS", Browser::Chrome, Platform::MacOS, {"/Users/u", ""}, "/profiles/p/",
       "/profiles/p/NativeMessagingHosts"},
      {"relative user data dir", Browser::Chromium, Platform::Linux, {"/home/u", ""}, "p/../q",
       cwd + "/q/NativeMessagingHosts"},
      {"user data dir, no HOME needed", Browser::Chromium, Platform::Linux, {"", ""}, "/p", "/p/NativeMessagingHosts"},
      {"Firefox has no user data dir", Browser::Firefox, Platform::Linux, {"/home/u", ""}, "/p", "",
       "--user-data-dir applies to chrome and chromium only; Firefox reads host manifests from "
       "~/.mozilla/native-messaging-hosts"},
      {"empty user data dir", Browser::Chromium, Platform::Linux, {"/home/u", ""}, "", "",
       "--user-data-dir needs a directory"},
      {"no HOME and XDG relative", Browser::Chromium, Platform::Linux, {"", "cfg"}, {}, "",
       "HOME must be set to an absolute path"},
      {"relative HOME", Browser::Firefox, Platform::Linux, {"home/u", "/cfg"}, {}, "",
       "HOME must be set to an absolute path"},
  };
  for (const Case& c : cases) {
    auto directory = manifest_directory(c.browser, c.platform, c.dirs, c.user_data_dir);
    if (c.error.empty()) {
      ASSERT_TRUE(directory.has_value()) << c.what << ": " << directory.error().message;
      EXPECT_EQ(directory->string(), c.directory) << c.what;
    } else {
      ASSERT_FALSE(directory.has_value()) << c.what << ": " << directory->string();
      EXPECT_EQ(directory.error().message, c.error) << c.what;
    }
  }
}

TEST_F(HostManifestTest, RefusesInvalidExtensionIds) {
  struct Case {
    Browser browser;
    std::string id;
  };
  // The Chrome rows vary length, alphabet and case one at a time. The Firefox rows include ids
  // that lack the name, the domain, the last UUID group or the braces.
  const std::vector<Case> cases = {
      {Browser::Chrome, ""},
      {Browser::Chrome, std::string(kChromeId).substr(1)},           // 31 letters
      {Browser::Chrome, std::string(kChromeId) + "a"},               // 33 letters
      {Browser::Chrome, "abcdefghijklmnopabcdefghijklmnoq"},         // q is outside a..p
      {Browser::Chromium, "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"},       // upper case
      {Browser::Chromium, "zerav@example.org"},
      {Browser::Firefox, ""},
      {Browser::Firefox, std::string(kChromeId)},
      {Browser::Firefox, "@example.org"},
      {Browser::Firefox, "zerav@"},
      {Browser::Firefox, "zerav@exa mple.org"},
      {Browser::Firefox, "{0f1e2d3c-4b5a-6978-8796}"},
      {Browser::Firefox, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},    // a UUID needs its braces
  };
  for (const Case& c : cases) {
    auto result = install_host_manifest({c.browser, c.id, daemon_.string(), false, {}}, Platform::Linux, dirs());
    ASSERT_FALSE(result.has_value()) << c.id;
    // Looks only for the words that the messages share, since the Chrome and Firefox texts differ
    // in the rest.
    EXPECT_NE(result.error().message.find("extension id"), std::string::npos) << result.error().message;
  }
  // The id is checked before a folder is created, so a refusal must leave home_ without browser
  // folders.
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_FALSE(fs::exists(home_ / ".mozilla"));
}

TEST_F(HostManifestTest, TheDaemonMustExistUnlessDryRun) {
  // Neither this file nor its parent folder is ever created.
  std::string missing = (home_ / "nowhere" / "zerav-daemon").string();
  auto refused = install_host_manifest({Browser::Chrome, std::string(kChromeId), missing, false, {}}, Platform::Linux, dirs());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the daemon does not exist: " + missing);

  // The same request with dry_run set must pass and return the manifest text, yet leave nothing at
  // the manifest path.
  auto dry = install_host_manifest({Browser::Chrome, std::string(kChromeId), missing, true, {}}, Platform::Linux, dirs());
  ASSERT_TRUE(dry.has_value());
  EXPECT_FALSE(fs::exists(dry->manifest_path));
  EXPECT_EQ(nlohmann::json::parse(dry->manifest)["path"], missing);
}

TEST_F(HostManifestTest, ARelativeDaemonPathBecomesAbsolute) {
  // The dry run removes the need for a real daemon below the working directory. The dir/.. part
  // cancels out although dir does not exist, because only the text of the path is normalised.
  auto result = install_host_manifest({Browser::Firefox, "zerav@example.org", "some/dir/../zerav-daemon", true, {}},
                                      Platform::Linux, dirs());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(nlohmann::json::parse(result->manifest)["path"], (fs::current_path() / "some/zerav-daemon").string());
}

TEST_F(HostManifestTest, ReplacesAnOlderManifest) {
  InstallRequest request{Browser::Firefox, "old@example.org", daemon_.string(), false, {}};
  ASSERT_TRUE(install_host_manifest(request, Platform::Linux, dirs()).has_value());
  // Browser and home stay the same, so the second install lands on the same path and must replace
  // the old id, not add to the list.
  request.extension_id = "new@example.org";
  auto result = install_host_manifest(request, Platform::Linux, dirs());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_json(result->manifest_path)["allowed_extensions"], nlohmann::json::array({"new@example.org"}));
  // A single entry in the folder shows that the temporary file was renamed away and that no copy
  // of the old manifest stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(result->manifest_path.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zerav
