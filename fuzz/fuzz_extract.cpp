// Any bytes as an upload: the format detected, then the text extracted, PDFs through the
// module.
#include "doc/detect.h"
#include "doc/extract.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::require_pdf_module();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  if (const auto format = detect_format(input)) extract_text(input, *format);
  return 0;
}
