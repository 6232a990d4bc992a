// The redacted copy of a PDF through the public entry points: each place a value hides is
// rewritten, the copy reads back with every replacement and no original, and the check
// after the rebuild agrees.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "doc/extract.h"
#include "doc/pdf_content.h"
#include "doc/pdf_test_files.h"
#include "doc/rebuild.h"
#include "doc/verify.h"
#include "doc/zip_writer.h"
#include "tests/support/compound_file.h"

namespace zerav {
namespace {

using namespace testing;

// Every unit's text, white space collapsed, one unit per line.
std::string text_of(const std::string& pdf) {
  // A file that cannot be read becomes the text "error: ..." instead of a result of another type,
  // so callers can search for "error" and print the same string when a check fails. The word must
  // therefore not occur in the text of a test PDF. A page that reads well gives, for example,
  // "page_1: Maria Keller" and a newline.
  auto extracted = extract_text(pdf, DocumentFormat::Pdf);
  if (!extracted) return "error: " + extracted.error().display();
  std::string out;
  for (const TextUnit& unit : extracted->units) out += unit.id + ": " + collapse_white_space(unit.text) + "\n";
  return out;
}

// A page in a font of the test's own: codes 1.. are the letters of `letters` by glyph
// name, with no ToUnicode, so only the /Differences say what the bytes show; "?" is a
// glyph whose name says nothing of its text.
std::string differences_pdf(std::string_view letters, std::string_view shown_codes) {
  // A letter's place in `letters` plus one is its code, because /Differences below starts at 1.
  // "JaneDo " becomes "/J /a /n /e /D /o /space ", so J is code 1 and the space is code 7. A plain
  // character serves as its own glyph name, which holds for the Latin letters but not for digits
  // or punctuation, whose glyph names are words.
  std::string names;
  for (const char c : letters) names += c == ' ' ? "/space " : c == '?' ? "/g1 " : fmt::format("/{} ", c);
  // The objects refer to each other by their place in this list, counted from 1: the page is 3,
  // its content 4 and the font 5. A new object belongs at the end, or every reference after it has
  // to change. `shown_codes` goes between the angle brackets as it is, so it may hold hex digits
  // and white space only.
  return pdf_file({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      stream(fmt::format("BT /F1 12 Tf 72 700 Td <{}> Tj ET", shown_codes)),
      fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Helvetica /FirstChar 1 /LastChar {} "
                  "/Widths [{}] /Encoding << /Type /Encoding /Differences [1 {}] >> >>",
                  letters.size(), fmt::join(std::vector<int>(letters.size(), 500), " "), names),
  });
}

// A page showing `content` in a font of 500-unit glyphs for codes 32 to 126, whose
// dictionary ends with `font_extra`; `more` follows as objects 6 on.
std::string measured_pdf(std::string_view content, std::string_view font_extra,
                         const std::vector<std::string>& more = {}) {
  // /Widths needs one entry per code from /FirstChar to /LastChar, and 126 - 32 + 1 is 95. With
  // every glyph 500 units wide, a character at 12 points advances 500 / 1000 * 12 = 6 points, so
  // "Jane Doe" with its 8 characters takes 48 points. The cases about squeezed replacements rest
  // on this sum.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      stream(content),
      fmt::format("<< /Type /Font /Subtype /Type1 /FirstChar 32 /LastChar 126 /Widths [{}] {} >>",
                  fmt::join(std::vector<int>(95, 500), " "), font_extra)};
  // The five objects above stay first, so the first of `more` is always object 6, which
  // `font_extra` can name as the font's descriptor.
  objects.insert(objects.end(), more.begin(), more.end());
  return pdf_file(objects);
}

// Writes each character as the two-digit code that differences_pdf gives it for the same
// `letters`. With "JaneDo ", the text "Jane Doe" becomes 0102030407050604. Each character of
// `text` has to occur in `letters`: for one that does not, find returns npos, the addition wraps
// to 0, and the code 00 lies outside the font's range.
std::string hex_codes(std::string_view letters, std::string_view text) {
  std::string out;
  for (const char c : text) out += fmt::format("{:02X}", letters.find(c) + 1);
  return out;
}

