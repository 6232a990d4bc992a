// Hostile documents through the real daemon, one fresh daemon per case: each is answered
// within its time and with its peak resident size (with the programs it runs) under a bound, with a clear error or,
// where a reader legitimately recovers, with the file redacted, and the daemon goes on
// serving. The bounds are generous (a sanitizer build, whose quarantine keeps up to 256 MiB
// of freed memory resident, on a busy machine) yet catch a hang or an allocation that grows
// with what the file claims or draws rather than with what it holds.
//
// Elsewhere: tests/file_e2e_test.cpp (HostileFilesAreRefusedInBoundedMemory) has zip bombs
// of 257 MiB declaring a small size and their size, 100,000 entries counted in the end
// record, and billion laughs and an external entity in a document's body.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "doc/zip_format.h"
#include "doc/zip_reader.h"
#include "shared/base64.h"
#include "tests/support/daemon_process.h"
#include "tests/support/external_tools.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/office_fixtures.h"
#include "tests/support/pdf_fixtures.h"

namespace zerav::testing {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

constexpr std::string_view kSigned = "Signed by Jane Doe, director.";
constexpr std::string_view kOriginal = "Jane Doe";
constexpr std::string_view kReplacement = "[PERSON_1]";
constexpr std::uint64_t kMiB = 1 << 20;

// ---- the daemon's process -----------------------------------------------------------------

/// The children of process `pid` ("self" for this one), from Linux /proc.
std::vector<int> children_of(const std::string& pid) {
  std::vector<int> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / pid / "task", ec)) {
    std::ifstream list(task.path() / "children");
    for (int child; list >> child;) children.push_back(child);
  }
  return children;
}

/// The daemon this test started; one runs at a time.
std::optional<int> daemon_pid() {
  const fs::path daemon = fs::canonical(ZERAV_DAEMON_PATH);
  for (const int pid : children_of("self")) {
    std::error_code ec;
    if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == daemon) return pid;
  }
  return std::nullopt;
}

/// A "Vm…:" line of /proc/<pid>/status, in KiB.
std::optional<long> status_kib(int pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return std::nullopt;
}

