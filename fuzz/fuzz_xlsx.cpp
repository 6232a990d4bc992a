// The spreadsheet reader. An input that starts with "PK" is a package read through the
// ZIP reader; any other input is a list of parts, entry name and content alternating,
// each ended by a NUL, so that the fuzzer reaches the XML of each part directly.
#include <map>

#include "doc/package.h"
#include "doc/xlsx_reader.h"
#include "doc/zip_reader.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

namespace {

std::map<std::string, std::string, std::less<>> parts_of(std::string_view input) {
  std::map<std::string, std::string, std::less<>> parts;
  while (const auto name = fuzz::split_nul(input)) {
    const auto content = fuzz::split_nul(name->second);
    if (!content) {
      parts.insert_or_assign(std::string(name->first), std::string(name->second));
      break;
    }
    parts.insert_or_assign(std::string(name->first), std::string(content->first));
    input = content->second;
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  if (input.starts_with("PK")) {
    const ZipLimits limits{.max_entries = 1'000, .max_entry_size = 8u << 20, .max_total_size = 32u << 20,
                           .max_name_size = 4'096};
    auto archive = ZipArchive::open(input, limits);
    if (archive) xlsx_units(archive_part_reader(*archive));
    return 0;
  }
  const auto parts = parts_of(input);
  const PartReader read = [&](std::string_view name) -> std::expected<std::optional<std::string>, std::string> {
    const auto it = parts.find(name);
    if (it == parts.end()) return std::nullopt;
    return it->second;
  };
  xlsx_units(read);
  return 0;
}