// The first revision shows the name; an update appended to the file replaces the page's
// content with other text that shows it too.
std::string incrementally_updated() {
  // Object 5 of this file is the page's content stream, which is why the update below writes a new
  // object 5 and nothing else.
  std::string first = text_pdf({{"Draft for Jane Doe"}});
  // The search runs from the end, to take the last cross-reference offset in the file. The 10 is
  // the length of "startxref" with its newline, so `prev` stands on the first digit of the offset.
  const std::size_t prev = first.rfind("startxref\n") + 10;
  const std::string prev_offset = first.substr(prev, first.find('\n', prev) - prev);
  // Taken before anything is appended: the new object 5 starts exactly where the first revision
  // ends, and the new table must give that position.
  const std::size_t offset = first.size();
  const std::string data = "BT /F1 12 Tf 72 700 Td (Final for Jane Doe) Tj ET";
  first += fmt::format("5 0 obj\n{}\nendobj\n", stream(data));
  const std::size_t xref = first.size();
  // "5 1" announces one entry, for object 5. An entry has a fixed length of 20 bytes, hence the
  // ten padded digits and the space before the newline. /Prev leads readers to the first table for
  // the other objects, and /Size is the highest object number plus one. The bytes of the first
  // revision stay in the file, so the old text is still there for a copy to leave behind.
  first += fmt::format("xref\n5 1\n{:010} 00000 n \ntrailer\n<< /Size 6 /Root 1 0 R /Prev {} >>\nstartxref\n{}\n%%EOF\n",
                       offset, prev_offset, xref);
  return first;
}

