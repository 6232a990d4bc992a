// Every file of the real-document corpus (../shared/corpus: DOCX, XLSX, PPTX and PDF files
// from the public test suites of document libraries) through the real daemon, uploaded and
// answered in pieces, with a loopback model that plays a careful engine
// (tests/support/careful_model.h). One daemon per file, two files at a time, each within a
// time cap. Each file lands in one class:
//
//   clean       a file came back; the independent readers find every replacement and no
//               original (and LibreOffice, where it runs, converts the copy to a PDF that
//               shows the replacements of the values its PDF of the original shows)
//   incomplete  the "redaction incomplete" error, and no file
//   refused     encrypted, unsupported or damaged input, or no text, with its error
//   leak        an original survives in a file answered as success
//   broken      the answered file does not open, or a replacement is nowhere in it
//   crash       the daemon died, hung, broke the protocol or ended badly after answering
//
// The test fails on any leak, broken or crash, and when fewer than 90% of the files with
// text come back clean. It prints a table of every file, its class and the reason of each
// one that is not clean (for an incomplete one, where the original file holds the values
// that remain), then the counts per format and class.
//
// The independent readers are not the daemon's code. Office files: tests/tools/
// office_text.py and office_places.py (Python's zipfile and XML parser over every part,
// texts and attribute values; the second also inside embedded packages and with each
// value's place), where an original counts where it stands as a value of its own and not
// only in markup (a schema's URI, an attribute that is a number alone). PDF files: qpdf
// --check, pdftotext (no original anywhere in the page text, white space collapsed),
// pdfinfo (document information and XMP) and the strings qpdf reads under the keys a
// viewer shows. LibreOffice converts each clean Office copy and its original to PDF.
//
// Environment: ZERAV_CORPUS_LIBREOFFICE=0 or 1 turns the LibreOffice part off or on (by
// default it runs in the release build only, see tests/CMakeLists.txt);
// ZERAV_CORPUS_ONLY=TEXT runs the files whose path holds TEXT; ZERAV_CORPUS_KEEP=DIR leaves
// what the model was shown, its answer and each copy in DIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "shared/base64.h"
#include "tests/support/careful_model.h"
#include "tests/support/daemon_process.h"
#include "tests/support/external_tools.h"
#include "tests/support/fake_chat_server.h"

namespace zerav::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- limits -----------------------------------------------------------------------------------

constexpr bool kSanitized = ZERAV_CORPUS_SANITIZED;
// Files in flight at once: one daemon each, so a crash or a hang stays with its file.
constexpr std::size_t kWorkers = 2;
// The time one file may take from its announcement to its last piece. The sanitizers make
// the daemon several times slower.
constexpr auto kFileCap = kSanitized ? 300s : 60s;
// The upload goes in pieces of at most this many bytes, and in two at least.
constexpr std::size_t kUploadPiece = 256 * 1024;
// LibreOffice: conversions at once, and the time one may take.
constexpr std::size_t kConverters = 2;
constexpr int kConversionCapSeconds = 60;
// The share of the files with text that must come back clean.
constexpr double kCleanShare = 0.9;

// ---- small helpers ---------------------------------------------------------------------------

/// At most `n` bytes of `text` on one line, for a table cell.
std::string one_line(std::string_view text, std::size_t n = 160) {
  std::string out = collapsed(text);
  if (out.size() > n) out = out.substr(0, n - 3) + "...";
  return out;
}

/// The last lines of a daemon's log, for a crash's reason.
std::string log_tail(const std::string& log, std::size_t lines = 6) {
  std::size_t at = log.size();
  for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = log.rfind('\n', at - 1);
  return log.substr(at == std::string::npos ? 0 : at + 1);
}

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

struct Range {
  std::size_t begin;
  std::size_t end;
};

/// Where the replacements stand in `text`.
std::vector<Range> replacement_ranges(std::string_view text, const std::vector<CarefulProposal>& proposals,
                                      bool collapse) {
  std::vector<Range> out;
  for (const auto& p : proposals) {
    const std::string r = collapse ? collapsed(p.replacement) : p.replacement;
    if (r.empty()) continue;
    for (auto at = text.find(r); at != std::string_view::npos; at = text.find(r, at + 1)) out.push_back({at, at + r.size()});
  }
  return out;
}

enum class Match {
  kAnywhere,  // as any substring
  kAsValue,   // not run together with a letter or digit on either side
};

/// Where `needle` is seen in `text` outside the replacements written there; npos if nowhere.
std::size_t seen_at(std::string_view text, std::string_view needle, const std::vector<Range>& written, Match match) {
  if (needle.empty()) return std::string_view::npos;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    if (match == Match::kAsValue) {
      if (is_alnum(needle.front()) && at > 0 && is_alnum(text[at - 1])) continue;
      if (is_alnum(needle.back()) && end < text.size() && is_alnum(text[end])) continue;
    }
    if (std::ranges::any_of(written, [&](Range r) { return r.begin <= at && end <= r.end; })) continue;
    return at;
  }
  return std::string_view::npos;
}

