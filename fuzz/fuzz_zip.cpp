// The ZIP reader: the central directory, then every entry read, under limits small
// enough that one input stays quick.
#include "doc/zip_reader.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Four entries of the full 8 MiB use up the 32 MiB total.
  const ZipLimits limits{.max_entries = 1'000, .max_entry_size = 8u << 20, .max_total_size = 32u << 20,
                         .max_name_size = 4'096};
  auto archive = ZipArchive::open(fuzz::bytes(data, size), limits);
  if (!archive) return 0;
  const std::vector<ZipEntry>& entries = archive->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // This also demands unique names: if two entries shared one, find could give the index of only
    // one of them.
    fuzz::check(archive->find(entries[i].name) == i, "an entry is not found by its name");
    quote_entry_name(entries[i].name);
    archive->compressed_data(i);
    // A read may fail on damaged data or a limit. Only a read that succeeds must match the
    // declared size.
    if (const auto content = archive->read(i)) {
      fuzz::check(content->size() == entries[i].uncompressed_size, "an entry reads to another size than declared");
    }
  }
  fuzz::check(archive->total_read() <= limits.max_total_size, "reads passed the total limit");
  return 0;
}
