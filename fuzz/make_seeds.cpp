// Writes seed inputs for the fuzz targets into OUT/<target>/: documents built by the test
// fixtures, and the pieces of real documents that targets read on their own (XML parts,
// a workbook's parts as a list, the CMaps in PDF streams).
//
//   zerav_fuzz_seeds OUT [CORPUS]
//
// CORPUS holds real documents (any depth); files over 256 KiB are left out.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "doc/detect.h"
#include "doc/package.h"
#include "doc/zip_reader.h"
#include "tests/support/compound_file.h"
#include "tests/support/office_fixtures.h"
#include "tests/support/pdf_fixtures.h"

using namespace zerav;
using namespace zerav::fixtures;
namespace fs = std::filesystem;

namespace {

// Applies to corpus files only; the fixtures are written whatever their size.
constexpr std::size_t kMaxDocument = 256 << 10;
// Bounds an inflated CMap and a part in a workbook's list. The separate XML seeds are held to half
// of it.
constexpr std::size_t kMaxPart = 64 << 10;

// The base of every seed path: main must set it before the first write.
fs::path out_root;

// Takes the name by value because it is changed in place. Turning slashes into underscores keeps a
// part's seed directly in the target's folder: "a.docx-word/document.xml" becomes
// "a.docx-word_document.xml". A seed whose final name is already there replaces the earlier file.
void write(std::string_view target, std::string name, std::string_view bytes) {
  for (char& c : name)
    if (c == '/' || c == ' ' || c == '[' || c == ']') c = '_';
  const fs::path dir = out_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The result completes the folder name "rebuild_..." and serves as the extension of fixture files,
// so a changed name moves seeds to another folder. The return after the switch is reached only by
// a value outside the enumerators.
std::string_view format_name(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::Docx: return "docx";
    case DocumentFormat::Xlsx: return "xlsx";
    case DocumentFormat::Pptx: return "pptx";
    case DocumentFormat::Pdf: return "pdf";
  }
  return "";
}

// ---- PDF --------------------------------------------------------------------------------

// The CMaps among the file's streams, inflated where they are deflated.
std::vector<std::string> cmaps_in(std::string_view pdf) {
  std::vector<std::string> out;
  // Looks for the keyword in the raw bytes instead of parsing objects, so it also works on files
  // whose cross-reference table is damaged. It stops after eight CMaps.
  for (std::size_t at = pdf.find("stream"); at != std::string_view::npos && out.size() < 8;
       at = pdf.find("stream", at + 6)) {
    std::size_t begin = at + 6;
    // The data begins after the line end that follows the keyword, CRLF or LF. Where neither
    // follows, the search moves on to the next occurrence.
    if (pdf.substr(begin, 2) == "\r\n") begin += 2;
    else if (pdf.substr(begin, 1) == "\n") begin += 1;
    else continue;
    const std::size_t end = pdf.find("endstream", begin);
    // With no endstream after this point, no later stream could be closed either.
    if (end == std::string_view::npos) break;
    std::string data(pdf.substr(begin, end - begin));
    // The buffer's size is the limit on output: a stream that inflates to more than 64 KiB makes
    // uncompress fail, and its data stays as it was in the file.
    std::string inflated(kMaxPart, '\0');
    uLongf size = inflated.size();
    // On entry size is the room in the buffer, on success the length written. The line end before
    // endstream is still in data, but uncompress stops where the zlib stream ends. A failure is
    // normal for a stream that is not deflated; its raw bytes are then searched for a CMap as they
    // are.
    if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                   data.size()) == Z_OK) {
      data = inflated.substr(0, size);
    }
    if (data.find("begincmap") != std::string::npos) out.push_back(std::move(data));
  }
  return out;
}

// Font seeds around a CMap: as ToUnicode of an Identity-H and of a simple font, and as
// the embedded encoding of a composite font (flags as fuzz_pdf_font.cpp reads them).
void write_cmap(const std::string& name, const std::string& cmap) {
  // The explicit length of 10 is needed because the literal starts with a NUL. With "Hello" the
  // shown string has 15 bytes, so a font with two-byte codes also meets a single byte left at the
  // end.
  write("pdf_cmap", name, cmap);
  const std::string shown = std::string("\0\x03\0\x24\0\x48\0\x4c\x01\x02", 10) + "Hello";
  // Flags 0x01: composite, with encoding choice 0, Identity-H. The second piece is empty, as no
  // embedded CMap is used. Each '\0' is added as a character, since a NUL inside a literal would
  // cut it short.
  write("pdf_font", name + "-identity", std::string("\x01", 1) + cmap + '\0' + '\0' + "Hello" + '\0' + shown);
  // Flags 0x09 are binary 1001: bit 0 makes the font composite and bits 2-3 hold 2, the embedded
  // CMap. The CMap is given twice, as ToUnicode and as the encoding.
  write("pdf_font", name + "-embedded", std::string("\x09", 1) + cmap + '\0' + cmap + '\0' + "Hi" + '\0' + shown);
  // Flags 0x40: a simple Type1 font with its own base encoding, holding only the glyphs the shown
  // string uses. The array gives 32 to space, 65 to A and 66 to B.
  write("pdf_font", name + "-simple", std::string("\x40", 1) + cmap + '\0' + "[32 /space 65 /A /B]" + '\0' + "AB" +
                                          '\0' + shown);
}