// Runs each case through the same path: the source must be readable, the rebuild must succeed, and
// the copy is then judged three ways, by its extracted text, by its raw bytes and by
// verify_redacted. A new kind of hiding place needs only a new row in the table.
TEST(PdfRebuild, EachPlaceAValueHidesComesBackClean) {
  const std::string letters = "JaneDo ";
  struct Case {
    const char* what;
    std::string pdf;
    // Each replacement must turn up in the copy's extracted text, so an original that occurs only
    // where extraction does not look needs a second occurrence on the page. That is why many cases
    // show "Summary for Jane Doe" as well.
    ReplacementMap map;
    std::string shown = "";  // more of the copy's text, when the case is about spacing
    std::string written = "";  // what the copy's new content must hold
  };
  // Object 6 is the first of the extra objects given to measured_pdf, so a case that uses this
  // string has to pass the descriptor there. The six capitals and the plus sign are the PDF mark
  // of a subset font, one that may hold only some of its glyphs.
  const std::string subset = "/BaseFont /ABCDEF+Helvetica /FontDescriptor 6 0 R";
  // Left open on purpose: each case adds the entry it is about, /CharSet or /FontFile, and then
  // closes the dictionary.
  const std::string descriptor = "<< /Type /FontDescriptor /FontName /ABCDEF+Helvetica /Flags 32 ";
  const std::string page = "BT /F1 12 Tf 72 700 Td (Jane Doe) Tj ET";
  // Compressed content read in one call, or, where the data's checksum fails, by the
  // library, which reads what it can of it.
  const auto compressed_page = [&](std::string filters, bool checksum_fails) {
    std::string data = deflate(page);
    // Flate data ends with a checksum of the decoded bytes. Flipping one bit of the last byte
    // spoils only that checksum, so the compressed text before it is still whole and can be read.
    if (checksum_fails) data.back() ^= 1;
    return pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
                     "/Contents 4 0 R >>",
                     stream(data, filters), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  };
  // Two cases rest on the 6-point advance of measured_pdf. At 90 Tz "Jane Doe" takes 48 * 0.9 =
  // 43.2 points; "Maria Keller" has 12 characters, 72 points unscaled, and 43.2 / 72 gives the
  // expected 60.00 Tz, after which 90 Tz is restored. "Bertil Villanueva" takes 102 points and
  // would need 48 / 102, about 47 percent, but the copy is expected to stop at 60. In the text_pdf
  // cases, a line such as "Ja) Tj (ne" closes the string and opens another, because the line is
  // placed in the content unescaped.
  const std::vector<Case> cases = {
      {"one Tj", text_pdf({{"Contact Jane Doe today"}}), {{"Jane Doe", "Maria Keller"}}},
      {"compressed content", compressed_page("/Filter /FlateDecode", false), {{"Jane Doe", "Maria Keller"}}},
      {"compressed content, its one filter in an array with null parameters",
       compressed_page("/Filter [/FlateDecode] /DecodeParms [null]", false), {{"Jane Doe", "Maria Keller"}}},
      {"compressed content whose checksum fails", compressed_page("/Filter /FlateDecode", true),
       {{"Jane Doe", "Maria Keller"}}},
      {"a TJ array with kerning",
       pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
                 "/Contents 4 0 R >>",
                 stream("BT /F1 12 Tf 72 700 Td [(Contact J) 30 (ane) -20 ( D) 10 (oe today)] TJ ET"),
                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"}),
       {{"Jane Doe", "Maria Keller"}}},
      {"two shows in one text object", text_pdf({{"Contact Ja) Tj (ne Doe today"}}), {{"Jane Doe", "Maria Keller"}}},
      {"across a line break", text_pdf({{"Contact Jane) Tj 0 -14 Td (Doe today"}}), {{"Jane\nDoe", "Maria Keller"}}},
      {"a font that knows its text only from /Differences",
       differences_pdf(letters, hex_codes(letters, "Jane Doe")), {{"Jane Doe", "Dona"}}},
      {"hex codes with white space inside their pairs",
       differences_pdf(letters, [&] {
         // The codes are 0102030407050604. Index 9 is the middle of the fifth pair, 07, and index
         // 1 the middle of the first. The later place is filled first, since an insertion at 1
         // would move everything after it. The result begins "0 1" and has a line break between
         // the 0 and the 7 of the space's code. PDF ignores white space in a hex string, so it
         // still shows "Jane Doe".
         std::string codes = hex_codes(letters, "Jane Doe");
         codes.insert(9, "\n");
         return codes.insert(1, " ");
       }()),
       {{"Jane Doe", "Dona"}}},
      {"glyphs of unknown text beside the name",
       differences_pdf("JaneDo ?", hex_codes("JaneDo ?", "???????? Jane Doe ????????")), {{"Jane Doe", "Dona"}}},
      {"a subset font without the replacement's letters",
       differences_pdf(letters, hex_codes(letters, "Jane Doe")), {{"Jane Doe", "[PERSON_1]"}}},
      {"document information, outline, annotation and form field",
       text_pdf({{"Summary", "/Annots [10 0 R]"}}, "/Outlines 7 0 R /AcroForm << /Fields [9 0 R] >>",
                {"<< /Title (Jane Doe CV) >>", "<< /Type /Outlines /First 8 0 R /Last 8 0 R /Count 1 >>",
                 "<< /Title (About Jane Doe) /Parent 7 0 R >>", "<< /FT /Tx /T (name) /V (Jane Doe) >>",
                 "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents <FEFF004A0061006E006500200044006F0065> "
                 "/T (Jane Doe) >>"},
                "/Info 6 0 R"),
       {{"Jane Doe", "Maria Keller"}}},
      {"a page's own metadata packet",
       text_pdf({{"Summary for Jane Doe", "/Metadata 6 0 R"}}, "", {stream(
           "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Jane Doe</dc:creator></rdf:Description>"
           "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>",
           "/Type /Metadata /Subtype /XML")}),
       {{"Jane Doe", "Maria Keller"}}, "", "<dc:creator>Maria Keller</dc:creator>"},
      {"a form that no page draws, with fonts of its own",
       text_pdf({{"Summary for Jane Doe", "/Leftover 6 0 R"}}, "",
                {stream("BT /F9 12 Tf 72 700 Td (Signed by Jane Doe) Tj ET",
                        "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F9 3 0 R >> >>")}),
       {{"Jane Doe", "Maria Keller"}}, "", "(Signed by Maria Keller) ] TJ"},
      // The data of an XFA form, its XML split over pieces as writers store it, compressed.
      {"an XFA form's data",
       text_pdf({{"Summary for Jane Doe"}},
                "/AcroForm << /Fields [] /XFA [(preamble) 6 0 R (datasets) 7 0 R (postamble) 8 0 R] >>",
                {stream("<xdp:xdp xmlns:xdp=\"http://ns.adobe.com/xdp/\">"),
                 stream(deflate("<xfa:datasets xmlns:xfa=\"http://www.xfa.org/schema/xfa-data/1.0/\"><xfa:data>"
                                "<form><name>Jane Doe</name></form></xfa:data></xfa:datasets>"),
                        "/Filter /FlateDecode"),
                 stream("</xdp:xdp>")}),
       {{"Jane Doe", "Maria Keller"}}, "", "<name>Maria Keller</name>"},
      // Readers give a span's /ActualText in place of its glyphs, screen readers a
      // figure's /Alt: both written in the content, beside the text they stand for.
      {"marked content whose /ActualText and /Alt hold the name",
       measured_pdf("/Span << /ActualText <FEFF004A0061006E006500200044006F0065> >> BDC BT /F1 12 Tf 72 700 Td "
                    "(Jane Doe) Tj ET EMC /Figure << /Alt (Photo of Jane Doe) /MCID 1 >> BDC EMC",
                    "/BaseFont /Helvetica"),
       {{"Jane Doe", "Maria Keller"}}, "", "/Alt (Photo of Maria Keller) /MCID 1 >> BDC"},
      {"an earlier revision", incrementally_updated(), {{"Jane Doe", "Maria Keller"}}},
      {"an application's private data, in a stream of its own",
       text_pdf({{"Summary for Jane Doe", "/PieceInfo << /Illustrator << /Private << /AIPrivateData1 6 0 R >> >> >> "
                                          "/LastModified (D:20240101)"}},
                "", {stream("%AI12_Data (Jane Doe) Tx")}),
       {{"Jane Doe", "Maria Keller"}}},
      // The destination's name and the link to it are rewritten alike, so the link still
      // leads there.
      {"strings no reader shows: an application's private data, a named destination and "
       "the link to it, an attached file's name",
       text_pdf({{"Summary for Jane Doe", "/Annots [6 0 R]"}},
                "/PieceInfo << /App << /Private << /Owner (Jane Doe) /Seen [(Jane Doe)] >> >> >> "
                "/Names << /Dests << /Names [(Jane Doe) [4 0 R /Fit]] >> "
                "/EmbeddedFiles << /Names [(Jane Doe.txt) 7 0 R] >> >>",
                {"<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest (Jane Doe) >>",
                 "<< /Type /Filespec /F (Jane Doe.txt) /UF <FEFF004A0061006E006500200044006F0065002E007400780074> "
                 "/EF << /F 8 0 R >> >>",
                 stream("notes", "/Type /EmbeddedFile")}),
       {{"Jane Doe", "Maria Keller"}}, "", "/Dest (Maria Keller)"},

      {"words spaced by TJ gaps, a ligature among their glyphs",
       pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
                 "/Contents 4 0 R >>",
                 stream("BT /F1 11 Tf 72 700 Td [(0.)-331(Au\\035age,)-332(31.)-331(Dezem)27(b)-27(er)-332(2016)] TJ ET"),
                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                 "/Encoding << /BaseEncoding /WinAnsiEncoding /Differences [29 /fl] >> >>"}),
       {{"Auflage", "[A]"}, {"Dezember", "[B]"}, {"2016", "[C]"}},
       "0. [A], 31. [B] [C]"},
      // Widths cover every code, yet the subset holds only the glyphs its /CharSet names.
      {"a subset whose /CharSet lacks the replacement's letters",
       measured_pdf(page, subset, {descriptor + "/CharSet (/J/a/n/e/D/o/space) >>"}), {{"Jane Doe", "Maria Keller"}},
       "", "/ZvF1 12 Tf"},
      {"a subset whose /CharSet holds the replacement's letters",
       measured_pdf(page, subset, {descriptor + "/CharSet (/J/a/n/e/D/o/space) >>"}), {{"Jane Doe", "Joe Dean"}},
       "", "[(Joe Dean) ] TJ"},
      {"a subset without /CharSet, judged by its program's glyphs",
       measured_pdf(page, subset,
                    {descriptor + "/FontFile 7 0 R >>",
                     stream(type1_program(
                         {".notdef", "J", "a", "n", "e", "D", "o", "space"},
                         {{32, "space"}, {68, "D"}, {74, "J"}, {97, "a"}, {101, "e"}, {110, "n"}, {111, "o"}}))}),
       {{"Jane Doe", "Maria Keller"}}, "", "/ZvF1 12 Tf"},
      {"a wider replacement squeezed into the original's width, the scaling in effect restored",
       measured_pdf("BT /F1 12 Tf 90 Tz 480 700 Td (Jane Doe) Tj ET", "/BaseFont /Helvetica"),
       {{"Jane Doe", "Maria Keller"}}, "", "60.00 Tz (Maria Keller) Tj 90 Tz"},
      {"a far wider replacement squeezed no further than readers can read",
       measured_pdf("BT /F1 12 Tf 480 700 Td (Jane Doe) Tj ET", "/BaseFont /Helvetica"),
       {{"Jane Doe", "Bertil Villanueva"}}, "", "60.00 Tz (Bertil Villanueva) Tj 100 Tz"},
      {"escapes, nested parentheses, a line continued, a comment and a name written with #xx",
       measured_pdf("BT /F#31 12 Tf 72 700 Td % a comment (unclosed\n(Contact \\(J\\141ne\\\n Doe\\) (today)) Tj ET",
                    "/BaseFont /Helvetica"),
       {{"Jane Doe", "Maria Keller"}}, "Contact (Maria Keller) (today)"},
      // Image data that holds an EI followed by what cannot be content does not end there.
      {"an inline image whose data looks like content",
       measured_pdf("q 4 0 0 1 0 0 cm BI /W 4 /H 1 /BPC 8 /CS /G ID EI ( EI Q BT /F1 12 Tf 72 700 Td (Jane Doe) Tj ET",
                    "/BaseFont /Helvetica"),
       {{"Jane Doe", "Maria Keller"}}},
      {"a wider replacement in the standard font squeezed too",
       measured_pdf(page, subset, {descriptor + "/CharSet (/J/a/n/e/D/o/space) >>"}),
       {{"Jane Doe", "Maria Keller-Schmidt"}}, "", " Tz /ZvF1 12 Tf"},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, since all the cases share the checks below.
    SCOPED_TRACE(c.what);
    // Checks the source before the rebuild. Without this, a case whose PDF cannot be read would
    // look like a fault of the rebuild. A failed ASSERT leaves the whole test, so the cases after
    // it do not run; the EXPECT checks further down let the loop go on.
    ASSERT_EQ(text_of(c.pdf).find("error"), std::string::npos) << text_of(c.pdf);
    auto rebuilt = rebuild_file(c.pdf, DocumentFormat::Pdf, c.map);
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    const std::string text = text_of(*rebuilt);
    for (const auto& [original, replacement] : c.map) {
      // text_of collapses white space, so the original has to be collapsed as well. "Jane\nDoe"
      // from the line break case would otherwise never be found, and the check would pass whatever
      // the copy held.
      EXPECT_EQ(text.find(collapse_white_space(original)), std::string::npos) << text;
      // Guards against a copy that merely drops the text: the original would be gone there too,
      // but the reader has to find the replacement in its place.
      EXPECT_NE(text.find(replacement), std::string::npos) << text;
      // Looks past what extraction reports, at the bytes themselves. This is the check that
      // catches an earlier revision or an application's private data carried over into the copy,
      // neither of which appears in the extracted text.
      EXPECT_EQ(rebuilt->find(collapse_white_space(original)), std::string::npos) << "left in the file's bytes";
    }
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    // Searches the raw bytes of the copy, so `written` must match the writer's own spelling,
    // spaces included, as in "[(Joe Dean) ] TJ". It can only find content that the copy stores
    // uncompressed.
    EXPECT_NE(rebuilt->find(c.written), std::string::npos) << "not written: " << c.written;
    EXPECT_TRUE(verify_redacted(*rebuilt, DocumentFormat::Pdf, c.map));
  }
}

