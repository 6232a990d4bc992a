// zerav-pdf-text: the page-text reader the PDF module runs for each file
// (pdf_text_process.h), and the only file that includes poppler-cpp headers. It is started
// before its caller knows the file, so that its libraries load meanwhile; it then reads
// the line "PAGES SECONDS BYTES" and the file from its standard input, the file into one
// buffer of BYTES (a buffer grown by doubling costs more in fresh pages than the reading
// itself), and writes the text of its first PAGES pages as that header describes, one
// page at a time, so that its caller can stop a layout without end by killing it. It
// limits itself so that it cannot run long past its caller (SECONDS of CPU time, a little
// past the caller's deadline), take the machine's memory, or leave a core file holding
// the document.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#if defined(__linux__)
#include <signal.h>
#include <sys/prctl.h>
#endif

#include "doc/pdf_text_process.h"

namespace {

namespace protocol = zerav::page_text_protocol;

// Address space beyond the file's own bytes. Sanitizers reserve terabytes of it, so a
// sanitizer build goes without.
constexpr rlim_t kAddressSpace = rlim_t{1536} << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

template <typename Number>
bool number(std::string_view text, Number& out) {
  const char* end = text.data() + text.size();
  return !text.empty() && std::from_chars(text.data(), end, out).ptr == end;
}

void limit(int resource, rlim_t value) {
  const rlimit bound{value, value};
  ::setrlimit(resource, &bound);
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(std::string& out, std::size_t expected) {
  out.reserve(std::min<std::size_t>(expected, INT_MAX));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > INT_MAX) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The first line of the input, read a byte at a time so that nothing of the file after
// it is taken; false past a short line's length.
bool read_line(std::string& line) {
  constexpr std::size_t kLongest = 64;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (line.size() == kLongest) return false;
    line += c;
  }
}

// "PAGES SECONDS BYTES", each a decimal number, SECONDS not 0.
bool read_header(std::size_t& pages, rlim_t& seconds, std::size_t& bytes) {
  std::string line;
  if (!read_line(line)) return false;
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos) return false;
  const std::string_view text(line);
  return number(text.substr(0, first), pages) && number(text.substr(first + 1, second - first - 1), seconds) &&
         seconds != 0 && number(text.substr(second + 1), bytes);
}

bool write_page(const std::string* text) {
  if (text == nullptr) return write_all(std::string_view(&protocol::kPageFailed, 1));
  // A longer text than a length holds is past any caller's limit: its length says so.
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(text->size(), UINT32_MAX));
  char head[5] = {protocol::kPageText};
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>(size >> (8 * i));
  return write_all(std::string_view(head, sizeof head)) && write_all(std::string_view(*text).substr(0, size));
}

}  // namespace

int main() {
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  limit(RLIMIT_CORE, 0);
  std::size_t pages = 0;
  rlim_t seconds = 0;
  std::size_t bytes = 0;
  if (!read_header(pages, seconds, bytes)) return 2;
  limit(RLIMIT_CPU, seconds);
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);

  std::string pdf;
  if (!read_all(pdf, bytes)) return 3;
  if (kLimitAddressSpace) limit(RLIMIT_AS, kAddressSpace + 2 * pdf.capacity());
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!doc) return write_all(std::string_view(&protocol::kUnreadable, 1)) ? 0 : 3;
  // A file whose encryption dictionary this library cannot use comes back locked, without
  // its catalog: asking it for a page crashes.
  if (doc->is_locked()) return write_all(std::string_view(&protocol::kLocked, 1)) ? 0 : 3;
  if (!write_all(std::string_view(&protocol::kOpened, 1))) return 3;
  for (std::size_t i = 0; i < pages; ++i) {
    std::string text;
    bool read = false;
    try {
      std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(std::min<std::size_t>(i, INT_MAX))));
      if (page) {
        const poppler::byte_array utf8 = page->text().to_utf8();
        text.assign(utf8.begin(), utf8.end());
        read = true;
      }
    } catch (const std::exception&) {
      // a page whose text cannot be read has none
    }
    if (!write_page(read ? &text : nullptr)) return 3;
  }
  return 0;
}