/// The text around `at` within its line, for a leak's reason.
std::string context_of(std::string_view text, std::size_t at, std::size_t length) {
  const auto line = text.rfind('\n', at);
  const std::size_t line_begin = line == std::string_view::npos ? 0 : line + 1;
  const std::size_t line_end = std::min(text.find('\n', at + length), text.size());
  const std::size_t begin = std::max(line_begin, at > 60 ? at - 60 : 0);
  const std::size_t end = std::min(line_end, at + length + 60);
  return one_line(text.substr(begin, end - begin), 160);
}

// ---- the corpus ------------------------------------------------------------------------------

struct CorpusFile {
  std::string path;    // relative to the corpus
  std::string format;  // docx, xlsx, pptx or pdf
  std::string note;    // the manifest's last column
};

/// The manifest's files, and any file beside them that the manifest does not name.
std::vector<CorpusFile> corpus_files(const fs::path& corpus) {
  std::vector<CorpusFile> files;
  std::set<std::string> named;
  std::ifstream manifest(corpus / "MANIFEST.tsv");
  std::string line;
  std::getline(manifest, line);  // the header
  while (std::getline(manifest, line)) {
    if (line.empty()) continue;
    const std::string path = line.substr(0, line.find('\t'));
    const std::string note = line.substr(line.rfind('\t') + 1);
    const std::string ext = fs::path(path).extension().string();
    files.push_back({path, ext.empty() ? std::string("?") : ext.substr(1), note});
    named.insert(path);
  }
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = fs::relative(entry.path(), corpus).generic_string();
    const std::string ext = entry.path().extension().string();
    if (named.contains(path) || (ext != ".docx" && ext != ".xlsx" && ext != ".pptx" && ext != ".pdf")) continue;
    files.push_back({path, ext.substr(1), "not in MANIFEST.tsv"});
  }
  return files;
}

bool is_office(const CorpusFile& f) { return f.format != "pdf"; }

// ---- one file through the daemon -------------------------------------------------------------

enum class Class { kClean, kIncomplete, kRefused, kLeak, kBroken, kCrash };
constexpr Class kClasses[] = {Class::kClean, Class::kIncomplete, Class::kRefused,
                              Class::kLeak,  Class::kBroken,     Class::kCrash};

std::string_view name_of(Class c) {
  switch (c) {
    case Class::kClean: return "clean";
    case Class::kIncomplete: return "incomplete";
    case Class::kRefused: return "refused";
    case Class::kLeak: return "leak";
    case Class::kBroken: return "broken";
    case Class::kCrash: return "crash";
  }
  return "?";
}

struct Outcome {
  CorpusFile file;
  Class cls = Class::kCrash;
  std::string reason;
  std::vector<std::string> notes;  // said of a file whatever its class
  std::vector<CarefulProposal> proposals;
  std::string shown;  // the document's text as the model first saw it
  std::size_t requests = 0;
  bool prompt_unread = false;  // the careful model could not read the daemon's prompt
  std::optional<std::uint32_t> entities_found;
  std::string copy;  // the answered file's bytes
  double seconds = 0;

  void set(Class c, std::string why) {
    cls = c;
    reason = std::move(why);
  }
};

struct Answer {
  enum Kind { kFile, kError, kSilent, kUnexpected } kind = kSilent;
  std::string error;  // kError: the message; kUnexpected: what came instead
  response::RedactedFile header;
  std::string bytes;
};