// A rewritten destination name takes its place among the others, so readers that look
// names up by their order still find every one.
TEST(PdfRebuild, NameTreesStayInOrder) {
  // The new name has to move from one node to behind another. "Jane Doe" stands in the first node,
  // before "Kilo" in the second, while "Zora Quinn" sorts after "Kilo". Replacing the string where
  // it stands would give Alpha, Zora Quinn, Kilo, and a reader that searches by order could miss a
  // name. The three destinations differ, so a name joined to the wrong one is noticed.
  const std::string pdf = text_pdf(
      {{"Summary for Jane Doe"}},
      "/Names << /Dests << /Kids [6 0 R 7 0 R] >> >>",
      {"<< /Limits [(Alpha) (Jane Doe)] /Names [(Alpha) [4 0 R /Fit] (Jane Doe) [4 0 R /XYZ 0 700 0]] >>",
       "<< /Limits [(Kilo) (Kilo)] /Names [(Kilo) [4 0 R /FitH 500]] >>"});
  auto rebuilt = rebuild_file(pdf, DocumentFormat::Pdf, {{"Jane Doe", "Zora Quinn"}});
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  // Each name still leads where it led.
  const auto alpha = rebuilt->find("(Alpha) [ 2 0 R /Fit ]");
  // The page is object 4 in the source and object 2 here, because the copy numbers its objects
  // anew. The expected strings depend on that numbering and on the spaces the writer puts inside
  // arrays.
  const auto kilo = rebuilt->find("(Kilo) [ 2 0 R /FitH 500 ]");
  const auto zora = rebuilt->find("(Zora Quinn) [ 2 0 R /XYZ 0 700 0 ]");
  ASSERT_NE(alpha, std::string::npos) << *rebuilt;
  ASSERT_NE(zora, std::string::npos) << *rebuilt;
  // `kilo` needs no check of its own. If it is missing it is npos, the largest value, and the
  // comparison with `zora` below fails.
  EXPECT_LT(alpha, kilo);
  EXPECT_LT(kilo, zora);
  // The old limits would be wrong after the move: the first node's range ended at "Jane Doe", a
  // name that is gone. Readers use /Limits to choose a node, so a stale pair would send them past
  // the right one.
  EXPECT_EQ(rebuilt->find("/Limits"), std::string::npos);
}

