// The redacted copy of a document of one kind (ZERAV_FUZZ_FORMAT) with the fixed pairs,
// and the check that reads a copy again.
#include "doc/rebuild.h"
#include "doc/verify.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

constexpr DocumentFormat kFormat = DocumentFormat::ZERAV_FUZZ_FORMAT;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kFormat == DocumentFormat::Pdf) fuzz::require_pdf_module();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto copy = rebuild_file(fuzz::bytes(data, size), kFormat, fuzz::pairs());
  if (copy) verify_redacted(*copy, kFormat, fuzz::pairs());
  return 0;
}