/// Sends `bytes` in pieces as the extension does and reads the answer, all before `deadline`.
Answer upload(DaemonProcess& d, const CorpusFile& file, std::string_view bytes, Clock::time_point deadline) {
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
  };
  const std::string id = "corpus";
  const std::size_t count = std::max<std::size_t>(2, (bytes.size() + kUploadPiece - 1) / kUploadPiece);
  const std::size_t size = (bytes.size() + count - 1) / count;
  const std::string pong = encode_response(response::Pong{id});
  Answer out;
  auto expect_pong = [&](std::string_view what) {
    const auto got = d.read_frame(left());
    if (!got) return false;
    if (*got != pong) {
      out.kind = Answer::kUnexpected;
      out.error = fmt::format("after {}: {}", what, one_line(*got));
      return false;
    }
    return true;
  };
  d.send(request::RedactFile{id, "corpus-session", fs::path(file.path).filename().string(), bytes.size(),
                             static_cast<std::uint32_t>(count), std::nullopt});
  if (!expect_pong("the announcement")) return out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view piece = bytes.substr(std::min(i * size, bytes.size()), size);
    d.send(request::FileChunk{id, static_cast<std::uint32_t>(i), base64_encode(piece)});
    if (i + 1 < count && !expect_pong(fmt::format("piece {}", i))) return out;
  }
  const auto first = d.read_frame(left());
  if (!first) return out;
  auto decoded = decode_response(*first);
  if (!decoded) {
    out.kind = Answer::kUnexpected;
    out.error = "undecodable answer: " + one_line(*first);
    return out;
  }
  if (const auto* e = std::get_if<response::Error>(&*decoded)) {
    out.kind = Answer::kError;
    out.error = e->message;
    return out;
  }
  const auto* header = std::get_if<response::RedactedFile>(&*decoded);
  if (header == nullptr || header->id != id) {
    out.kind = Answer::kUnexpected;
    out.error = "neither an error nor a file: " + one_line(*first);
    return out;
  }
  out.header = *header;
  for (std::uint32_t i = 0; i < header->chunks; ++i) {
    const auto next = d.read_frame(left());
    if (!next) return out;  // silent: the daemon died or hung halfway
    auto piece = decode_response(*next);
    const auto* chunk = piece ? std::get_if<response::FileChunk>(&*piece) : nullptr;
    if (chunk == nullptr || chunk->id != id || chunk->index != i) {
      out.kind = Answer::kUnexpected;
      out.error = fmt::format("piece {} expected, got {}", i, one_line(*next));
      return out;
    }
    auto data = base64_decode(chunk->data);
    if (!data) {
      out.kind = Answer::kUnexpected;
      out.error = fmt::format("piece {} is not base64: {}", i, data.error());
      return out;
    }
    out.bytes += *data;
  }
  if (out.bytes.size() != header->size) {
    out.kind = Answer::kUnexpected;
    out.error = fmt::format("{} bytes announced, {} sent", header->size, out.bytes.size());
    return out;
  }
  out.kind = Answer::kFile;
  return out;
}

bool is_refusal(std::string_view message) {
  return message.starts_with("file is encrypted") || message.starts_with("unsupported file format") ||
         message.starts_with("failed to parse file") || message.starts_with("no extractable text");
}

// What qpdf --check says: 0 clean, 3 warnings, 2 errors; ranked so that more is worse.
int severity(int qpdf_status) { return qpdf_status == 0 ? 0 : qpdf_status == 3 ? 1 : 2; }

/// One reader's text of a file, and how an original is looked for in it.
struct Reading {
  std::string what;  // the reader, for a reason
  std::string text;
  Match match;
};

