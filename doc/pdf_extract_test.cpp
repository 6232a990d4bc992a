// PDF text extraction through the public entry point, over small files written here with
// a correct cross-reference table, and over real files from the corpus when present.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "doc/extract.h"
#include "doc/pdf_module.h"
#include "doc/pdf_test_files.h"

namespace zerav {
namespace {

using namespace testing;

std::string deflated(std::size_t zeros) { return deflate(std::string(zeros, '\0')); }

std::string xmp(std::string_view body) {
  return fmt::format(
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">{}</rdf:RDF></x:xmpmeta>"
      "<?xpacket end=\"w\"?>",
      body);
}

std::vector<TextUnit> units_of(const std::string& pdf) {
  auto text = extract_text(pdf, DocumentFormat::Pdf);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return text ? text->units : std::vector<TextUnit>{};
}

std::string failure_of(const std::string& pdf) {
  auto text = extract_text(pdf, DocumentFormat::Pdf);
  return text ? "units" : text.error().display();
}

// ---- what is extracted -------------------------------------------------------------------

TEST(PdfExtract, UnitsOfEachKindOfText) {
  const std::string annots = "/Annots [6 0 R 7 0 R 8 0 R]";
  const std::string form_and_outline = "/AcroForm << /Fields [9 0 R 11 0 R] >> /Outlines 12 0 R /Metadata 16 0 R";
  const std::string everything = text_pdf(
      {{"Body", annots}}, form_and_outline,
      {
          "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (Check the totals) /T (Reviewer Ann) >>",
          "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Contents (Go to the index) /T (not shown) >>",
          "<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /Parent 11 0 R >>",
          "<< /FT /Tx /T (name) /V (Alice Example) /TU (Your full name) >>",
          "<< /FT /Ch /T (pets) /V [(Cat) (Dog)] >>",  // 10: reached only as a kid of 11
          "<< /T (group) /Kids [10 0 R 8 0 R] >>",
          "<< /Type /Outlines /First 13 0 R /Count 2 >>",
          "<< /Title (Chapter One) /First 14 0 R /Next 15 0 R /Parent 12 0 R >>",
          "<< /Title (Section 1.1) /Parent 13 0 R /Next 13 0 R >>",  // loops back: read once
          "<< /Title (Chapter Two) /Parent 12 0 R >>",
          stream(xmp("<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                     "xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" pdf:Producer=\"Press 9\">"
                     "<dc:creator><rdf:Seq><rdf:li>Bea Author</rdf:li></rdf:Seq></dc:creator></rdf:Description>"),
                 "/Type /Metadata /Subtype /XML"),
          "<< /Author (Carl Writer) /Title () /Producer 5 >>",
      },
      "/Info 17 0 R");
  const std::vector<TextUnit> want = {
      {"page_1", "Body"},
      {"annot_1_1", "Check the totals"},
      {"annot_1_1_title", "Reviewer Ann"},
      {"annot_1_2", "Go to the index"},
      {"field_1", "Alice Example"},
      {"field_1_alt", "Your full name"},
      {"field_3_1", "Cat"},
      {"field_3_2", "Dog"},
      {"outline_1", "Chapter One"},
      {"outline_2", "Section 1.1"},
      {"outline_3", "Chapter Two"},
      {"info_Author", "Carl Writer"},
      {"xmp", "Press 9\nBea Author"},
  };
  EXPECT_EQ(units_of(everything), want);
}

TEST(PdfExtract, PagesInOrderWithoutTheBlankOnes) {
  const std::vector<TextUnit> want = {{"page_1", "One"}, {"page_3", "Three"}};
  EXPECT_EQ(units_of(text_pdf({{"One"}, {""}, {"Three"}})), want);
  EXPECT_EQ(units_of(text_pdf({{"One"}, {"   "}, {"Three"}})), want);
}

TEST(PdfExtract, TextStringsInEachEncoding) {
  struct Case {
    std::string stored;  // the Info /Title as written in the file
    std::string text;
  };
  const Case cases[] = {
      {"(plain)", "plain"},
      {"<FEFF005A00EBD83DDE00>", "Z\u00EB\U0001F600"},  // UTF-16BE, a surrogate pair
      {"<EFBBBF4AC3BC>", "J\u00FC"},                    // UTF-8
      {"<80A0E9>", "\u2022\u20AC\u00E9"},               // PDFDocEncoding
      {"(  \\n )", ""},                                 // blank: no unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto units = units_of(text_pdf({{"x"}}, "", {fmt::format("<< /Title {} >>", c.stored)}, "/Info 6 0 R"));
    std::vector<TextUnit> want = {{"page_1", "x"}};
    if (!c.text.empty()) want.push_back({"info_Title", c.text});
    EXPECT_EQ(units, want);
  }
}

TEST(PdfExtract, RecoversFromAWrongCrossReferenceOffset) {
  std::string pdf = text_pdf({{"Still here"}});
  const auto at = pdf.rfind("startxref\n") + 10;
  pdf.replace(at, pdf.find('\n', at) - at, "9999");
  EXPECT_EQ(units_of(pdf), (std::vector<TextUnit>{{"page_1", "Still here"}}));
}

// poppler alone drops a stream whose length is negative; qpdf finds its end.
TEST(PdfExtract, ReadsAStreamWhoseLengthLiesAsTheCopyWillHoldIt) {
  std::string pdf = text_pdf({{"One"}, {"Two"}});
  const auto at = pdf.find("/Length ", pdf.find("/Length ") + 1) + 8;
  pdf.replace(at, pdf.find(' ', at) - at, "-40");
  EXPECT_EQ(units_of(pdf), (std::vector<TextUnit>{{"page_1", "One"}, {"page_2", "Two"}}));
}

// ---- what is refused ---------------------------------------------------------------------

TEST(PdfExtract, Refusals) {
  const std::string parse = "failed to parse file: PDF parse error: ";
  struct Case {
    const char* name;
    std::string pdf;
    std::string display;
  };
  std::string shared_page_kids;  // one page object named 100,000 times
  for (int i = 0; i < 100'000; ++i) shared_page_kids += "3 0 R ";
  const Case cases[] = {
      {"an image and no text",
       pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                 "/Resources << /XObject << /Im1 5 0 R >> >> >>",
                 stream("q 612 0 0 792 0 0 cm /Im1 Do Q"),
                 stream("\xFF\xFF\xFF", "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB "
                                        "/BitsPerComponent 8")}),
       "no extractable text content in file"},
      {"a page tree that loops",
       pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Pages /Kids [2 0 R] /Parent 2 0 R /Count 1 >>"}),
       parse + "PDF page tree has a loop"},
      {"100,000 pages",
       pdf_file({"<< /Type /Catalog /Pages 2 0 R >>",
                 fmt::format("<< /Type /Pages /Kids [{}] /Count 100000 >>", shared_page_kids),
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"}),
       parse + "PDF has too many pages"},
      {"page content that inflates past the bound",
       pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>",
                 stream(deflated(257u << 20), "/Filter /FlateDecode")}),
       parse + "PDF page content is too large"},
      {"more than 64 MiB of text",
       text_pdf({{"x"}}, "", {"<< /Title (" + std::string(65u << 20, 'a') + ") >>"}, "/Info 6 0 R"),
       parse + "PDF text exceeds 64 MiB"},
      {"a multi-line field whose UTF-16 value has an odd number of bytes, on its parent",
       text_pdf({{"Form", "/Annots [7 0 R]"}}, "/AcroForm << /Fields [6 0 R] /NeedAppearances true >>",
                {"<< /FT /Tx /Ff 4096 /T (a) /DA (/F1 10 Tf 0 g) /DR << /Font << /F1 3 0 R >> >> "
                 "/V <FEFF10> /Kids [7 0 R] >>",
                 "<< /Type /Annot /Subtype /Widget /Parent 6 0 R /Rect [72 600 300 650] /P 4 0 R >>"}),
       parse + "PDF form field or annotation holds a broken UTF-16 string"},
      {"XMP metadata with a DOCTYPE",
       text_pdf({{"x"}}, "/Metadata 6 0 R", {stream("<!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>")}),
       parse + "XMP metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string display = failure_of(c.pdf);
    EXPECT_TRUE(display.starts_with(c.display)) << display;
  }
}

// Before the page-text reader runs, the content is scanned for what that reader would keep
// in memory: saved graphics states and unpainted path segments, at their bounds, in
// content inflated whole and in content read through the library's pipeline.
TEST(PdfExtract, ContentTooComplexForThePageTextReader) {
  const auto repeated = [](std::string_view op, std::size_t n) {
    std::string out;
    out.reserve(op.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += op;
    return out;
  };
  struct Case {
    const char* name;
    std::string operators;
    bool refused;
  };
  const Case cases[] = {
      {"10,000 saved states", repeated("q ", 10'000), false},
      {"10,001 saved states", repeated("q ", 10'001), true},
      {"10,001 saved states, no white space between them", repeated("q[]", 10'001), true},
      {"10,001 saved states, each restored", repeated("q Q ", 10'001), false},
      {"10,001 names that are no operator", repeated("qq /q1 ", 10'001), false},
      {"1,000,001 segments, never painted", repeated("0 0 1 1 re ", 1'000'001), true},
      {"1,000,001 segments, painted one by one", repeated("0 0 1 1 re f* ", 1'000'001), false},
  };
  for (const Case& c : cases) {
    for (const bool compressed : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, compressed ? "inflated whole" : "not compressed"));
      const std::string content = c.operators + "\nBT /F1 12 Tf 72 700 Td (Hello) Tj ET";
      const std::string pdf = pdf_file(
          {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
           "/Contents 5 0 R >>",
           compressed ? stream(deflate(content), "/Filter /FlateDecode") : stream(content)});
      const std::string display = failure_of(pdf);
      EXPECT_EQ(display, c.refused ? "failed to parse file: PDF parse error: PDF page content is too complex" : "units");
    }
  }
}

TEST(PdfExtract, DamagedFilesAreParseErrorsOfOneLine) {
  for (std::string pdf : {std::string("%PDF-1.7\n\x01\x02garbage\n(((<<"), text_pdf({{"Cut short"}}).substr(0, 60),
                          std::string("%PDF-")}) {
    const std::string display = failure_of(pdf);
    EXPECT_TRUE(display.starts_with("failed to parse file: PDF parse error: ")) << display;
    EXPECT_EQ(display.find('\n'), std::string::npos) << display;
    EXPECT_EQ(display.find("Cut short"), std::string::npos) << display;
  }
}

TEST(PdfExtract, LibrariesWriteNothingToStandardStreams) {
  std::fflush(nullptr);
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  ::dup2(::fileno(capture), 1);
  ::dup2(::fileno(capture), 2);
  std::string damaged_xref = text_pdf({{"x"}});
  damaged_xref[damaged_xref.find("xref\n") + 5] = '?';
  const std::string inputs[] = {"%PDF-1.7\n\x01\x02garbage\n(((<<", damaged_xref,
                                text_pdf({{"x", "/Annots 99 0 R"}}, "/Outlines 5 /AcroForm (x)")};
  for (const std::string& pdf : inputs) (void)extract_text(pdf, DocumentFormat::Pdf);
  std::fflush(nullptr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  EXPECT_EQ(std::ftell(capture), 0);
  std::fclose(capture);
}

// ---- the module --------------------------------------------------------------------------

TEST(PdfModule, MissingOrForeignModuleIsNotInstalled) {
  const std::vector<std::string> paths = {"/nonexistent/zerav-pdf.so", "libz.so.1"};
  auto module = open_pdf_module(paths);
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(module.error().display(), "failed to parse file: PDF parse error: PDF support is not installed");
  EXPECT_TRUE(open_pdf_module(pdf_module_paths()).has_value());
}

// ---- real files ----------------------------------------------------------------------------

std::optional<std::string> corpus_file(const char* name) {
  const std::filesystem::path path = std::filesystem::path(ZERAV_CORPUS_DIR) / "pdf" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PdfCorpus, RealFiles) {
  struct Case {
    const char* file;
    std::string failure;  // display text; empty when units are expected
    std::string id;       // a unit that must be there
    std::string contains;
  };
  const Case cases[] = {
      {"encrypted-file.pdf", "file is encrypted: PDF is encrypted", "", ""},    // needs a password
      {"r5-user-password.pdf", "file is encrypted: PDF is encrypted", "", ""},  // opens without one
      {"002-trivial-libre-office-writer.pdf", "", "page_1", "Lorem ipsum dolor sit amet"},
      {"libreoffice-form.pdf", "", "field_1", "Alice"},
      {"commented.pdf", "", "annot_1_1", ""},
      {"jpeg.pdf", "", "page_1", "A PDF with a JPEG image."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = corpus_file(c.file);
    if (!bytes) GTEST_SKIP() << "corpus not present";
    auto text = extract_text(*bytes, DocumentFormat::Pdf);
    if (!c.failure.empty()) {
      EXPECT_EQ(text ? "units" : text.error().display(), c.failure);
      continue;
    }
    ASSERT_TRUE(text.has_value()) << text.error().display();
    auto unit = std::ranges::find(text->units, c.id, &TextUnit::id);
    ASSERT_NE(unit, text->units.end());
    EXPECT_NE(unit->text.find(c.contains), std::string::npos) << unit->text;
  }
}

}  // namespace
}  // namespace zerav
