// The OLE compound file reader: every stream, under a total small enough that one input
// stays quick, and the file a package object wraps.
#include "doc/ole_compound.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const OleLimits limits{.max_total_size = 8u << 20};
  const auto streams = read_ole_streams(fuzz::bytes(data, size), limits);
  if (!streams) return 0;
  std::uint64_t total = 0;
  for (const OleStream& stream : *streams) {
    total += stream.data.size();
    if (const auto wrapped = ole_native_data(stream.data)) {
      const std::string_view whole = stream.data;
      fuzz::check(wrapped->data() >= whole.data() && wrapped->data() + wrapped->size() <= whole.data() + whole.size(),
                  "a wrapped file reaches past its stream");
    }
  }
  fuzz::check(total <= limits.max_total_size, "streams passed the total limit");
  return 0;
}
