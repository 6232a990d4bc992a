// Files and outside programs for the end-to-end tests: the independent readers (qpdf,
// poppler's tools, Python scripts, LibreOffice) run as shell commands whose output the
// tests read back.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zerav::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// `path` quoted for a POSIX shell.
std::string shell_quoted(const std::filesystem::path& path);

struct ToolRun {
  int status = -1;  // the exit status; -1 when the command did not exit
  std::string out;
  std::string err;
};

/// Runs a shell command with its output and errors caught in `dir`, under `name`.
ToolRun run(const std::string& command, const std::filesystem::path& dir, std::string_view name = "run");

/// True when every program of the space-separated `tools` is on the PATH.
bool on_path(std::string_view tools);

/// Runs of white space as one space, none at the ends: text as a reader that breaks
/// lines elsewhere still compares.
std::string collapsed(std::string_view text);

}  // namespace zerav::testing
