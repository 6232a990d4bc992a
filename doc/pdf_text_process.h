// The text of a PDF's pages, read by a program of its own (zerav-pdf-text, beside the PDF
// module). The page-text library has no bound on the time a page takes: its layout of a
// few kilobytes of text drawn over and over at one place grows for minutes. A process can
// be stopped where a call cannot, so the reader runs apart, under a deadline per page and
// one for the whole file, and is killed past either.
//
// The reader is started before the caller knows what to ask of it, so that it loads its
// libraries while the caller reads the file's structure; it then waits on its standard
// input for one line, "PAGES SECONDS BYTES" in decimal (the pages to read, the CPU seconds
// it may take, the file's size), followed by the file, to its end.
//
// What the reader writes on its standard output, after reading the whole file:
//   one byte: kOpened, kLocked or kUnreadable; after kOpened, for each page asked:
//   kPageText, a 32-bit little-endian length and that many bytes of UTF-8, or kPageFailed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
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

/// The reader that goes with the PDF module file `module_file`: the program beside it.
std::string page_text_reader_beside(std::string_view module_file);

/// A started reader as one owner hands it to another: the end its file goes in by, the end
/// its text comes out of, and its process; -1 for none.
struct PageTextReaderHandles {
  int input = -1;
  int output = -1;
  int pid = -1;
};

/// One run of the reader: started at once, given its file later. Killed and reaped when it
/// goes, unless `read` reaped it or it was released.
class PageTextReader {
 public:
  /// Starts `command` (program and arguments).
  explicit PageTextReader(const std::vector<std::string>& command);
  /// Takes over a reader that another owner released; one without a process counts as
  /// not started.
  explicit PageTextReader(const PageTextReaderHandles& handles);
  PageTextReader(const PageTextReader&) = delete;
  PageTextReader& operator=(const PageTextReader&) = delete;
  ~PageTextReader();

  /// Hands the reader `pdf` and reads the text of `pages` pages from it within `limits`,
  /// which count from this call; `cpu_seconds` bounds the reader should this process end
  /// first. Once per reader: it is killed when this returns, and reaped then or, when
  /// every page was read, when the reader goes.
  std::expected<PageTexts, PageTextFailure> read(std::string_view pdf, std::size_t pages, const PageTextLimits& limits,
                                                 long long cpu_seconds);

  /// Gives the reader up, to be taken over elsewhere: this one is then as if it had never
  /// started. All -1 when it did not start.
  PageTextReaderHandles release();

 private:
  struct Process;
  std::unique_ptr<Process> process_;
};

}  // namespace zerav
