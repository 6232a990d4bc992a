// Rebuilding a 20 MB word-processing package and a 20 MB workbook with 200 pairs, beside
// the container work alone: every entry inflated, and deflated again with zlib on one
// thread, nothing else. Also the check that re-reads the output. Compare wall times: the
// rebuild deflates a large entry in two halves at once.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <random>

#include <zlib.h>
#include <string>

#include "doc/rebuild.h"
#include "doc/verify.h"
#include "doc/zip_reader.h"
#include "doc/zip_writer.h"

namespace zerav {
namespace {

// Builds a synthetic word-processing package and a workbook in memory, then times three jobs on
// each: plain inflating and deflating, rebuild_file, and rebuild_file followed by verify_redacted.
// The generators and the replacement map draw on the same name_of, so the names in the text are
// ones the map replaces. Both packages are made on the first call to fixture and kept for the
// whole run, outside the timed loops.
constexpr std::size_t kPairs = 200;
// Only docx() pads up to this size; the workbook's size follows from the amount of sheet text
// alone.
constexpr std::size_t kTargetBytes = 20'000'000;

// Three-digit padding gives every name the same 20 characters for i below 1000, so no name is a
// prefix of another. For i = 150, 1050 % 1000 = 50 gives "Person150 Surname050".
std::string name_of(std::size_t i) { return fmt::format("Person{:03} Surname{:03}", i, i * 7 % 1000); }

ReplacementMap pairs() {
  ReplacementMap map;
  for (std::size_t i = 0; i < kPairs; ++i) map.emplace(name_of(i), fmt::format("Someone{:03} Else", i));
  return map;
}

// Incompressible bytes, as pictures are.
std::string media(std::size_t n, std::uint32_t seed) {
  // A fixed seed makes the same bytes each time, so results from separate runs can be compared.
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Packs the parts and one picture entry into a package. With media_bytes at 0 the picture entry is
// still written, only empty, and that holds for the workbook too.
std::string package_of(const std::vector<std::pair<std::string, std::string>>& parts, std::size_t media_bytes) {
  ZipWriter writer;
  for (const auto& [name, text] : parts) (void)writer.add(name, text, 8);
  (void)writer.add("word/media/image1.png", media(media_bytes, 1), 8);
  return writer.finish();
}

// Text to fill a package to about kTargetBytes together with its pictures: paragraphs in
// which one run in twenty is a name, every tenth of those cut across two runs.
std::string docx() {
  std::string body = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                     R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  std::mt19937 rng(7);
  // The limit applies to the text before compression; the size of the finished package is settled
  // after the loop.
  for (std::size_t p = 0; body.size() < 60'000'000; ++p) {
    body += "<w:p>";
    for (int r = 0; r < 6; ++r) {
      const std::string name = name_of(rng() % kPairs);
      if (rng() % 20 == 0) {
        // The name is cut after five characters, so "Person150 Surname050" becomes "Perso" in one
        // run and "n150 Surname050" in a bold one. No single run holds the whole name, and a
        // replacement has to join text across runs.
        body += "<w:r><w:t>Ask " + name.substr(0, 5) + "</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>" +
                name.substr(5) + " today.</w:t></w:r>";
      } else {
        body += fmt::format("<w:r><w:t xml:space=\"preserve\">The report number {} was filed on time. </w:t></w:r>",
                            rng() % 100000);
      }
    }
    body += "</w:p>";
  }
  body += "</w:body></w:document>";
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
      {"word/document.xml", std::move(body)}};
  // A trial package with an empty picture measures what the text takes once compressed. If that is
  // 6,000,000 bytes, the picture gets 14,000,000; random bytes hardly shrink, so the final package
  // lands near the target.
  const std::string text_only = package_of(parts, 0);
  return package_of(parts, text_only.size() < kTargetBytes ? kTargetBytes - text_only.size() : 0);
}

std::string xlsx() {
  std::string shared = R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // The position in this table is the index that column A cells refer to, so entry i must be
  // name_of(i).
  for (std::size_t i = 0; i < kPairs; ++i) shared += "<si><t>" + name_of(i) + "</t></si>";
  shared += "</sst>";
  std::string sheet = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  std::mt19937 rng(9);
  // Rows are numbered from 1, as cell references are. At about 200 bytes a row, the limit is
  // reached after roughly 600,000 rows.
  for (std::size_t row = 1; sheet.size() < 120'000'000; ++row) {
    sheet += fmt::format("<row r=\"{}\">", row);
    // Names reach the sheet in two ways: here as an index into the shared strings, and in column C
    // as inline text within a longer sentence. Columns B and D hold only numbers.
    sheet += fmt::format("<c r=\"A{}\" t=\"s\"><v>{}</v></c>", row, rng() % kPairs);
    sheet += fmt::format("<c r=\"B{}\"><v>{}</v></c>", row, rng() % 1000000);
    sheet += fmt::format("<c r=\"C{}\" t=\"inlineStr\"><is><t>Note for {}</t></is></c>", row, name_of(rng() % kPairs));
    sheet += fmt::format("<c r=\"D{}\"><v>{}.{}</v></c></row>", row, rng() % 1000, rng() % 100);
  }
  sheet += "</sheetData></worksheet>";
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
      {"xl/workbook.xml", R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/sharedStrings.xml", std::move(shared)},
      {"xl/worksheets/sheet1.xml", std::move(sheet)}};
  return package_of(parts, 0);
}

const std::string& fixture(DocumentFormat format) {
  // Both statics are initialised on the first call, whichever format is asked for, so the first
  // benchmark waits for both before its loop.
  static const std::string word = docx();
  static const std::string book = xlsx();
  return format == DocumentFormat::Docx ? word : book;
}

void label(benchmark::State& state, const std::string& file) {
  state.SetLabel(fmt::format("{:.1f} MB", static_cast<double>(file.size()) / 1e6));
  // Counts the compressed package size, not the inflated text. The library divides by the CPU time
  // of the benchmark's own thread by default, so work done on other threads does not lower this
  // rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

// zlib at its default level on one thread, as a plain tool would deflate the entry.
std::string plain_deflate(const std::string& bytes) {
  // The worst-case output size for this input, so the buffer has room even for pictures that do
  // not compress.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(),
            Z_DEFAULT_COMPRESSION);
  // compress2 has overwritten size with the number of bytes it produced.
  out.resize(size);
  return out;
}

void BM_InflateDeflateAlone(benchmark::State& state, DocumentFormat format) {
  const std::string& file = fixture(format);
  for (auto _ : state) {
    // Opened inside the loop, so reading the archive's directory counts towards the baseline. The
    // deflated entries are dropped and no package is written.
    auto archive = ZipArchive::open(file);
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      auto bytes = archive->read(i);
      benchmark::DoNotOptimize(plain_deflate(*bytes));
    }
  }
  label(state, file);
}

void BM_Rebuild(benchmark::State& state, DocumentFormat format) {
  const std::string& file = fixture(format);
  const ReplacementMap map = pairs();
  for (auto _ : state) {
    auto out = rebuild_file(file, format, map);
    if (!out) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
  label(state, file);
}

void BM_RebuildAndCheck(benchmark::State& state, DocumentFormat format) {
  const std::string& file = fixture(format);
  const ReplacementMap map = pairs();
  for (auto _ : state) {
    auto out = rebuild_file(file, format, map);
    if (!out) state.SkipWithError(out.error().display().c_str());
    // Given the same map as the rebuild. The time above that of BM_Rebuild is the cost of the
    // check.
    auto checked = verify_redacted(*out, format, map);
    if (!checked) state.SkipWithError(checked.error().display().c_str());
  }
  label(state, file);
}

// The capture name becomes part of the reported name, as in BM_Rebuild/docx. Each format lists its
// baseline first, then the rebuild without and with the check.
BENCHMARK_CAPTURE(BM_InflateDeflateAlone, docx, DocumentFormat::Docx)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Rebuild, docx, DocumentFormat::Docx)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RebuildAndCheck, docx, DocumentFormat::Docx)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InflateDeflateAlone, xlsx, DocumentFormat::Xlsx)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Rebuild, xlsx, DocumentFormat::Xlsx)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RebuildAndCheck, xlsx, DocumentFormat::Xlsx)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerav

BENCHMARK_MAIN();
