/*
 * Moves bytes between files and strings, and runs shell commands whose two output streams go to
 * files that are then read back. The commands are passed to the shell as given, so callers quote
 * paths with shell_quoted.
 */
#include "tests/support/external_tools.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace zerav::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Replaces an existing file; the temporary stream closes it at the end of the statement.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string shell_quoted(const fs::path& path) {
  std::string out = "'";
  // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ToolRun run(const std::string& command, const fs::path& dir, std::string_view name) {
  const fs::path out = dir / fmt::format("{}.out", name), err = dir / fmt::format("{}.err", name);
  const int status = std::system(fmt::format("{} > {} 2> {}", command, shell_quoted(out), shell_quoted(err)).c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

bool on_path(std::string_view tools) {
  return std::system(fmt::format("for t in {}; do command -v $t || exit 1; done > /dev/null 2>&1", tools).c_str()) == 0;
}

std::string collapsed(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Leading white space is dropped because out is still empty.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace zerav::testing