/// Runs of white space as one space within each line.
std::string collapsed_lines(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    out += collapsed(text.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return out;
}

/// Every string of the document's current objects as qpdf reads them (text strings in
/// UTF-8, other strings as their bytes), one a line after the key that holds it: those a
/// viewer shows, and those it does not (field names, producer banners of embedded
/// figures, names of attached files), which travel with the file all the same.
bool object_strings(const fs::path& pdf, const fs::path& dir, std::string& out) {
  const ToolRun json =
      run(fmt::format("qpdf --json=2 --json-key=qpdf --json-stream-data=none {}", shell_quoted(pdf)), dir, "qpdf-json");
  const auto document = nlohmann::json::parse(json.out, nullptr, false);
  if ((json.status != 0 && json.status != 3) || document.is_discarded()) return false;
  auto visit = [&](auto& self, const nlohmann::json& value, const std::string& key) -> void {
    if (value.is_object()) {
      for (const auto& [k, v] : value.items()) self(self, v, k);
    } else if (value.is_array()) {
      for (const auto& v : value) self(self, v, key);
    } else if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      if (!s.starts_with("u:") && !s.starts_with("b:")) return;
      out += key + ": ";
      if (s.starts_with("u:")) {
        out += s.substr(2);
      } else {
        for (std::size_t i = 2; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
      }
      out += "\n";
    }
  };
  visit(visit, document, "");
  return true;
}

/// Reads a PDF as a person's tools do: the page text (pdftotext), the document
/// information with its custom keys and the XMP metadata (pdfinfo), and every string of
/// its objects, shown or not (qpdf). Nullopt and `why` when it does not open.
std::optional<std::vector<Reading>> read_pdf(const fs::path& pdf, const fs::path& dir, std::string& why) {
  const ToolRun pages = run(fmt::format("pdftotext -enc UTF-8 {} -", shell_quoted(pdf)), dir, "pdftotext");
  if (pages.status != 0) {
    why = "pdftotext: " + one_line(pages.err);
    return std::nullopt;
  }
  std::string strings;
  if (!object_strings(pdf, dir, strings)) {
    why = "qpdf --json cannot read it";
    return std::nullopt;
  }
  const ToolRun info = run(fmt::format("pdfinfo -enc UTF-8 -custom {}", shell_quoted(pdf)), dir, "pdfinfo");
  const ToolRun xmp = run(fmt::format("pdfinfo -meta {}", shell_quoted(pdf)), dir, "pdfinfo-meta");
  if (info.status != 0) {
    why = "pdfinfo: " + one_line(info.err);
    return std::nullopt;
  }
  // The daemon promises no original in the page text with white space collapsed, not
  // even inside a longer word. The other texts also hold dates, versions and
  // identifiers, where an original counts only as a value of its own.
  return std::vector<Reading>{{"pdftotext", collapsed(pages.out), Match::kAnywhere},
                              {"pdfinfo", collapsed_lines(info.out), Match::kAsValue},
                              {"pdfinfo -meta", collapsed_lines(xmp.out), Match::kAsValue},
                              {"qpdf (every string)", collapsed_lines(strings), Match::kAsValue}};
}

/// One value's place in an Office package, as tests/tools/office_places.py prints it.
struct Place {
  std::string part;
  std::string where;  // "t", "tag@attr", "p", ...
  std::string value;
};

std::vector<Place> office_places(const fs::path& file, const fs::path& dir, const std::vector<std::string>& parts = {},
                                 std::string* why = nullptr) {
  std::string command = fmt::format("python3 {} {}", shell_quoted(ZERAV_OFFICE_PLACES), shell_quoted(file));
  for (const auto& part : parts) {
    command += ' ';
    command += shell_quoted(part);
  }
  const ToolRun listed = run(command, dir, "places");
  if (why != nullptr && listed.status != 0) *why = one_line(listed.err);
  std::vector<Place> out;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

/// An attribute whose value is a schema's name or a number alone (a size, a position, an
/// index): markup that no reader shows as text, whatever digits it shares with a value.
bool is_markup(const Place& p) {
  if (p.where.find('@') == std::string::npos) return false;
  for (std::string_view scheme : {"http://schemas.", "http://purl.org/", "http://www.w3.org/", "urn:schemas-"}) {
    if (p.value.starts_with(scheme)) return true;
  }
  return !p.value.empty() && std::ranges::all_of(p.value, [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ',' || c == '-' || c == '+' || c == '%';
  });
}

std::string describe(const Place& p) { return fmt::format("{} {}", p.part, p.where); }

/// The first few of `items`, and how many more there are.
std::string listed(const std::set<std::string>& items, std::size_t most = 4) {
  std::string out;
  std::size_t n = 0;
  for (const auto& item : items) {
    if (n == most) return out + fmt::format(" and {} more", items.size() - most);
    out += (n++ ? ", " : "") + item;
  }
  return out;
}

/// Whether `p`'s original stands somewhere in `text` with no other original overlapping
/// it. Where each occurrence shares letters with another value ("Slide Show" in "Slide
/// Show Settings" beside "Show Settings"), the value that comes first is replaced and the
/// other's replacement may rightly be nowhere in the copy.
bool stands_alone(std::string_view text, const CarefulProposal& p, const std::vector<CarefulProposal>& all) {
  for (std::size_t at = text.find(p.original); at != std::string_view::npos; at = text.find(p.original, at + 1)) {
    const std::size_t end = at + p.original.size();
    const bool overlapped = std::ranges::any_of(all, [&](const CarefulProposal& other) {
      if (other.original == p.original || other.original.empty()) return false;
      const std::size_t from = at >= other.original.size() ? at - other.original.size() + 1 : 0;
      for (std::size_t o = text.find(other.original, from); o != std::string_view::npos && o < end;
           o = text.find(other.original, o + 1)) {
        if (o + other.original.size() > at) return true;
      }
      return false;
    });
    if (!overlapped) return true;
  }
  return false;
}

/// Reads the answered file with the independent readers and sets the outcome's class.
void judge_copy(Outcome& o, const fs::path& original, const fs::path& dir) {
  const fs::path copy = dir / ("copy." + o.file.format);
  write_file(copy, o.copy);
  std::vector<Reading> readings;
  std::vector<Place> places;
  const bool pdf = !is_office(o.file);
  if (!pdf) {
    const ToolRun read = run(fmt::format("python3 {} {}", shell_quoted(ZERAV_OFFICE_TEXT), shell_quoted(copy)), dir, "office");
    if (read.status != 0) return o.set(Class::kBroken, "office_text.py: " + one_line(read.err));
    std::string why;
    places = office_places(copy, dir, {}, &why);
    if (!why.empty()) return o.set(Class::kBroken, "office_places.py: " + why);
    // The readers print every text and attribute value of every part, identifiers too
    // (revision ids, GUIDs): an original counts only where it stands as a value.
    readings.push_back({"office_text.py", read.out, Match::kAsValue});
    std::string values;
    for (const auto& place : places) values += place.value + "\n";
    readings.push_back({"office_places.py (embedded packages too)", std::move(values), Match::kAsValue});
  } else {
    const ToolRun before = run(fmt::format("qpdf --check {}", shell_quoted(original)), dir, "check-original");
    const ToolRun after = run(fmt::format("qpdf --check {}", shell_quoted(copy)), dir, "check-copy");
    if (after.status == 2 || severity(after.status) > severity(before.status)) {
      return o.set(Class::kBroken, fmt::format("qpdf --check: {} (the original: {}): {}", after.status, before.status,
                                               one_line(after.out + after.err)));
    }
    std::string why;
    auto read = read_pdf(copy, dir, why);
    if (!read) return o.set(Class::kBroken, why);
    readings = std::move(*read);
  }
  std::vector<std::string> leaks, lost;
  for (const auto& p : o.proposals) {
    const std::string original = pdf ? collapsed(p.original) : p.original;
    const std::string replacement = pdf ? collapsed(p.replacement) : p.replacement;
    const bool found = std::ranges::any_of(readings, [&](const Reading& r) { return r.text.find(replacement) != std::string::npos; });
    for (const auto& r : readings) {
      const auto at = seen_at(r.text, original, replacement_ranges(r.text, o.proposals, pdf), r.match);
      if (at == std::string::npos) continue;
      std::string where = fmt::format("'{}' in {}: \"{}\"", p.original, r.what, context_of(r.text, at, original.size()));
      if (!pdf) {
        // Where the Office readers saw it: markup alone is no leak.
        std::set<std::string> text_places, markup_places;
        for (const auto& place : places) {
          if (seen_at(place.value, original, replacement_ranges(place.value, o.proposals, false), Match::kAsValue) ==
              std::string::npos) {
            continue;
          }
          (is_markup(place) ? markup_places : text_places).insert(describe(place));
        }
        if (text_places.empty() && !markup_places.empty()) {
          o.notes.push_back(fmt::format("'{}' is left only in markup: {}", p.original, listed(markup_places)));
          break;  // the places cover what every Office reading saw
        }
        if (!text_places.empty()) where += fmt::format(" (at {})", listed(text_places));
      }
      leaks.push_back(std::move(where));
      break;
    }
    if (!found) {
      if (o.shown.empty() || stands_alone(o.shown, p, o.proposals)) {
        lost.push_back(fmt::format("'{}' (for '{}')", p.replacement, p.original));
      } else {
        o.notes.push_back(fmt::format("'{}' only overlaps other values, and its replacement is not in the copy",
                                      p.original));
      }
    }
  }
  if (!leaks.empty()) {
    return o.set(Class::kLeak, fmt::format("{} of {} originals survive: {}", leaks.size(), o.proposals.size(),
                                           fmt::join(leaks, "; ")));
  }
  if (!lost.empty()) {
    return o.set(Class::kBroken, fmt::format("opens, but {} of {} replacements are nowhere in it: {}", lost.size(),
                                             o.proposals.size(), fmt::join(lost, ", ")));
  }
  o.set(Class::kClean, "");
}

/// The parts an incomplete answer names ("N values remain in a, b and 3 more parts").
std::vector<std::string> parts_named(std::string_view message) {
  std::vector<std::string> parts;
  const auto in = message.find(" remain");
  if (in == std::string_view::npos) return parts;
  std::string_view list = message.substr(message.find(" in ", in) + 4);
  if (const auto more = list.find(" and "); more != std::string_view::npos) list = list.substr(0, more);
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = list.find(", ", at);
    parts.emplace_back(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 2;
  }
  return parts;
}

/// For an incomplete file: which proposed originals the named parts of the original file
/// hold, and where, as the daemon's check looks for them (anywhere in a value).
void explain_incomplete(Outcome& o, const fs::path& original, const fs::path& dir) {
  if (!is_office(o.file)) return;
  const auto parts = parts_named(o.reason);
  const auto places = office_places(original, dir, parts);
  std::map<std::string, std::set<std::string>> seen;
  for (const auto& place : places) {
    for (const auto& p : o.proposals) {
      if (place.value.find(p.original) != std::string::npos) seen[p.original].insert(describe(place));
    }
  }
  std::vector<std::string> said;
  for (const auto& [value, where] : seen) said.push_back(fmt::format("'{}' at {}", value, listed(where)));
  if (said.empty()) {
    o.notes.push_back("no proposed value is in the XML of those parts of the original");
  } else {
    o.notes.push_back("the original holds " + fmt::format("{}", fmt::join(said, "; ")));
  }
}

/// With ZERAV_CORPUS_KEEP=DIR, what the model was shown, what it answered and the copy
/// are left in DIR, named after the file, for a person to look at.
void keep_for_a_person(const Outcome& o, const fs::path& dir, const std::vector<RecordedRequest>& requests) {
  fs::create_directories(dir);
  std::string name = o.file.path;
  std::ranges::replace(name, '/', '_');
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto prompt = user_message(requests[i].body);
    const auto document = prompt ? document_in_prompt(*prompt) : std::nullopt;
    write_file(dir / fmt::format("{}.shown{}.txt", name, i), document.value_or("<no document>"));
    if (document) write_file(dir / fmt::format("{}.answer{}.json", name, i), careful_operations(careful_proposals(*document)));
  }
  if (!o.copy.empty()) write_file(dir / (name + ".copy." + o.file.format), o.copy);
}

Outcome run_file(const fs::path& corpus, const CorpusFile& file) {
  Outcome o;
  o.file = file;
  const auto start = Clock::now();
  const fs::path original = corpus / file.path;
  const std::string bytes = read_file(original);
  FakeChatServer server;
  server.set_responder(careful_reply);
  TempDir home, work;
  {
    DaemonProcess d(engine_env(home.path(), server.url()));
    const Answer answer = upload(d, file, bytes, start + kFileCap);
    const auto requests = server.requests();
    o.requests = requests.size();
    if (!requests.empty()) {
      if (auto proposals = careful_proposals_for(requests.front())) {
        o.proposals = std::move(*proposals);
        const auto prompt = user_message(requests.front().body);
        o.shown = prompt ? document_in_prompt(*prompt).value_or("") : "";
      } else {
        o.prompt_unread = true;
        o.notes.push_back("the careful model found no document in the prompt");
      }
    }
    if (o.requests > 1) o.notes.push_back(fmt::format("the model was asked {} times", o.requests));

    o.set(Class::kClean, "");  // until a reader says otherwise
    switch (answer.kind) {
      case Answer::kSilent:
        if (const auto status = d.wait_exit(0ms)) {
          o.set(Class::kCrash, fmt::format("the daemon ended with status {} before answering; log: {}", *status,
                                           one_line(log_tail(d.log()), 400)));
        } else {
          o.set(Class::kCrash, fmt::format("no complete answer within {} s; log: {}",
                                           std::chrono::duration_cast<std::chrono::seconds>(kFileCap).count(),
                                           one_line(log_tail(d.log()), 400)));
        }
        break;
      case Answer::kUnexpected:
        o.set(Class::kCrash, "the daemon broke the protocol: " + answer.error);
        break;
      case Answer::kError:
        if (answer.error.starts_with("redaction incomplete")) {
          o.set(Class::kIncomplete, answer.error);
          explain_incomplete(o, original, work.path());
        } else {
          o.set(Class::kRefused, answer.error);
          if (!is_refusal(answer.error)) o.notes.push_back("an error of no known refusal kind");
          if (o.requests > 0) o.notes.push_back("refused after the model answered");
        }
        break;
      case Answer::kFile:
        o.entities_found = answer.header.entities_found;
        o.copy = answer.bytes;
        break;
    }
    if (o.cls != Class::kCrash) {
      // The daemon goes on serving, and ends cleanly when the port closes (under the
      // sanitizers this is where a leak or a late error is reported).
      d.send_body(R"({"type":"ping","id":"after"})");
      const auto pong = d.read_frame(10s);
      d.close_stdin();
      const auto status = d.wait_exit(kSanitized ? 60s : 20s);
      if (pong != R"({"type":"pong","id":"after"})") {
        o.set(Class::kCrash, "no pong after the answer; log: " + one_line(log_tail(d.log()), 400));
      } else if (status != 0) {
        o.set(Class::kCrash, fmt::format("the daemon ended with status {} after answering; log: {}",
                                         status ? fmt::format("{}", *status) : std::string("<still running>"),
                                         one_line(log_tail(d.log(), 12), 600)));
      }
    }
  }
  if (const char* keep = std::getenv("ZERAV_CORPUS_KEEP"); keep != nullptr && *keep != '\0') {
    keep_for_a_person(o, fs::path(keep), server.requests());
  }
  if (o.cls != Class::kCrash && o.entities_found) {
    if (*o.entities_found != o.proposals.size()) {
      o.notes.push_back(fmt::format("{} entities found for {} proposals", *o.entities_found, o.proposals.size()));
    }
    judge_copy(o, original, work.path());
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return o;
}

/// Calls `job(i)` for every i below `count`, on `workers` threads.
template <typename Job>
void in_parallel(std::size_t count, std::size_t workers, Job&& job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i; (i = next++) < count;) job(i, w);
    });
  }
  for (auto& t : threads) t.join();
}

