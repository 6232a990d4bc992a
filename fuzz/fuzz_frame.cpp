// The daemon's standard input: frames read from a file descriptor and their bodies
// decoded as requests, as the host loop does; and a body decoded alone, both ways.
#include <sys/mman.h>
#include <unistd.h>

#include "daemon/framing.h"
#include "fuzz/fuzz_support.h"
#include "shared/protocol.h"

using namespace zerav;

namespace {

// Whatever decodes must encode to a body that decodes to the same record.
void round_trip(std::string_view body) {
  if (auto request = decode_request(body)) {
    const auto again = decode_request(encode_request(*request));
    fuzz::check(again && *again == *request, "a decoded request changes when encoded and decoded again");
  }
  if (auto response = decode_response(body)) {
    const auto again = decode_response(encode_response(*response));
    fuzz::check(again && *again == *response, "a decoded response changes when encoded and decoded again");
  }
}

void read_frames(std::string_view input) {
  const int fd = ::memfd_create("frames", MFD_CLOEXEC);
  fuzz::check(fd >= 0, "memfd_create");
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    fuzz::check(n > 0, "write to memfd");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  FrameReader reader(fd);
  // The host stops at the end of input and at the first frame it cannot read.
  for (;;) {
    auto message = reader.read_message();
    if (!message || !*message) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  round_trip(input);
  read_frames(input);
  return 0;
}