void write_pdf(const std::string& name, const std::string& pdf) {
  write("extract", name, pdf);
  write("rebuild_pdf", name, pdf);
  int n = 0;
  // Numbers keep several CMaps of one file apart: "a.pdf-cmap0", then "a.pdf-cmap1".
  for (const std::string& cmap : cmaps_in(pdf)) write_cmap(fmt::format("{}-cmap{}", name, n++), cmap);
}

// The page shows the text with Tj, then "Alice" on the next line through a TJ array. The font is
// made for the text alone, so a caller's text should contain "Alice".
std::string font_page(PdfFontKind kind, std::string_view text) {
  PdfBuilder pdf;
  PdfTextFont font(pdf, kind, text);
  pdf.page(pdf_deflated(fmt::format("BT /F1 12 Tf 14 TL 72 720 Td {} Tj T* [{}] TJ ET", font.show(text),
                                    font.show("Alice")),
                        ""),
           "/Font << /F1 " + font.ref() + " >>");
  return pdf.file();
}

// Text in the places around the pages: an annotation, a form field, an outline, the
// document information and XMP, and an incremental update.
std::string places_pdf() {
  // Objects refer to each other by the number add returns, so each is added before the one that
  // names it: form, note and field before the page, the page before the outline item.
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  const std::string resources = "/Font << /F1 " + font.ref() + " >>";
  // "Grace Lin" is only in this form, which the page draws with /X1 Do; a reader of the page's own
  // content stream alone would miss it.
  const int form = pdf.add(pdf_stream("BT /F1 10 Tf 72 760 Td (Grace Lin) Tj ET",
                                      "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " + resources +
                                          " >>"));
  const int note = pdf.add("<< /Type /Annot /Subtype /Text /Rect [72 600 90 618] /Contents (Ask Priya Rao) /T (Dana Kim) >>");
  // Referenced twice below, from the page's /Annots and from the /Fields of the AcroForm.
  const int field = pdf.add("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Irene Adler) /Rect [150 600 350 624] >>");
  const int page = pdf.page(pdf_stream("q /X1 Do Q BT /F1 12 Tf 72 700 Td (Hello Alice Wong) Tj ET"),
                            resources + " /XObject << /X1 " + pdf_ref(form) + " >>",
                            fmt::format("/Annots [{} {}]", pdf_ref(note), pdf_ref(field)));
  const int outline_item = pdf.add(fmt::format("<< /Title (Smith & Wesson) /Dest [{} /Fit] >>", pdf_ref(page)));
  const int outlines = pdf.add(fmt::format("<< /Type /Outlines /First {0} /Last {0} /Count 1 >>", pdf_ref(outline_item)));
  const int info = pdf.add("<< /Author (Alice Wong) /Title <FEFF00540065007300740020> >>");
  const int metadata = pdf.add(pdf_stream(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" pdf:Author=\"Alice Wong\"/>"
      "</rdf:RDF></x:xmpmeta>",
      "/Type /Metadata /Subtype /XML"));
  const std::string file = pdf.file(fmt::format("/Outlines {} /Metadata {} /AcroForm << /Fields [{}] >>",
                                                pdf_ref(outlines), pdf_ref(metadata), pdf_ref(field)),
                                    "/Info " + pdf_ref(info));
  // The update replaces object page + 1, which relies on PdfBuilder::page giving the content
  // stream the number right after the page's.
  return pdf_update(file, {{page + 1, pdf_deflated("BT /F1 12 Tf 72 700 Td (Hello Alice Wong, again) Tj ET")}});
}

void fixture_pdfs() {
  const std::pair<const char*, PdfFontKind> kinds[] = {{"helvetica", PdfFontKind::kHelvetica},
                                                       {"differences", PdfFontKind::kDifferences},
                                                       {"identity", PdfFontKind::kIdentity},
                                                       {"subset", PdfFontKind::kSubset},
                                                       {"symbolic", PdfFontKind::kSymbolic}};
  for (const auto& [name, kind] : kinds) {
    // "Alice Wong", "the", "Test" and "7" are all among the fixed pairs, so the rebuild target has
    // text to replace in each font kind.
    write_pdf(std::string("fixture-") + name + ".pdf", font_page(kind, "Signed by Alice Wong, the Test 7"));
  }
  write_pdf("fixture-places.pdf", places_pdf());
}

