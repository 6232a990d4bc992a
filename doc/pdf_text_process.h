// The text of a PDF's pages, read by a program of its own (zerav-pdf-text, beside the PDF
// module). The page-text library has no bound on the time a page takes: its layout of a
// few kilobytes of text drawn over and over at one place grows for minutes. A process can
// be stopped where a call cannot, so the reader runs apart, under a deadline per page and
// one for the whole file, and is killed past either.
//
// What the reader writes on its standard output, after reading the whole file from its
// standard input:
//   one byte: kOpened, kLocked or kUnreadable; after kOpened, for each page asked:
//   kPageText, a 32-bit little-endian length and that many bytes of UTF-8, or kPageFailed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerav {

namespace page_text_protocol {
inline constexpr char kOpened = 'O';
inline constexpr char kLocked = 'L';      // the encryption dictionary cannot be used
inline constexpr char kUnreadable = 'U';  // the file does not open
inline constexpr char kPageText = 'T';
inline constexpr char kPageFailed = 'F';  // the page's text cannot be read
}  // namespace page_text_protocol

struct PageTextLimits {
  std::chrono::milliseconds per_page;  // from the start, or from the page before
  std::chrono::milliseconds total;
  std::size_t max_text;  // bytes of text of all pages together
};

/// The text of each page asked for, or nothing for a page whose text cannot be read.
using PageTexts = std::vector<std::optional<std::string>>;

struct PageTextFailure {
  enum Kind {
    kNotStarted,   // the program cannot be run
    kUnreadable,   // the file does not open
    kLocked,       // its encryption dictionary cannot be used
    kTooSlow,      // `page` was not read within its deadline
    kTooMuchText,  // past `max_text`
    kStopped,      // the reader ended or wrote something else before `page` was read
  };
  Kind kind;
  std::size_t page = 0;  // from 1
};

/// Runs `command` (program and arguments) with `pdf` on its standard input and reads the
/// text of `pages` pages from its standard output within `limits`. The reader never
/// outlives the call.
std::expected<PageTexts, PageTextFailure> read_page_texts(const std::vector<std::string>& command,
                                                          std::string_view pdf, std::size_t pages,
                                                          const PageTextLimits& limits);

}  // namespace zerav