// ---- LibreOffice -------------------------------------------------------------------------------

bool libreoffice_wanted() {
  if (const char* set = std::getenv("ZERAV_CORPUS_LIBREOFFICE"); set != nullptr && *set != '\0') {
    return std::string_view(set) != "0";
  }
  return ZERAV_CORPUS_LIBREOFFICE;
}

struct Conversion {
  std::optional<std::string> error;
  std::string text;  // pdftotext of the PDF, white space collapsed
};

/// LibreOffice, headless, with its own profile: each of `files` (of distinct names) to PDF
/// in `out`, in one run within the cap. One run for both files of a pair spares a start.
std::vector<Conversion> convert(const std::vector<fs::path>& files, const fs::path& profile, const fs::path& out,
                                double& seconds) {
  const auto start = Clock::now();
  fs::create_directories(out);
  std::string names;
  for (const auto& f : files) {
    names += ' ';
    names += shell_quoted(f);
  }
  // timeout(1) signals the whole process group, soffice.bin under its launcher included.
  const ToolRun soffice = run(fmt::format("timeout -k 10 {} soffice -env:UserInstallation=file://{} --headless "
                                          "--norestore --nolockcheck --convert-to pdf --outdir {}{}",
                                          kConversionCapSeconds, profile.string(), shell_quoted(out), names),
                              out, "soffice");
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<Conversion> out_of(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Conversion& c = out_of[i];
    const fs::path pdf = out / (files[i].stem().string() + ".pdf");
    if (soffice.status == 124 || soffice.status == 137) {
      c.error = fmt::format("LibreOffice did not finish within {} s", kConversionCapSeconds);
    } else if (soffice.status != 0 || !fs::exists(pdf) || fs::file_size(pdf) == 0) {
      c.error = fmt::format("LibreOffice did not convert {} (status {}): {}", files[i].filename().string(),
                            soffice.status, one_line(soffice.out + " " + soffice.err, 300));
    } else if (const ToolRun text = run(fmt::format("pdftotext {} -", shell_quoted(pdf)), out, "pdftotext");
               text.status != 0) {
      c.error = "pdftotext cannot read LibreOffice's PDF: " + one_line(text.err);
    } else {
      c.text = collapsed(text.out);
    }
  }
  return out_of;
}

