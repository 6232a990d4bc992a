// The configuration file's text, and its settings resolved against an environment.
#include "daemon/config.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // load_config refuses bytes that are not UTF-8 before parsing; the parser meets them
  // here all the same, since nothing in it relies on that.
  const auto config = parse_config(fuzz::bytes(data, size));
  if (!config) return 0;
  // A key file the text names is never opened: the variable's key wins over it, so a
  // path such as /dev/stdin cannot stall the run.
  Environment env;
  if (config->cloud_api_key_file) env["ZERAV_CLOUD_API_KEY"] = "key";
  resolve_config(env, *config);
  return 0;
}
