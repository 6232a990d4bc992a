// The page-text reader's process, played by small shell scripts: what it answers, and
// what happens when it does not.
#include "doc/pdf_text_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace zerav {
namespace {

using namespace std::chrono_literals;
using Kind = PageTextFailure::Kind;

// The whole text is one argument of the shell, so a case can hold quotes, redirections and several
// commands without further escaping.
std::vector<std::string> script(const std::string& text) { return {"/bin/sh", "-c", text}; }

struct Case {
  std::string what;
  std::vector<std::string> command;
  std::string input;
  std::size_t pages;
  std::expected<PageTexts, PageTextFailure> expected;
  // The budget equals the text of the one-mebibyte case exactly, so that case also shows the limit
  // to be inclusive.
  PageTextLimits limits = {300ms, 5s, 1 << 20};
};

// Page 0, the default, means that the case does not fix a page: the loop below then compares the
// kind alone.
std::unexpected<PageTextFailure> failure(Kind kind, std::size_t page = 0) {
  return std::unexpected(PageTextFailure{kind, page});
}

TEST(PageTextProcess, AnswersAndFailures) {
  const std::string mebibyte(1 << 20, 'x');
  // The scripts answer in raw bytes: 'OT\003\000\000\000abcF' is opened, a text of length 3, then
  // a failed page. By the same reading \000\000\020\000 is 0x100000, one mebibyte, and
  // \377\377\377\177 is 0x7FFFFFFF with no text behind it, so the refusal must come from the
  // length alone. With a budget of 5, the first 3 bytes fit and the next 3 would make 6, so page 2
  // is the one that fails.
  const std::vector<Case> cases = {
      {"each page's text, and none for a page that failed",
       script(R"(cat >/dev/null; printf 'OT\003\000\000\000abcF')"), "%PDF", 2,
       PageTexts{std::string("abc"), std::nullopt}},
      {"the line before the file says what is asked",
       script(R"(IFS= read -r line; cat >/dev/null; printf 'OT\006\000\000\000%s' "$line")"), "%PDF", 1,
       PageTexts{std::string("1 60 4")}},
      {"the reader's allocator settings join the environment it inherits",
       script(R"(cat >/dev/null; printf 'OT\003\000\000\000%s' "$MIMALLOC_LARGE_OS_PAGES$MIMALLOC_EAGER_COMMIT_DELAY${PATH:+p}")"),
       "%PDF", 1, PageTexts{std::string("10p")}},
      {"a file larger than the pipes hold goes in whole and comes back across reads",
       script(R"(read -r line; printf 'OT\000\000\020\000'; cat)"), mebibyte, 1, PageTexts{mebibyte}},
      {"no pages asked", script("printf O"), "", 0, PageTexts{}},
      {"a reader that stops reading its input", script(R"(exec 0<&-; printf 'OF')"), std::string(16 << 20, 'x'), 1,
       PageTexts{std::nullopt}},
      {"locked", script("printf L"), "", 1, failure(Kind::kLocked)},
      {"unreadable", script("printf U"), "", 1, failure(Kind::kUnreadable)},
      {"every page read: the reader is not waited for to exit",
       script(R"(cat >/dev/null; printf 'OT\001\000\000\000a'; sleep 30)"), "%PDF", 1, PageTexts{std::string("a")}},
      {"no answer", script("sleep 30"), "", 1, failure(Kind::kTooSlow, 1)},
      {"no answer after the first page", script(R"(printf 'OT\001\000\000\000a'; sleep 30)"), "", 2,
       failure(Kind::kTooSlow, 2)},
      {"each page in time, the whole too slow",
       script(R"(printf O; while :; do printf 'T\001\000\000\000a'; sleep 0.2; done)"), "", 100,
       failure(Kind::kTooSlow), {1s, 1500ms, 1 << 20}},
      {"a length past the budget, refused before it is read", script(R"(printf 'OT\377\377\377\177'; sleep 30)"),
       "", 1, failure(Kind::kTooMuchText, 1)},
      {"the pages together past the budget", script(R"(printf 'OT\003\000\000\000abcT\003\000\000\000abc')"), "",
       2, failure(Kind::kTooMuchText, 2), {300ms, 5s, 5}},
      {"ends before the last page", script(R"(printf 'OT\001\000\000\000a')"), "", 2, failure(Kind::kStopped, 2)},
      {"killed", script("kill -9 $$"), "", 1, failure(Kind::kStopped, 1)},
      {"an unknown status", script("printf X"), "", 1, failure(Kind::kStopped, 1)},
      {"an unknown tag", script("printf OX"), "", 1, failure(Kind::kStopped, 1)},
      {"more pages than asked", script("printf OFF"), "", 1, failure(Kind::kStopped, 1)},
      {"a program that is not there", {"/nonexistent/zerav-pdf-text", "1"}, "", 1, failure(Kind::kNotStarted)},
      {"a program the loader cannot complete", script("exit 127"), "", 1, failure(Kind::kNotStarted)},
      {"no program", {}, "", 1, failure(Kind::kNotStarted)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    // The reader is a temporary, destroyed at the end of this statement, so its process must be
    // gone by the checks below. The 60 is the CPU seconds that the request-line case expects back
    // in "1 60 4".
    const auto texts = PageTextReader(c.command).read(c.input, c.pages, c.limits, 60);
    // Above the 5 s total limit and below the scripts' 30 s sleep, so waiting for a sleeping
    // reader to exit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the reader was not stopped at its deadline";
    ASSERT_EQ(texts.has_value(), c.expected.has_value());
    if (texts) {
      EXPECT_EQ(*texts, *c.expected);
    } else {
      EXPECT_EQ(texts.error().kind, c.expected.error().kind);
      // The whole-file deadline falls on whichever page is being read at that moment, so that case
      // leaves the page open.
      if (c.expected.error().page != 0) {
        EXPECT_EQ(texts.error().page, c.expected.error().page);
      }
    }
    // The reader's process is gone and reaped.
    errno = 0;
    // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that ended
    // unreaped; -1 with ECHILD means that no child is left. Clearing errno first keeps an old
    // value from passing.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// The reader is started before its file is known; one that is never given it (the file
// was refused first) is stopped at once when it goes.
TEST(PageTextProcess, AReaderNeverGivenItsFileIsStoppedWhenDropped) {
  const auto start = std::chrono::steady_clock::now();
  { const PageTextReader reader(script("sleep 30")); }
  // The destructor ran at the closing brace above; letting the script finish would have taken 30
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A reader started by one owner and handed to another (across the PDF module's boundary):
// the new owner reads it, or kills and reaps it when dropped; one that never started stays
// not started.
TEST(PageTextProcess, AReaderHandedOverBelongsToItsNewOwner) {
  const auto reaped = [] {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  };
  {
    PageTextReader first(script(R"(cat >/dev/null; printf 'OT\002\000\000\000ok')"));
    const PageTextReaderHandles handles = first.release();
    ASSERT_GT(handles.pid, 0);
    // After the release `first` has no process to read from, and this failed read must leave the
    // handles usable for `second`.
    EXPECT_EQ(first.read("%PDF", 1, {300ms, 5s, 1 << 20}, 60).error().kind, Kind::kNotStarted);
    PageTextReader second(handles);
    EXPECT_EQ(second.read("%PDF", 1, {300ms, 5s, 1 << 20}, 60), PageTexts{std::string("ok")});
  }
  EXPECT_TRUE(reaped());

  const auto start = std::chrono::steady_clock::now();
  {
    PageTextReader first(script("sleep 30"));
    // `second` is destroyed before `first` and has to kill the script, though it was never given a
    // file.
    const PageTextReader second(first.release());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(reaped());

  PageTextReader never({"/nonexistent/zerav-pdf-text"});
  const PageTextReaderHandles none = never.release();
  EXPECT_EQ(none.pid, -1);
  EXPECT_EQ(PageTextReader(none).read("%PDF", 1, {300ms, 5s, 1 << 20}, 60).error().kind, Kind::kNotStarted);
}

}  // namespace
}  // namespace zerav