/// Converts the original and the clean copy; the copy must convert, and every value the
/// original's PDF shows must be replaced in the copy's.
void check_in_libreoffice(Outcome& o, const fs::path& corpus, const fs::path& profile, const fs::path& dir) {
  const fs::path original = dir / ("original." + o.file.format), copy = dir / ("copy." + o.file.format);
  fs::copy_file(corpus / o.file.path, original);
  write_file(copy, o.copy);
  double seconds = 0;
  const auto converted = convert({original, copy}, profile, dir / "pdf", seconds);
  const Conversion& before = converted[0];
  const Conversion& after = converted[1];
  o.notes.push_back(fmt::format("LibreOffice {:.1f} s", seconds));
  if (before.error) {
    o.notes.push_back("LibreOffice cannot convert the original either: " + *before.error);
    return;
  }
  if (after.error) return o.set(Class::kBroken, "LibreOffice: " + *after.error);
  const auto written = replacement_ranges(after.text, o.proposals, true);
  // What the copy's PDF should show: the original's, replaced as the daemon replaces (a
  // value inside a longer one goes with the longer one).
  const std::string expected = replaced_as_the_daemon_does(before.text, o.proposals);
  std::vector<std::string> leaks, lost;
  std::size_t shown = 0;
  // A box too narrow for a longer replacement makes LibreOffice break it inside a word
  // ("Delacro ix"): a replacement counts as shown when it is there without white space.
  auto unspaced = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (std::isspace(static_cast<unsigned char>(c)) == 0) out += c;
    }
    return out;
  };
  const std::string after_unspaced = unspaced(after.text);
  for (const auto& p : o.proposals) {
    const std::string original = collapsed(p.original);
    if (const auto at = seen_at(after.text, original, written, Match::kAsValue); at != std::string::npos) {
      leaks.push_back(fmt::format("'{}' in \"{}\"", p.original, context_of(after.text, at, original.size())));
    }
    if (expected.find(p.replacement) == std::string::npos) continue;
    ++shown;
    if (after.text.find(p.replacement) == std::string::npos &&
        after_unspaced.find(unspaced(p.replacement)) == std::string::npos) {
      lost.push_back(fmt::format("'{}' (for '{}')", p.replacement, p.original));
    }
  }
  o.notes.push_back(fmt::format("LibreOffice shows {} of {} values", shown, o.proposals.size()));
  if (!leaks.empty()) {
    return o.set(Class::kLeak, fmt::format("LibreOffice's PDF of the copy shows {}", fmt::join(leaks, "; ")));
  }
  if (!lost.empty()) {
    return o.set(Class::kBroken, fmt::format("LibreOffice's PDF of the copy lacks {}", fmt::join(lost, ", ")));
  }
}