// ---- Office packages --------------------------------------------------------------------

// The workbook's parts as fuzz_xlsx.cpp reads a list: name NUL content NUL ...
std::string part_list(ZipArchive& archive) {
  std::string out;
  for (std::size_t i = 0; i < archive.entries().size(); ++i) {
    const std::string& name = archive.entries()[i].name;
    // A part left out here, or one that cannot be read, is simply absent from the list, and the
    // xlsx target's reader then reports it as not there.
    if (!is_xml_entry(name) || archive.entries()[i].uncompressed_size > kMaxPart) continue;
    const auto content = archive.read(i);
    if (!content) continue;
    out += name + '\0' + *content + '\0';
  }
  return out;
}

// Each step needs more of the package than the one before: any bytes become a zip seed, a detected
// format adds extract and rebuild seeds, and only an archive that opens yields its parts.
void write_package(const std::string& name, std::string_view bytes) {
  write("zip", name, bytes);
  const auto format = detect_format(bytes);
  if (!format) return;
  write("extract", name, bytes);
  write(fmt::format("rebuild_{}", format_name(*format)), name, bytes);
  auto archive = ZipArchive::open(bytes);
  if (!archive) return;
  if (*format == DocumentFormat::Xlsx) {
    write("xlsx", name, bytes);
    // The list starts with an entry's name, so the xlsx target takes it as parts unless that name
    // itself begins with "PK".
    write("xlsx", name + ".parts", part_list(*archive));
  }
  // Themes are large and hold no text a reader sees: left out, like parts over 32 KiB.
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const ZipEntry& entry = archive->entries()[i];
    if (!is_xml_entry(entry.name) || entry.name.find("/theme/") != std::string::npos ||
        entry.uncompressed_size > kMaxPart / 2) {
      continue;
    }
    if (const auto content = archive->read(i)) write("xml", name + "-" + entry.name, *content);
  }
}

void fixture_packages() {
  for (const LeakRoute& route : leak_routes()) {
    write_package(fmt::format("fixture-{}.{}", route.name, format_name(route.format)), route.bytes);
  }
  const LeakRoute embedded = embedded_binary_route();
  write_package("fixture-embedded.docx", embedded.bytes);
  // An embedded object, alone and in a document: a legacy document's stream over
  // sectors out of order, a packaged PDF whose page is compressed.
  PdfBuilder pdf;
  pdf.page(pdf_deflated("BT /F1 12 Tf 72 700 Td (To Alice Wong) Tj ET"),
           "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>");
  // At 5,000 bytes the stream is over the compound format's usual 4,096-byte cutoff for the mini
  // stream, while "Small" is under it.
  std::string legacy(5000, 'x');
  // Places the name at bytes 508 to 517. With 512-byte sectors "Alic" ends one sector and "e Wong"
  // starts the next, so a search sector by sector would not find it.
  legacy.replace(508, 10, "Alice Wong");
  // The escape "\1" ends at the letter O, so that stream's name is the byte 1 followed by
  // "Ole10Native".
  const std::string object =
      compound_file({{"WordDocument", legacy}, {"\1Ole10Native", ole_native("to.pdf", pdf.file())}, {"Small", "Grace Lin"}});
  write("ole", "fixture-object.bin", object);
  Docx with_object;
  with_object.body = w_paragraph("Hello Alice Wong");
  with_object.extra.push_back({"word/embeddings/oleObject1.bin", object, 0});
  write_package("fixture-object.docx", docx(with_object));
  // One package per method the writer compresses with.
  const std::pair<const char*, std::uint16_t> methods[] = {{"stored", 0}, {"bzip2", 12}, {"zstd", 93}, {"xz", 95}};
  for (const auto& [name, method] : methods) {
    Docx d;
    d.body = w_paragraph("Hello Alice Wong");
    d.method = method;
    write_package(fmt::format("fixture-{}.docx", name), docx(d));
  }
}

void corpus(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The type is tested first because file_size reports an error for a directory.
    if (!entry.is_regular_file() || entry.file_size() > kMaxDocument) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const std::string name = "corpus-" + entry.path().filename().string();
    // The first bytes decide the kind, not the extension, so a misnamed document still gets the
    // right seeds. Other files are passed over.
    if (bytes.starts_with("%PDF-")) write_pdf(name, bytes);
    else if (bytes.starts_with("PK")) write_package(name, bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT [CORPUS]\n", argv[0]);
    return 2;
  }
  out_root = argv[1];
  fixture_packages();
  fixture_pdfs();
  if (argc == 3 && fs::is_directory(argv[2])) corpus(argv[2]);
  return 0;
}