// An attached file travels with the copy as it is: one that holds an original stops it.
TEST(PdfRebuild, AnAttachedFileHoldingAnOriginalStopsTheCopy) {
  const auto utf16 = [](std::string_view ascii, bool big_endian) {
    std::string out;
    // Puts a zero byte before or after each character, which is correct UTF-16 for ASCII only. No
    // byte order mark is written, so the search has to find the name without being told the
    // encoding.
    for (const char c : ascii) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  struct Case {
    const char* what;
    // The bytes of the attached stream as they are stored. `dict` has to name the filter that
    // matches them, except where a case is about data that cannot be decoded.
    std::string data;
    std::string dict = "";
    std::string error = "";  // empty: the copy comes back
  };
  // Documents and archives hold their text compressed: it is found inside them.
  const auto zip = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    ZipWriter writer;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // the archive.
    for (const auto& [name, bytes] : entries) EXPECT_TRUE(writer.add(name, bytes, 8));
    return writer.finish();
  };
  const auto docx = [&](std::string_view body) {
    // `body` is inserted as raw XML. The content types part declares word/document.xml to be the
    // main part of a Word document, so the archive is more than a ZIP file with a suggestive name
    // in it.
    return zip({{"word/document.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
                 "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                     std::string(body) + "</w:body></w:document>"},
                {"[Content_Types].xml",
                 "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                 "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"}});
  };
  std::vector<std::pair<std::string, std::string>> archives;  // more than are opened
  // None of the 64 archives holds the name, so the expected error comes from their number alone: a
  // search that had to stop early is reported, not taken for one that found nothing.
  for (int i = 0; i < 64; ++i) archives.emplace_back(fmt::format("{}.zip", i), zip({{"a.txt", "nothing"}}));
  const std::string left = "redaction incomplete: 1 value remains in an attached file";
  // The rows expect one of three outcomes: the copy comes back, a value is found in the
  // attachment, or the attachment cannot be searched to its end. The last also stops the copy,
  // even where the name stands in plain bytes behind an unknown filter. The row for the size limit
  // decodes to 64 * 1,048,576 + 1 = 67,108,865 spaces, one byte over 64 MiB, yet is tiny when
  // compressed.
  const Case cases[] = {
      {"an archive of 64 archives", zip(archives), "",
       "redaction incomplete: an attached file cannot be read to be searched"},
      {"a Word document, the name split between two runs",
       docx("<w:p><w:r><w:t>Invoice for Ja</w:t></w:r><w:r><w:t>ne Doe</w:t></w:r></w:p>"), "", left},
      {"a Word document without the name", docx("<w:p><w:r><w:t>Invoice for someone else</w:t></w:r></w:p>"), ""},
      {"a ZIP archive, the name in a compressed entry", zip({{"notes/a.txt", "Call Jane Doe on Monday"}}), "", left},
      {"a ZIP archive that does not open", "PK\x03\x04 and nothing of an archive", "",
       "redaction incomplete: an attached file cannot be read to be searched"},
      {"a PDF whose page shows the name in a compressed stream", compressed_text_pdf("Invoice for Jane Doe"), "", left},
      {"a PDF without the name", compressed_text_pdf("Invoice for someone else"), ""},
      {"a PDF whose own attached file holds the name, compressed",
       compressed_text_pdf("Invoice", "/Names << /EmbeddedFiles << /Names [(n.txt) 6 0 R] >> >>",
                      {"<< /Type /Filespec /F (n.txt) /EF << /F 7 0 R >> >>",
                       stream(deflate("Jane Doe"), "/Type /EmbeddedFile /Filter /FlateDecode")}),
       "", left},
      {"an OLE compound file whose packaged PDF shows the name, compressed",
       fixtures::compound_file({{"\1Ole10Native", fixtures::ole_native("i.pdf", compressed_text_pdf("Invoice for Jane Doe"))}}),
       "", left},
      {"an OLE compound file cut short", fixtures::compound_file({{"Body", std::string(5000, 'x')}}).substr(0, 1024), "",
       "redaction incomplete: an attached file cannot be read to be searched"},
      {"text", "Invoice for Jane Doe, due in May", "", left},
      {"UTF-16LE text", utf16("Invoice for Jane Doe", false), "", left},
      {"UTF-16BE text", utf16("Invoice for Jane Doe", true), "", left},
      {"compressed text", deflate("<buyer>Jane Doe</buyer>"), "/Filter /FlateDecode", left},
      {"nothing of the pairs", "Invoice for someone else", ""},
      {"data that cannot be decoded", "Jane Doe", "/Filter /NoSuchDecode",
       "redaction incomplete: an attached file cannot be read to be searched"},
      {"more than 64 MiB once decoded", deflate(std::string((64u << 20) + 1, ' ')), "/Filter /FlateDecode",
       "redaction incomplete: an attached file cannot be read to be searched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The page shows the name too, but that is text the rebuild can replace, so only the
    // attachment decides the outcome. Object 6 is the file specification and object 7 the attached
    // stream.
    const std::string pdf =
        text_pdf({{"Summary for Jane Doe"}}, "/Names << /EmbeddedFiles << /Names [(notes.txt) 6 0 R] >> >>",
                 {"<< /Type /Filespec /F (notes.txt) /EF << /F 7 0 R >> >>",
                  stream(c.data, "/Type /EmbeddedFile " + c.dict)});
    auto rebuilt = rebuild_file(pdf, DocumentFormat::Pdf, {{"Jane Doe", "Maria Keller"}});
    // One comparison covers both directions: an error where none was expected and a copy that
    // should have been stopped both show up as a difference between the two messages.
    EXPECT_EQ(rebuilt ? "" : rebuilt.error().display(), c.error);
  }
}

// The type of an attached file's stream is optional: the /Filespec dictionary that names
// it is enough, wherever it is written.
TEST(PdfRebuild, AnAttachedFileIsKnownByTheFilespecThatNamesIt) {
  // Compressed, so the name cannot be found in the file's raw bytes, and without /Type
  // /EmbeddedFile, so the stream alone does not tell what it is. It is found only by following /EF
  // from the dictionary that names it.
  const std::string held = stream(deflate("Call Jane Doe on Monday"), "/Filter /FlateDecode");
  struct Case {
    const char* what;
    std::string pdf;
  };
  // The two cases differ in where the dictionary stands, as object 6 of its own or directly inside
  // the annotation's /FS, and in the key under /EF, which is /F in one and /UF in the other.
  const Case cases[] = {
      {"a stream without a type, in the document's attached files",
       text_pdf({{"Summary"}}, "/Names << /EmbeddedFiles << /Names [(notes.txt) 6 0 R] >> >>",
                {"<< /Type /Filespec /F (notes.txt) /EF << /F 7 0 R >> >>", held})},
      {"a file attachment annotation with its /Filespec written inside it",
       text_pdf({{"Summary", "/Annots [6 0 R]"}}, "",
                {"<< /Type /Annot /Subtype /FileAttachment /Rect [0 0 20 20] "
                 "/FS << /Type /Filespec /UF (notes.txt) /EF << /UF 7 0 R >> >> >>",
                 held})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rebuilt = rebuild_file(c.pdf, DocumentFormat::Pdf, {{"Jane Doe", "Maria Keller"}});
    // The page says only "Summary", so the one value counted here can come from nowhere but the
    // attached file.
    EXPECT_EQ(rebuilt ? "" : rebuilt.error().display(), "redaction incomplete: 1 value remains in an attached file");
  }
}

// A page's content is bounded by what it costs to rewrite, not only by its size: each
// shown string costs far more than its bytes.
TEST(PdfRebuild, ContentOfManyOperatorsStaysBounded) {
  // 300 saved graphics states around the text, each restored again, so the content is valid. Depth
  // alone must not stop the rewrite.
  std::string nested;
  for (int i = 0; i < 300; ++i) nested += "q ";
  nested += "BT /F1 12 Tf 72 700 Td (Jane Doe) Tj ET";
  for (int i = 0; i < 300; ++i) nested += " Q";
  std::string strings = "BT /F1 12 Tf 72 700 Td ";
  // Each round adds 7 bytes, about 7 MB in all. That is far below the 256 MiB allowed for page
  // content, so it must be the count of strings, not the size, that stops this page.
  for (int i = 0; i < 1'000'001; ++i) strings += "(a) Tj ";
  strings += "ET";
  const auto page = [](std::string_view content) {
    return pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
                     "/Contents 4 0 R >>",
                     stream(deflate(content), "/Filter /FlateDecode"),
                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"});
  };
  const ReplacementMap map = {{"Jane Doe", "Maria Keller"}};

  auto deep = rebuild_file(page(nested), DocumentFormat::Pdf, map);
  ASSERT_TRUE(deep) << deep.error().display();
  // Compares the whole text, so nothing besides the replaced name may appear on the page.
  EXPECT_EQ(text_of(*deep), "page_1: Maria Keller\n");

  // A few strings of many bytes, each costing more memory than its bytes as well.
  const std::string large = "BT /F1 12 Tf 72 700 Td (" + std::string(17u << 20, 'a') + ") Tj ET";
  // as_const gives both pointers the same type, since `large` is const and `strings` is not; the
  // braced list would not compile with two types. Pointers also avoid copying strings of many
  // megabytes.
  for (const std::string* content : {&std::as_const(strings), &large}) {
    auto many = rebuild_file(page(*content), DocumentFormat::Pdf, map);
    // Has to be an ASSERT: error() may only be read when there is no value.
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().display(), "failed to parse file: PDF parse error: PDF page content shows too many strings");
  }
}

// The run scan reads eight bytes at a step: a stop is found at every place in a step, the
// first of several, and bytes one above a stop (a borrow in the zero-byte test) are no stop.
TEST(PdfRebuild, LiteralRunsEndAtTheFirstByteToEscape) {
  // The length is given because the alphabet contains a zero byte, at which a plain literal would
  // end. The bytes 0x0E, * and ] are each one above a stop: the carriage return, the closing
  // parenthesis and the backslash. 0x80 and 0xFF cover bytes with the high bit set.
  const std::string_view alphabet("a()\\\r\x0e*]\x01\0\x80\xff", 12);
  // A fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 39, which covers the empty string, strings shorter than one step, and
    // up to four full steps with seven bytes left over.
    std::string bytes(rng() % 40, 'a');
    // About two bytes in three stay 'a', so runs are often long enough to pass a whole step before
    // a stop comes.
    for (char& c : bytes) c = rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : 'a';
    // Starting at each position puts every stop at different places within a step. The last start
    // is the end of the string itself, where the answer is the string's size.
    for (std::size_t from = 0; from <= bytes.size(); ++from) {
      std::size_t expected = from;
      // The plain version of the scan, one byte at a time, gives the result to compare with: the
      // first of the four stops at or after `from`, or the size when there is none.
      while (expected < bytes.size() && std::string_view("()\\\r").find(bytes[expected]) == std::string_view::npos) {
        ++expected;
      }
      ASSERT_EQ(literal_run_end(bytes, from), expected) << ::testing::PrintToString(bytes) << " from " << from;
    }
  }
}

}  // namespace
}  // namespace zerav