// ---- the report --------------------------------------------------------------------------------

void print_report(const std::vector<Outcome>& outcomes, std::FILE* out) {
  std::size_t width = 4;
  for (const auto& o : outcomes) width = std::max(width, o.file.path.size());
  fmt::print(out, "\n{:<{}}  {:<6} {:<10} {:>6} {:>6}  {}\n", "file", width, "format", "class", "values", "secs",
             "reason / notes");
  for (const auto& o : outcomes) {
    std::string said = o.reason;
    for (const auto& n : o.notes) said += (said.empty() ? "" : " | ") + n;
    fmt::print(out, "{:<{}}  {:<6} {:<10} {:>6} {:>6.1f}  {}\n", o.file.path, width, o.file.format, name_of(o.cls),
               o.proposals.size(), o.seconds, said);
  }
  std::map<std::string, std::map<Class, std::size_t>> counts;
  for (const auto& o : outcomes) {
    ++counts[o.file.format][o.cls];
    ++counts["all"][o.cls];
  }
  fmt::print(out, "\n{:<6}", "format");
  for (Class c : kClasses) fmt::print(out, " {:>10}", name_of(c));
  fmt::print(out, " {:>10}\n", "total");
  for (const std::string format : {"docx", "xlsx", "pptx", "pdf", "all"}) {
    fmt::print(out, "{:<6}", format);
    std::size_t total = 0;
    for (Class c : kClasses) {
      fmt::print(out, " {:>10}", counts[format][c]);
      total += counts[format][c];
    }
    fmt::print(out, " {:>10}\n", total);
  }
  std::fflush(out);
}