/// Watches the resident size of the daemon and the programs it runs (the page-text
/// reader), together, and kills them once it passes `ceiling_kib`, so that a case that
/// allocates without bound stops there instead of taking the machine's memory.
class MemoryGuard {
 public:
  MemoryGuard(int pid, long ceiling_kib)
      : thread_([this, pid, ceiling_kib](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto own = status_kib(pid, "VmRSS:");
            if (!own) return;
            const std::vector<int> children = children_of(std::to_string(pid));
            long rss = *own;
            for (const int child : children) rss += status_kib(child, "VmRSS:").value_or(0);
            peak_ = std::max<long>(peak_, rss);
            if (rss > ceiling_kib) {
              killed_at_ = rss;
              ::kill(pid, SIGKILL);
              for (const int child : children) ::kill(child, SIGKILL);
              return;
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  /// The resident size it was killed at, in KiB; 0 while it lives.
  long killed_at() const { return killed_at_; }
  /// The largest resident size seen together, in KiB.
  long peak() const { return peak_; }

 private:
  std::atomic<long> killed_at_{0};
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// ---- the upload -----------------------------------------------------------------------------

struct Answer {
  bool arrived = false;
  std::optional<std::string> error;
  std::uint32_t entities = 0;
  std::string bytes;
};

/// Sends `bytes` in pieces a frame can carry and reads the answer, waiting at most `wait`.
Answer upload(DaemonProcess& d, std::string_view bytes, std::chrono::milliseconds wait) {
  constexpr std::size_t kPiece = 600'000;
  const auto pieces = static_cast<std::uint32_t>((bytes.size() + kPiece - 1) / kPiece);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto left = [&] {
    return std::max(1ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  Answer out;
  d.send(request::RedactFile{"up", "s1", "hostile", bytes.size(), pieces, std::nullopt});
  for (std::uint32_t i = 0;; ++i) {
    const auto frame = d.read_frame(left());
    if (!frame) return out;
    auto response = decode_response(*frame);
    if (!response) {
      ADD_FAILURE() << "undecodable answer: " << frame->substr(0, 200);
      return out;
    }
    if (i < pieces && std::holds_alternative<response::Pong>(*response)) {
      d.send(request::FileChunk{"up", i, base64_encode(bytes.substr(std::size_t{i} * kPiece, kPiece))});
      continue;
    }
    out.arrived = true;
    if (const auto* e = std::get_if<response::Error>(&*response)) {
      out.error = e->message;
      return out;
    }
    const auto* header = std::get_if<response::RedactedFile>(&*response);
    if (header == nullptr) {
      ADD_FAILURE() << "neither an error nor a file: " << frame->substr(0, 200);
      return out;
    }
    out.entities = header->entities_found;
    for (std::uint32_t k = 0; k < header->chunks; ++k) {
      const auto piece = d.read_frame(left());
      std::expected<DaemonResponse, std::string> decoded = std::unexpected(std::string("no frame"));
      if (piece) decoded = decode_response(*piece);
      const auto* chunk = decoded ? std::get_if<response::FileChunk>(&*decoded) : nullptr;
      if (chunk == nullptr) {
        ADD_FAILURE() << "piece " << k << " of the file is missing";
        return out;
      }
      out.bytes += base64_decode(chunk->data).value_or("<undecodable>");
    }
    EXPECT_EQ(out.bytes.size(), header->size);
    return out;
  }
}

/// The model's answer: `kOriginal` is private and becomes `kReplacement`.
std::string model_finds_the_name() {
  const nlohmann::json op = {{"op", "transform"},
                             {"target_text", kOriginal},
                             {"replacement", kReplacement},
                             {"legacy_category", "person"},
                             {"restore_in_responses", true}};
  return nlohmann::json{{"operations", {op}}, {"provider_safe", true}, {"intent_preserved", true}}.dump();
}

/// The user's part of a request to the model: the instructions and the document's text.
std::string prompt(const RecordedRequest& request) {
  return nlohmann::json::parse(request.body)["messages"][1]["content"].get<std::string>();
}

// ---- archives written byte by byte ------------------------------------------------------

/// What a local header or the central directory says of one entry.
struct Record {
  std::string name;
  std::uint16_t method = zip::kStored;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;          // of the local header; central directory only
  std::uint16_t declared_extra = 0;  // a local header's extra length, its bytes not written
};

bool wide(std::uint64_t value) { return value >= zip::kSaturated32; }
std::uint32_t narrow(std::uint64_t value) {
  return wide(value) ? zip::kSaturated32 : static_cast<std::uint32_t>(value);
}

std::string local_header(const Record& r) {
  const bool zip64 = wide(r.size) || wide(r.compressed);
  std::string out;
  zip::append_u32(out, zip::kLocalHeaderSignature);
  zip::append_u16(out, zip64 ? zip::kVersionZip64 : zip::kVersionDefault);
  zip::append_u16(out, 0);  // flags
  zip::append_u16(out, r.method);
  zip::append_u32(out, 0);  // time and date
  zip::append_u32(out, r.crc);
  zip::append_u32(out, narrow(r.compressed));
  zip::append_u32(out, narrow(r.size));
  zip::append_u16(out, static_cast<std::uint16_t>(r.name.size()));
  zip::append_u16(out, zip64 ? 20 : r.declared_extra);
  out += r.name;
  if (zip64) {
    zip::append_u16(out, zip::kZip64ExtraId);
    zip::append_u16(out, 16);
    zip::append_u64(out, r.size);
    zip::append_u64(out, r.compressed);
  }
  return out;
}

/// `body` (the local headers and data) followed by a central directory of `records` and
/// the end records (ZIP64 ones when needed), which claim `count` entries when it is set.
std::string with_directory(std::string body, const std::vector<Record>& records,
                           std::optional<std::uint64_t> count = {}) {
  std::string directory;
  for (const Record& r : records) {
    std::string values, extra;
    for (const std::uint64_t value : {r.size, r.compressed, r.offset}) {
      if (wide(value)) zip::append_u64(values, value);
    }
    if (!values.empty()) {
      zip::append_u16(extra, zip::kZip64ExtraId);
      zip::append_u16(extra, static_cast<std::uint16_t>(values.size()));
      extra += values;
    }
    zip::append_u32(directory, zip::kCentralHeaderSignature);
    zip::append_u16(directory, zip::kVersionZip64);  // made by
    zip::append_u16(directory, extra.empty() ? zip::kVersionDefault : zip::kVersionZip64);
    zip::append_u16(directory, 0);  // flags
    zip::append_u16(directory, r.method);
    zip::append_u32(directory, 0);  // time and date
    zip::append_u32(directory, r.crc);
    zip::append_u32(directory, narrow(r.compressed));
    zip::append_u32(directory, narrow(r.size));
    zip::append_u16(directory, static_cast<std::uint16_t>(r.name.size()));
    zip::append_u16(directory, static_cast<std::uint16_t>(extra.size()));
    zip::append_u16(directory, 0);  // comment length
    zip::append_u16(directory, 0);  // start disk
    zip::append_u16(directory, 0);  // internal attributes
    zip::append_u32(directory, 0);  // external attributes
    zip::append_u32(directory, narrow(r.offset));
    directory += r.name;
    directory += extra;
  }
  const std::uint64_t entries = count.value_or(records.size());
  const std::uint64_t at = body.size();
  body += directory;
  const bool zip64 = entries >= zip::kSaturated16 || wide(at);
  if (zip64) {
    const std::uint64_t record = body.size();
    zip::append_u32(body, zip::kZip64EndRecordSignature);
    zip::append_u64(body, zip::kZip64EndRecordTail);
    zip::append_u16(body, zip::kVersionZip64);
    zip::append_u16(body, zip::kVersionZip64);
    zip::append_u32(body, 0);  // this disk
    zip::append_u32(body, 0);  // the directory's disk
    zip::append_u64(body, entries);
    zip::append_u64(body, entries);
    zip::append_u64(body, directory.size());
    zip::append_u64(body, at);
    zip::append_u32(body, zip::kZip64LocatorSignature);
    zip::append_u32(body, 0);
    zip::append_u64(body, record);
    zip::append_u32(body, 1);  // disks
  }
  const auto entries16 = static_cast<std::uint16_t>(zip64 ? zip::kSaturated16 : entries);
  zip::append_u32(body, zip::kEndRecordSignature);
  zip::append_u16(body, 0);
  zip::append_u16(body, 0);
  zip::append_u16(body, entries16);
  zip::append_u16(body, entries16);
  zip::append_u32(body, narrow(directory.size()));
  zip::append_u32(body, zip64 ? zip::kSaturated32 : narrow(at));
  zip::append_u16(body, 0);  // comment length
  return body;
}

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

/// A deflate stream of `mebibytes` MiB of zeros, never holding them: one MiB deflated
/// and fully flushed, so that each copy starts afresh, repeated, then an empty last block.
std::string deflated_zeros(std::uint64_t mebibytes) {
  const std::string zeros(kMiB, '\0');
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string segment(deflateBound(&zs, zeros.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  zs.avail_in = static_cast<uInt>(zeros.size());
  zs.next_out = reinterpret_cast<Bytef*>(segment.data());
  zs.avail_out = static_cast<uInt>(segment.size());
  deflate(&zs, Z_FULL_FLUSH);
  segment.resize(zs.total_out);
  deflateEnd(&zs);
  std::string out;
  out.reserve(segment.size() * mebibytes + 2);
  for (std::uint64_t i = 0; i < mebibytes; ++i) out += segment;
  return out + std::string("\x03\x00", 2);  // a final fixed block holding only its end
}

std::uint32_t crc_of_zeros(std::uint64_t mebibytes) {
  const std::uint32_t one = crc_of(std::string(kMiB, '\0'));
  uLong crc = 0;
  for (std::uint64_t i = 0; i < mebibytes; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(kMiB));
  return static_cast<std::uint32_t>(crc);
}

/// A package whose word/document.xml is `data` (deflated `size` bytes of zeros, declared
/// as `declared` bytes).
std::string zip_bomb(const std::string& data, std::uint64_t size, std::uint64_t declared) {
  std::string body;
  std::vector<Record> records;
  for (Record r : {Record{"[Content_Types].xml", zip::kStored, crc_of("<Types/>"), 8, 8},
                   Record{"word/document.xml", zip::kDeflate, crc_of_zeros(size / kMiB), data.size(), declared}}) {
    r.offset = body.size();
    body += local_header(r);
    body += r.name == "word/document.xml" ? data : "<Types/>";
    records.push_back(r);
  }
  return with_directory(std::move(body), records);
}

/// Three entries whose data share one deflate stream of zeros: each entry's data opens
/// with a stored block that quotes the next entry's local header, and so runs on through
/// that entry's data.
std::string overlapping_entries() {
  const std::uint64_t mebibytes = 64;
  const std::string kernel = deflated_zeros(mebibytes);
  const std::uint32_t kernel_crc = crc_of_zeros(mebibytes);
  const std::vector<std::string> names = {"word/document.xml", "word/header1.xml", "word/footer1.xml"};
  std::vector<Record> records(names.size());
  std::string data = kernel, quoted;  // the data of the entry being written, and what it quotes
  for (std::size_t i = names.size(); i-- > 0;) {
    const std::uint64_t size = quoted.size() + mebibytes * kMiB;
    const auto crc = crc32_combine(crc_of(quoted), kernel_crc, static_cast<z_off_t>(mebibytes * kMiB));
    records[i] = {names[i], zip::kDeflate, static_cast<std::uint32_t>(crc), data.size(), size};
    const std::string header = local_header(records[i]);
    if (i == 0) break;
    std::string block("\x00", 1);  // a stored block that is not the last
    zip::append_u16(block, static_cast<std::uint16_t>(header.size()));
    zip::append_u16(block, static_cast<std::uint16_t>(~header.size()));
    data = block + header + data;
    quoted = header + quoted;
  }
  const std::string body = local_header(records[0]) + data;
  for (std::size_t i = 1; i < records.size(); ++i) records[i].offset = body.find(local_header(records[i]));
  return with_directory(body, records);
}

/// The entries of a package as a reader gets them.
std::vector<Part> parts_of(std::string_view package) {
  auto archive = ZipArchive::open(package);
  if (!archive) throw std::logic_error(archive.error());
  std::vector<Part> parts;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    parts.push_back({archive->entries()[i].name, archive->read(i).value(), archive->entries()[i].method});
  }
  return parts;
}

/// `package` with the entry `name` holding `content` instead.
std::string with_part(std::string_view package, std::string_view name, std::string content) {
  auto parts = parts_of(package);
  for (Part& p : parts) {
    if (p.name == name) p.content = std::move(content);
  }
  return zip_of(parts);
}

using Lie = std::function<void(Record&)>;

/// `parts` stored, with what local headers and the central directory say changed by
/// `local` and `central`.
std::string archive(const std::vector<Part>& parts, const Lie& local, const Lie& central) {
  std::string body;
  std::vector<Record> records;
  for (const Part& p : parts) {
    Record r{p.name, zip::kStored, crc_of(p.content), p.content.size(), p.content.size(), body.size()};
    Record told = r;
    if (local) local(told);
    body += local_header(told);
    body += p.content;
    if (central) central(r);
    records.push_back(r);
  }
  return with_directory(std::move(body), records);
}

std::string signed_docx() {
  Docx d;
  d.body = w_paragraph(kSigned);
  d.creator = "Office";
  return docx(d);
}

Lie on(std::string_view name, std::function<void(Record&)> change) {
  return [name = std::string(name), change](Record& r) {
    if (r.name == name) change(r);
  };
}

/// 100,000 empty entries behind an end record that counts one.
std::string entries_counted_as_one() {
  std::string body;
  std::vector<Record> records;
  for (int i = 0; i < 100'000; ++i) {
    Record r{i == 0 ? "word/document.xml" : fmt::format("word/n/{}", i)};
    r.offset = body.size();
    body += local_header(r);
    records.push_back(r);
  }
  return with_directory(std::move(body), records, 1);
}

/// A document whose embedded workbook shows the name and holds 100,000 entries.
std::string embedded_package_of_many_entries() {
  std::vector<Part> parts = parts_of(xlsx(x_row(1, {x_inline("A1", kSigned)})));
  for (int i = parts.size(); i < 100'000; ++i) parts.push_back({fmt::format("xl/n/{}", i), "", zip::kStored});
  Docx d;
  d.body = w_paragraph(kSigned);
  d.extra.push_back({"word/embeddings/Workbook1.xlsx", zip_of(parts), zip::kStored});
  return docx(d);
}

// ---- XML -------------------------------------------------------------------------------------

std::string nested(std::size_t depth) {
  std::string out;
  out.reserve(depth * 7);
  for (std::size_t i = 0; i < depth; ++i) out += "<x>";
  for (std::size_t i = 0; i < depth; ++i) out += "</x>";
  return out;
}

constexpr std::string_view kExternalEntity =
    R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>)";

std::string billion_laughs_doctype() {
  std::string entities = R"(<!ENTITY a "aaaaaaaaaa">)";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += fmt::format("&{};", static_cast<char>(c - 1));
    entities += fmt::format(R"(<!ENTITY {} "{}">)", c, refs);
  }
  return fmt::format(R"(<?xml version="1.0"?><!DOCTYPE r [{}]>)", entities);
}

// ---- PDF --------------------------------------------------------------------------------------

std::string font_resources(const PdfTextFont& font) { return "/Font << /F1 " + font.ref() + " >>"; }

std::string shown(std::string_view text) { return fmt::format("BT /F1 12 Tf 72 720 Td {} Tj ET\n", pdf_literal(text)); }

/// One page in Helvetica whose content stream object is `stream`; `more` adds objects
/// before the file is written and gives what the catalog gains.
std::string helvetica_pdf(const std::string& stream, const std::function<std::string(PdfBuilder&)>& more = {}) {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  pdf.page(stream, font_resources(font));
  return pdf.file(more ? more(pdf) : std::string());
}

/// The signed page with an XMP packet of `xml`.
std::string pdf_with_xmp(std::string xml) {
  return helvetica_pdf(pdf_stream(shown(kSigned)), [&](PdfBuilder& pdf) {
    return "/Metadata " + pdf_ref(pdf.add(pdf_stream(xml, "/Type /Metadata /Subtype /XML")));
  });
}

std::string declaring_length(std::string_view length) {
  return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", length, shown(kSigned));
}

/// The signed page whose content stream declares `length`, whatever its size.
std::string lying_length(std::string_view length) { return helvetica_pdf(declaring_length(length)); }

/// A page of other text, then the signed page whose content stream declares `length`.
std::string lying_length_on_second_page(std::string_view length) {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  pdf.page(pdf_stream(shown("Quarterly report")), font_resources(font));
  pdf.page(declaring_length(length), font_resources(font));
  return pdf.file();
}

/// The signed page's content followed by `op` over and over, about `size` bytes in all,
/// deflated.
std::string many_operators(std::string_view op, std::size_t size) {
  std::string content = shown(kSigned);
  content.reserve(size + op.size());
  while (content.size() < size) content += op;
  return helvetica_pdf(pdf_deflated(content));
}

/// The signed page in a font given directly in the page's resources, then selected again
/// `times` times: a font read anew at each selection would cost thousands of bytes each.
std::string direct_font_selected(std::size_t times) {
  std::string content = shown(kSigned);
  content.reserve(content.size() + times * 10);
  for (std::size_t i = 0; i < times; ++i) content += "/F1 12 Tf\n";
  PdfBuilder pdf;
  pdf.page(pdf_deflated(content),
           "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >>");
  return pdf.file();
}

/// The signed line shown `times` times over at one place: a page-text layout of words on
/// top of each other grows far faster than their number.
std::string one_line_drawn_over(std::size_t times) {
  std::string content;
  for (std::size_t i = 0; i < times; ++i) content += shown(kSigned) + '\n';
  return helvetica_pdf(pdf_deflated(content));
}

/// The signed document with `count` small PDFs embedded, each of which would be opened to
/// be searched.
std::string many_embedded_pdfs(int count) {
  Docx d;
  d.body = w_paragraph(kSigned);
  const std::string file = helvetica_pdf(pdf_stream("BT /F1 12 Tf 72 720 Td (Invoice) Tj ET"));
  for (int i = 0; i < count; ++i) d.extra.push_back({fmt::format("word/embeddings/r{:04}.pdf", i), file, zip::kStored});
  return docx(d);
}

/// The signed page with the page tree replaced by `tree` (object number → body) in an
/// update.
std::string with_page_tree(const std::function<std::map<int, std::string>(int next)>& tree) {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  pdf.page(pdf_stream(shown(kSigned)), font_resources(font));
  const int next = pdf.next();
  return pdf_update(pdf.file(), tree(next));
}

// The page is object 3 in every file PdfBuilder writes with one page first.
constexpr std::string_view kPage = "3 0 R";

std::string kids_object(std::string_view kids, std::size_t count) {
  return fmt::format("<< /Type /Pages /Kids [{}] /Count {} /MediaBox [0 0 612 792] >>", kids, count);
}

/// kSigned on 5,000 pages that share one resource dictionary naming 20,000 fonts.
std::string shared_font_dictionary() {
  PdfBuilder pdf;
  const int helvetica = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string fonts = "/F1 " + pdf_ref(helvetica);
  for (int i = 1; i < 20'000; ++i) fmt::format_to(std::back_inserter(fonts), " /ZvF{} {}", i, pdf_ref(helvetica));
  const int resources = pdf.add(fmt::format("<< /Font << {} >> >>", fonts));
  const int content = pdf.add(pdf_stream(shown(kSigned)));
  std::string kids;
  for (int i = 0; i < 5'000; ++i) {
    const int page = pdf.add(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources {} /Contents {} >>",
                                         pdf_ref(resources), pdf_ref(content)));
    fmt::format_to(std::back_inserter(kids), "{} ", pdf_ref(page));
  }
  return pdf_update(pdf.file(), {{2, kids_object(kids, 5'000)}});
}

/// 100,000 page objects: the signed page and blank ones.
std::string hundred_thousand_pages() {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  pdf.page(pdf_stream(shown(kSigned)), font_resources(font));
  std::string kids(kPage);
  for (int i = 1; i < 100'000; ++i)
    fmt::format_to(std::back_inserter(kids), " {}", pdf_ref(pdf.add("<< /Type /Page /Parent 2 0 R >>")));
  return pdf_update(pdf.file(), {{2, kids_object(kids, 100'000)}});
}

/// A page showing kSigned's codes through a composite font (Identity-H, not embedded) whose ToUnicode CMap holds
/// `ranges` before a range that maps the printable ASCII codes to themselves.
std::string composite_font_pdf(std::string_view ranges) {
  const std::string cmap = fmt::format(
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CMapName /Hostile def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n{}"
      "1 beginbfrange\n<0020> <007E> <0020>\nendbfrange\n"
      "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n",
      ranges);
  PdfBuilder pdf;
  const int to_unicode = pdf.add(pdf_deflated(cmap));
  const int descendant = pdf.add(
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (Identity) /Supplement 0 >> /DW 600 /CIDToGIDMap /Identity >>");
  const int font = pdf.add(
      fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H /DescendantFonts [{}] "
                  "/ToUnicode {} >>",
                  pdf_ref(descendant), pdf_ref(to_unicode)));
  std::string codes;
  for (char c : kSigned) codes += fmt::format("{:04X}", static_cast<int>(c));
  pdf.page(pdf_stream(fmt::format("BT /F1 12 Tf 72 720 Td <{}> Tj ET", codes)),
           "/Font << /F1 " + pdf_ref(font) + " >>");
  return pdf.file();
}

std::string bfranges(std::size_t count, std::string_view range) {
  std::string out;
  for (std::size_t i = 0; i < count; i += 100) {
    const std::size_t n = std::min<std::size_t>(100, count - i);
    out += fmt::format("{} beginbfrange\n", n);
    for (std::size_t k = 0; k < n; ++k) out += fmt::format("{}\n", range);
    out += "endbfrange\n";
  }
  return out;
}

// ---- the table ----------------------------------------------------------------------------

const std::string kParse = "failed to parse file: ";
const std::string kZip = "unsupported file format: invalid ZIP archive: ";
const std::string kPdf = kParse + "PDF parse error: ";

struct Case {
  std::string what;
  std::function<std::string()> make;
  std::string error;  // the whole answer; empty: the file comes back
  std::chrono::seconds time;
  long mib;  // the daemon's peak resident size
  // The model finds the name, which comes back replaced; else the file comes back as it was.
  bool model_finds = true;
  // The error comes from the check of the redacted copy, after the model was asked.
  bool refused_after_model = false;
};

std::vector<Case> cases() {
  const std::string nesting = "elements nested deeper than 256";
  const std::string doctype = "DOCTYPE is not allowed";
  return {
      // ---- ZIP
      {"4 GiB of zeros in one entry declaring its size (ZIP64)",
       [] { return zip_bomb(deflated_zeros(4096), 4096 * kMiB, 4096 * kMiB); },
       kParse + "failed to read document.xml: entry 'word/document.xml' is larger than the limit of 268435456 bytes",
       10s, 160},
      {"4 GiB of zeros declaring 0 bytes, its size cut to 32 bits",
       [] { return zip_bomb(deflated_zeros(4096), 4096 * kMiB, 0); },
       kParse + "failed to read document.xml: entry 'word/document.xml' expands past its declared size of 0 bytes", 10s,
       160},
      // The entry's buffer grows to 256 MiB; under the sanitizers the smaller buffers it
      // leaves behind stay resident in the quarantine of freed memory.
      {"4 GiB of zeros declaring the largest size read, 256 MiB",
       [] { return zip_bomb(deflated_zeros(4096), 4096 * kMiB, 256 * kMiB); },
       kParse + "failed to read document.xml: entry 'word/document.xml' expands past its declared size of "
                "268435456 bytes",
       15s, 768},
      {"overlapping entries sharing one deflate stream", overlapping_entries,
       kZip + "overlapping entries: 'word/document.xml' and 'word/header1.xml'", 10s, 160},
      {"100,000 entries behind an end record that counts one", entries_counted_as_one,
       kZip + "central directory size does not match its entries", 10s, 200},
      {"100,000 entries in an embedded workbook", embedded_package_of_many_entries,
       kParse + "failed to read embedded package word/embeddings/Workbook1.xlsx: " + kZip +
           "too many entries: 100000 (at most 20000)",
       10s, 256},
      {"a local header naming another entry",
       [] {
         return archive(parts_of(signed_docx()),
                        on("word/document.xml", [](Record& r) { r.name = "word/documenx.xml"; }), {});
       },
       kZip + "local header of entry 'word/document.xml' does not match the central directory", 10s, 160},
      {"a local header whose extra field runs past the directory",
       [] {
         return archive(parts_of(signed_docx()), on("word/document.xml", [](Record& r) { r.declared_extra = 0xFFFF; }),
                        {});
       },
       kZip + "local header of entry 'word/document.xml' does not match the central directory", 10s, 160},
      // The central directory is the table of contents, and a reader takes method, sizes
      // and CRC from it.
      {"a local header with another method, CRC and sizes",
       [] {
         return archive(parts_of(signed_docx()),
                        on("word/document.xml",
                           [](Record& r) {
                             r.method = zip::kDeflate;
                             r.crc = 0;
                             r.compressed = r.size = 7;
                           }),
                        {});
       },
       "", 10s, 160},
      {"a CRC mismatch in the body",
       [] {
         const Lie lie = on("word/document.xml", [](Record& r) { r.crc ^= 1; });
         return archive(parts_of(signed_docx()), lie, lie);
       },
       kParse + "failed to read document.xml: entry 'word/document.xml' fails its CRC-32 check", 10s, 160},
      {"a CRC mismatch in the document properties",
       [] {
         const Lie lie = on("docProps/core.xml", [](Record& r) { r.crc ^= 1; });
         return archive(parts_of(signed_docx()), lie, lie);
       },
       kParse + "failed to read docProps/core.xml: entry 'docProps/core.xml' fails its CRC-32 check", 10s, 160},
      // Each PDF opened starts the page-text reader; the sanitizer build's daemon and
      // readers together peak at 420 to 460 MiB, and take some 6 s (over 10 s on a busy
      // machine). Without the limit of 64 PDFs opened it took 47 s.
      {"2,000 small PDFs embedded in a document", [] { return many_embedded_pdfs(2'000); },
       "redaction incomplete: an embedded file cannot be read to be searched: word/embeddings/r0064.pdf", 20s, 640,
       true, true},
      // ---- XML
      {"XML nested 100,000 deep in a document body",
       [] {
         Docx d;
         d.body = w_paragraph(kSigned) + nested(100'000);
         return docx(d);
       },
       kParse + "DOCX XML parse error: " + nesting, 10s, 160},
      {"XML nested 100,000 deep in a worksheet",
       [] { return xlsx(x_row(1, {x_inline("A1", kSigned)}) + nested(100'000)); },
       kParse + "failed to read sheet 'Sheet1': xl/worksheets/sheet1.xml: " + nesting, 10s, 160},
      {"XML nested 100,000 deep in a PDF's XMP",
       [] { return pdf_with_xmp("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + nested(100'000) + "</x:xmpmeta>"); },
       kPdf + "XMP metadata: " + nesting, 10s, 200},
      {"an external entity in shared strings",
       [] {
         return with_part(xlsx(x_row(1, {x_shared("A1", 0)}), {si_text(kSigned)}), "xl/sharedStrings.xml",
                          std::string(kExternalEntity) + "<sst><si><t>&x;</t></si></sst>");
       },
       kParse + "XLSX parse error: xl/sharedStrings.xml: " + doctype, 10s, 160},
      {"an external entity in a slide",
       [] {
         return with_part(pptx(a_paragraph({kSigned})), "ppt/slides/slide1.xml",
                          std::string(kExternalEntity) + "<sld><t>&x;</t></sld>");
       },
       kParse + "PPTX XML parse error in ppt/slides/slide1.xml: " + doctype, 10s, 160},
      {"an external entity in document properties",
       [] {
         return with_part(signed_docx(), "docProps/core.xml",
                          std::string(kExternalEntity) + "<coreProperties><creator>&x;</creator></coreProperties>");
       },
       kParse + "XML parse error in docProps/core.xml: " + doctype, 10s, 160},
      {"an external entity in a PDF's XMP",
       [] {
         return pdf_with_xmp(std::string(kExternalEntity) + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&x;</x:xmpmeta>");
       },
       kPdf + "XMP metadata: " + doctype, 10s, 200},
      {"billion laughs in a PDF's XMP",
       [] { return pdf_with_xmp(billion_laughs_doctype() + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&i;</x:xmpmeta>"); },
       kPdf + "XMP metadata: " + doctype, 10s, 200},
      // ---- spreadsheets
      {"a shared-string index past the strings",
       [] {
         return xlsx(x_row(1, {x_shared("A1", 0), x_shared("B1", 7)}), {si_text(kSigned)});
       },
       kParse + "failed to read sheet 'Sheet1': xl/worksheets/sheet1.xml: cell B1: shared string index 7 out of range",
       10s, 160},
      {"a shared-string index past 64 bits",
       [] {
         return xlsx(x_row(1, {x_shared("A1", 0), R"(<c r="B1" t="s"><v>99999999999999999999999</v></c>)"}),
                     {si_text(kSigned)});
       },
       kParse + "failed to read sheet 'Sheet1': xl/worksheets/sheet1.xml: cell B1: shared string index "
                "99999999999999999999999 out of range",
       10s, 160},
      // ---- PDF page trees
      {"a page tree whose two nodes are each other's kid",
       [] {
         return with_page_tree([](int next) {
           return std::map<int, std::string>{{2, kids_object(pdf_ref(next), 1)},
                                             {next, kids_object(fmt::format("{} 2 0 R", kPage), 1)}};
         });
       },
       kPdf + "PDF page tree has a loop", 10s, 200},
      {"a page tree naming one node twice at each of 40 levels",
       [] {
         return with_page_tree([](int next) {
           std::map<int, std::string> tree;
           std::string kid(kPage);
           for (int level = 0; level < 40; ++level) {
             tree[next + level] = kids_object(fmt::format("{} {}", kid, kid), 2);
             kid = pdf_ref(next + level);
           }
           tree[2] = kids_object(kid, 1);
           return tree;
         });
       },
       kPdf + "PDF has too many pages", 10s, 200},
      {"100,000 pages", hundred_thousand_pages, kPdf + "PDF has too many pages", 15s, 512},
      {"one page named 100,000 times",
       [] {
         return with_page_tree([](int) {
           std::string kids(kPage);
           for (int i = 1; i < 100'000; ++i) fmt::format_to(std::back_inserter(kids), " {}", kPage);
           return std::map<int, std::string>{{2, kids_object(kids, 100'000)}};
         });
       },
       kPdf + "PDF has too many pages", 10s, 256},
      // ---- PDF streams: qpdf and poppler find "endstream" whatever the length says
      {"a content stream whose Length is short", [] { return lying_length("5"); }, "", 10s, 200},
      {"a content stream whose Length runs past the file", [] { return lying_length("999999999999"); }, "", 10s, 200},
      // poppler alone gives up on this stream, qpdf recovers it: its text must still reach
      // the model.
      {"a content stream whose Length is negative, after a page of text",
       [] { return lying_length_on_second_page("-40"); }, "", 10s, 200},
      {"a content stream whose Length is a missing object", [] { return lying_length("99 0 R"); }, "", 10s, 200},
      // ---- fonts: a reader keeps what a range can map, and the page's text is read
      {"a ToUnicode range <0000> <FFFFFFFF>",
       [] { return composite_font_pdf(bfranges(1, "<0000> <FFFFFFFF> <0041>")); }, "", 10s, 200},
      // A page-text reader would map each of these codes, for minutes.
      {"100,000 ToUnicode ranges of 65,536 codes each",
       [] { return composite_font_pdf(bfranges(100'000, "<0000> <FFFF> <0041>")); },
       kPdf + "PDF font has too large a ToUnicode map", 10s, 200},
      // A page-text reader sets up every font a page's resources name, for minutes here.
      {"5,000 pages sharing resources that name 20,000 fonts", shared_font_dictionary,
       kPdf + "PDF pages name too many fonts", 20s, 384},
      {"a font given directly, selected 300,000 times", [] { return direct_font_selected(300'000); }, "", 10s, 384},
      // ---- a page whose text a reader lays out without end: stopped at its deadline. Its
      // layout grows until then: 140 MiB with the daemon in the release build, 245 to 270
      // MiB in the sanitizer build, whose reader is instrumented too.
      {"one line drawn 30,000 times at one place", [] { return one_line_drawn_over(30'000); },
       kPdf + "reading the text of page 1 takes too long", 20s, 384},
      // ---- 50 MB of content operators, deflated: the page text is read and nothing found
      {"50 MB of \"0 0 m\"", [] { return many_operators("0 0 m ", 50'000'000); }, "", 30s, 640, false},
      // A page-text reader would keep every saved state and every unpainted segment.
      {"50 MB of \"q\", never restored", [] { return many_operators("q ", 50'000'000); },
       kPdf + "PDF page content is too complex", 30s, 640},
      {"50 MB of \"re\", a path never painted", [] { return many_operators("0 0 1 1 re ", 50'000'000); },
       kPdf + "PDF page content is too complex", 30s, 640},
  };
}

class HostileTest : public ::testing::Test {
 protected:
  Env engine_env() { return testing::engine_env(home.path(), server.url()); }

  TempDir home;
  FakeChatServer server;
};

TEST_F(HostileTest, EachIsAnsweredWithinItsBounds) {
  std::string passwd = read_file("/etc/passwd");
  passwd = passwd.substr(0, passwd.find('\n'));
  ASSERT_FALSE(passwd.empty());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.make();
    DaemonProcess d(engine_env());
    d.send_body(R"({"type":"ping","id":"before"})");
    ASSERT_EQ(d.read_frame(), R"({"type":"pong","id":"before"})");
    const auto pid = daemon_pid();
    ASSERT_TRUE(pid) << "the daemon's /proc entry was not found";
    const long bound_kib = c.mib * 1024;
    MemoryGuard guard(*pid, 2 * bound_kib);
    server.set_default_reply({200, chat_answer(c.model_finds ? model_finds_the_name() : std::string(kNothingFound))});
    const std::size_t asked = server.request_count();

    const auto start = std::chrono::steady_clock::now();
    const Answer answer = upload(d, bytes, c.time);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = guard.killed_at() != 0
                          ? guard.killed_at()
                          : std::max(status_kib(*pid, "VmHWM:").value_or(-1), guard.peak());
    const std::string missing = guard.killed_at() != 0 ? "killed past twice its memory bound"
                                : answer.arrived       ? ""
                                                       : fmt::format("no answer within {} s", c.time.count());
    std::printf("%-60s %6.2f s %5ld MiB  (bounds %3lld s %4ld MiB)%s%s\n", c.what.c_str(), seconds, peak / 1024,
                static_cast<long long>(c.time.count()), c.mib, missing.empty() ? "" : "  ", missing.c_str());
    std::fflush(stdout);
    if (!missing.empty()) {
      ADD_FAILURE() << missing << "; peak " << peak / 1024 << " MiB; log:\n" << d.log().substr(0, 2000);
      continue;
    }
    EXPECT_LT(seconds, static_cast<double>(c.time.count()));
    EXPECT_LT(peak, bound_kib) << "peak resident size in KiB";

    if (c.error.empty()) {
      EXPECT_FALSE(answer.error) << *answer.error;
      const auto requests = server.requests();
      const std::string shown = requests.size() > asked ? prompt(requests[asked]) : "";
      EXPECT_NE(shown.find(kOriginal), std::string::npos) << "the model was not shown the name";
      if (c.model_finds) {
        EXPECT_EQ(answer.entities, 1u);
        EXPECT_EQ(answer.bytes.find(kOriginal), std::string::npos);
      } else {
        EXPECT_EQ(answer.bytes, bytes);
      }
    } else {
      EXPECT_EQ(answer.error, std::optional<std::string>(c.error));
      EXPECT_TRUE(d.wait_for_log(fmt::format(" WARN zerav_daemon: File redaction failed error=\"{}\"\n", c.error), 5s))
          << d.log();
      EXPECT_EQ(server.request_count(), asked + (c.refused_after_model ? 1 : 0)) << "a refused file reached the model";
    }
    EXPECT_EQ(answer.error.value_or(answer.bytes).find(passwd), std::string::npos);
    for (const auto& request : server.requests()) EXPECT_EQ(request.body.find(passwd), std::string::npos);

    d.send_body(R"({"type":"ping","id":"after"})");
    EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"after"})");
    d.close_stdin();
    EXPECT_EQ(d.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace zerav::testing
