/*
 * Feeds detect_format() with byte strings and checks the format or the exact error it returns. The
 * first two tests use short literals and archives that archive_of() builds in memory, so they need
 * no files. The last one reads real documents from a corpus directory and is skipped where that
 * directory does not exist.
 */
#include "doc/detect.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "doc/zip_format.h"
#include "doc/zip_writer.h"

namespace zerav {
namespace {

// Builds a ZIP with these entry names. The content is the same for all of them because detection
// looks at names alone, and cases about the first match rely on the given order. EXPECT is used
// since ASSERT cannot return from a function with a result.
std::string archive_of(const std::vector<std::string>& names) {
  ZipWriter writer;
  for (const std::string& name : names) EXPECT_TRUE(writer.add(name, "<x/>", zip::kDeflate));
  return writer.finish();
}

TEST(DetectFormat, KnowsDocumentsByTheirBytes) {
  // These sit on the edges of the rules: five bytes are enough for a PDF, unrelated entries before
  // the Office folder are passed over, "xl/" listed ahead of "word/" gives Xlsx, and the bare
  // directory entry "word/" already counts as Word content.
  const struct {
    std::string_view what;
    std::string bytes;
    DocumentFormat format;
  } cases[] = {
      {"PDF", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", DocumentFormat::Pdf},
      {"PDF magic alone", "%PDF-", DocumentFormat::Pdf},
      {"Word", archive_of({"[Content_Types].xml", "_rels/.rels", "word/document.xml"}), DocumentFormat::Docx},
      {"Excel", archive_of({"[Content_Types].xml", "xl/workbook.xml"}), DocumentFormat::Xlsx},
      {"PowerPoint", archive_of({"ppt/presentation.xml"}), DocumentFormat::Pptx},
      {"first office folder wins", archive_of({"xl/workbook.xml", "word/document.xml"}), DocumentFormat::Xlsx},
      {"directory entry", archive_of({"docProps/", "word/"}), DocumentFormat::Docx},
  };
  for (const auto& c : cases) {
    const auto format = detect_format(c.bytes);
    // ASSERT stops here on failure, as reading *format without a value is undefined.
    ASSERT_TRUE(format) << c.what << ": " << format.error().display();
    EXPECT_EQ(*format, c.format) << c.what;
  }
}

TEST(DetectFormat, RefusesEverythingElseWithItsReason) {
  const std::string no_office = "ZIP archive does not contain Word, Excel, or PowerPoint content";
  // Two entries are needed so that the second has a non-zero offset to spoil. Searching from one
  // past the first central header finds the second. Clearing a single byte is enough: ZIP stores
  // the offset low byte first, and after one tiny entry it is below 256, so the remaining bytes
  // are zero already.
  std::string overlapping = archive_of({"word/document.xml", "word/styles.xml"});
  // The second central entry points at the first entry's local header.
  overlapping[overlapping.find("PK\x01\x02", overlapping.find("PK\x01\x02") + 1) + zip::kCentralLocalOffset] = 0;
  // "PK\x03" is one byte short of the four that detect_format() wants before it tries the ZIP
  // reader, so it is unrecognized, while "PK\x03\x04" gets as far as a ZIP error.
  const struct {
    std::string_view what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "empty input"},
      {"three bytes", "PK\x03", "unrecognized magic bytes"},
      {"ZIP magic alone", "PK\x03\x04", "invalid ZIP archive: end of central directory record not found"},
      {"damaged ZIP", overlapping,
       "invalid ZIP archive: local header of entry 'word/styles.xml' does not match the central directory"},
      {"PDF without its dash", "%PDF1.7 and more", "unrecognized magic bytes"},
      {"short PDF magic", "%PDF", "unrecognized magic bytes"},
      {"compound file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'),
       "unrecognized magic bytes"},
      {"text", "hello, world", "unrecognized magic bytes"},
      {"case differs", archive_of({"Word/document.xml", "XL/workbook.xml"}), no_office},
      {"OpenDocument", archive_of({"mimetype", "content.xml", "META-INF/manifest.xml"}), no_office},
      {"office folder not at the start", archive_of({"docs/word/document.xml", "wordy/x.xml"}), no_office},
      {"empty archive", archive_of({}), no_office},
  };
  for (const auto& c : cases) {
    const auto format = detect_format(c.bytes);
    ASSERT_FALSE(format) << c.what;
    // Compares kind and message together, so the right text under another kind fails as well.
    EXPECT_EQ(format.error(), DocError::unsupported_format(c.message)) << c.what;
  }
}

TEST(DetectFormat, KnowsRealDocuments) {
  const std::filesystem::path corpus = ZERAV_CORPUS_DIR;
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  const struct {
    const char* folder;
    DocumentFormat format;
  } kinds[] = {{"docx", DocumentFormat::Docx},
               {"xlsx", DocumentFormat::Xlsx},
               {"pptx", DocumentFormat::Pptx},
               {"pdf", DocumentFormat::Pdf}};
  for (const auto& kind : kinds) {
    // Once the corpus exists it must hold all four folders: the iterator throws on a missing one.
    for (const auto& file : std::filesystem::directory_iterator(corpus / kind.folder)) {
      std::ifstream in(file.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const auto format = detect_format(bytes);
      // The one file expected to fail: the end record sits at the tail of a ZIP, which a cut-off
      // file has lost.
      if (file.path().filename() == "truncated.docx") {
        EXPECT_EQ(format.error().display(),
                  "unsupported file format: invalid ZIP archive: end of central directory record not found");
        continue;
      }
      ASSERT_TRUE(format) << file.path() << ": " << format.error().display();
      EXPECT_EQ(*format, kind.format) << file.path();
    }
  }
}

}  // namespace
}  // namespace zerav