// ---- the test ----------------------------------------------------------------------------------

TEST(CorpusTest, EveryRealDocumentComesBackCleanOrWithItsReason) {
  const fs::path corpus = ZERAV_CORPUS_DIR;
  if (!fs::is_directory(corpus)) {
    GTEST_SKIP() << "no corpus at " << corpus << ": the real-document test needs ../shared/corpus beside the project";
  }
  if (!on_path("python3 qpdf pdftotext timeout")) {
    GTEST_SKIP() << "the independent readers are missing: python3, qpdf, pdftotext and timeout are needed on PATH";
  }
  std::vector<CorpusFile> files = corpus_files(corpus);
  if (const char* only = std::getenv("ZERAV_CORPUS_ONLY"); only != nullptr && *only != '\0') {
    std::erase_if(files, [&](const CorpusFile& f) { return f.path.find(only) == std::string::npos; });
    std::fprintf(stderr, "ZERAV_CORPUS_ONLY=%s: %zu files\n", only, files.size());
  }
  ASSERT_FALSE(files.empty()) << "the corpus at " << corpus << " names no file";

  const auto start = Clock::now();
  std::vector<Outcome> outcomes(files.size());
  in_parallel(files.size(), kWorkers, [&](std::size_t i, std::size_t) { outcomes[i] = run_file(corpus, files[i]); });
  const double daemon_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  double office_seconds = 0;
  std::string office_said;
  if (!libreoffice_wanted()) {
    office_said = kSanitized ? "LibreOffice part skipped: it runs in the release build only "
                               "(ZERAV_CORPUS_LIBREOFFICE=1 runs it here)"
                             : "LibreOffice part skipped: ZERAV_CORPUS_LIBREOFFICE=0";
  } else if (!on_path("soffice")) {
    office_said = "LibreOffice part skipped: soffice is not on PATH (scripts/setup.sh installs it)";
  } else {
    const auto office_start = Clock::now();
    std::vector<std::size_t> clean_office;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].cls == Class::kClean && is_office(outcomes[i].file)) clean_office.push_back(i);
    }
    TempDir profiles;
    in_parallel(clean_office.size(), kConverters, [&](std::size_t k, std::size_t worker) {
      TempDir dir;
      check_in_libreoffice(outcomes[clean_office[k]], corpus, fs::path(profiles.path()) / fmt::format("profile-{}", worker),
                           dir.path());
    });
    office_seconds = std::chrono::duration<double>(Clock::now() - office_start).count();
    office_said = fmt::format("LibreOffice converted {} clean Office copies and their originals in {:.1f} s",
                              clean_office.size(), office_seconds);
  }

  print_report(outcomes, stderr);
  std::fprintf(stderr, "\nthe daemon's part: %.1f s for %zu files; %s\n", daemon_seconds, files.size(),
               office_said.c_str());

  // Every file the manifest says has text and that is not locked behind a password.
  std::size_t with_text = 0, clean_with_text = 0;
  std::vector<std::string> failed;
  for (const auto& o : outcomes) {
    if (o.cls == Class::kLeak || o.cls == Class::kBroken || o.cls == Class::kCrash) {
      failed.push_back(fmt::format("{}: {}: {}", o.file.path, name_of(o.cls), o.reason));
    }
    const bool locked = o.cls == Class::kRefused && o.reason.starts_with("file is encrypted");
    if (o.file.note == "text" && !locked) {
      ++with_text;
      if (o.cls == Class::kClean) ++clean_with_text;
    }
  }
  const auto unread = std::ranges::count_if(outcomes, [](const Outcome& o) { return o.prompt_unread; });
  EXPECT_EQ(unread, 0) << "the careful model could not find the document in the daemon's prompt; has its layout "
                          "changed? (tests/support/careful_model.cpp, document_in_prompt)";
  EXPECT_TRUE(failed.empty()) << "files leaked, broken or crashed:\n" << fmt::format("{}", fmt::join(failed, "\n"));
  EXPECT_GE(static_cast<double>(clean_with_text), kCleanShare * static_cast<double>(with_text))
      << clean_with_text << " of " << with_text << " files with text came back clean; at least "
      << kCleanShare * 100 << "% must";
  std::fprintf(stderr, "%zu of %zu files with text came back clean\n", clean_with_text, with_text);
}

}  // namespace
}  // namespace zerav::testing
