// The public entry points on whole Office packages: what extraction names, what a
// rebuild keeps, and what the check after it finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "doc/extract.h"
#include "doc/pdf_test_files.h"
#include "doc/pdf_unicode.h"
#include "doc/rebuild.h"
#include "doc/verify.h"
#include "doc/zip_codec.h"
#include "doc/zip_format.h"
#include "doc/zip_reader.h"
#include "tests/support/compound_file.h"
#include "tests/support/office_fixtures.h"

namespace zerav {

// GoogleTest finds this by argument-dependent lookup on TextUnit, so it has to stand in zerav
// itself: inside the unnamed namespace below it would not be found, and a failed comparison of
// units would no longer print their ids and texts.
void PrintTo(const TextUnit& unit, std::ostream* os) { *os << unit.id << ": " << unit.text; }

namespace {

using namespace fixtures;
using namespace std::string_view_literals;
using Units = std::vector<TextUnit>;

// Every entry of `package` as a stored RawPart, in archive order.
std::vector<RawPart> stored_parts(std::string_view package) {
  // Contents are read out in plain form, so an entry that was deflated comes back stored; the
  // methods of the original package are lost here on purpose of the `stored` call.
  auto archive = ZipArchive::open(package);
  EXPECT_TRUE(archive) << archive.error();
  std::vector<RawPart> parts;
  // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that returns a
  // value, so the loop tests `archive` itself before each use. A package that does not open gives
  // an empty list and a recorded failure.
  for (std::size_t i = 0; archive && i < archive->entries().size(); ++i) {
    parts.push_back(stored(archive->entries()[i].name, archive->read(i).value()));
  }
  return parts;
}

// Pairs each entry's name with its compression method, in archive order, so that one comparison of
// two results covers order, names and methods together.
std::vector<std::pair<std::string, std::uint16_t>> methods_of(std::string_view package) {
  auto archive = ZipArchive::open(package);
  EXPECT_TRUE(archive) << archive.error();
  std::vector<std::pair<std::string, std::uint16_t>> out;
  // Both branches of the conditional yield a vector by value, and the range-for keeps that
  // temporary alive for the whole loop.
  for (const auto& e : archive ? archive->entries() : std::vector<ZipEntry>{}) out.emplace_back(e.name, e.method);
  return out;
}

TEST(PackageExtract, UnitsAreNamedByWhereTheTextCameFrom) {
  Docx doc;
  // The opened and closed empty paragraph takes number 1 without giving a unit, and the
  // self-closed one takes none, so `Second` is para_2 and not para_1 or para_3.
  doc.body = w_paragraph("First") + "<w:p></w:p><w:p/>" + w_paragraph("Second");
  doc.header = w_paragraph("Head");
  doc.creator = "Ann Author";
  struct Case {
    const char* what;
    DocumentFormat format;
    std::string bytes;
    Units units;
  };
  // In the workbook case the first value stands in C3, which becomes R0_C0, and D4, one row down
  // and one column right, becomes R1_C1. In the slide case the run `Hello ` loses its trailing
  // space as a unit of its own, but the paragraph's unit keeps it between the words.
  const Case cases[] = {
      {"docx: an empty paragraph is counted, a self-closed one is not; other parts follow the body",
       DocumentFormat::Docx, docx(doc),
       {{"para_0", "First"}, {"para_2", "Second"}, {"word/header1.xml#0", "Head"},
        {"docProps/core.xml#0", "Ann Author"}}},
      {"xlsx: cells counted from the top-left cell with a value", DocumentFormat::Xlsx,
       xlsx(x_row(3, {x_inline("C3", "Gamma")}) + x_row(4, {x_number("D4", "42")})),
       {{"Sheet1_R0_C0", "Gamma"}, {"Sheet1_R1_C1", "42"}}},
      {"pptx: the texts of one slide share its id; the paragraph they make follows", DocumentFormat::Pptx,
       pptx(a_paragraph({"Hello ", "World"})),
       {{"ppt/slides/slide1.xml", "Hello"}, {"ppt/slides/slide1.xml", "World"},
        {"ppt/slides/slide1.xml#0", "Hello World"}}},
  };
  for (const auto& c : cases) {
    const auto extracted = extract_text(c.bytes, c.format);
    ASSERT_TRUE(extracted) << c.what << ": " << extracted.error().display();
    // Comparing the whole vectors also fixes the order of the units and rules out extra ones,
    // which a search for single units would miss.
    EXPECT_EQ(extracted->units, c.units) << c.what;
  }
}

// `package` with `more` entries after its own.
std::string with_parts(std::string_view package, std::vector<Part> more) {
  // Only names and contents carry over to the new archive. The compression methods of the old
  // entries are not passed on, so a test about methods should not build its package with this.
  std::vector<Part> parts;
  for (auto& p : stored_parts(package)) parts.push_back({p.name, p.data});
  for (auto& p : more) parts.push_back(std::move(p));
  return zip_of(parts);
}

// The rewrite and the check already treat these as text; extraction must hand them to
// the model too, or a value found only there is never proposed and stays in the file.
TEST(PackageExtract, SeesWorkbookCommentAuthorsAndDocumentVariables) {
  // The target is relative to the folder of the sheet, `xl/worksheets/`, so `../comments1.xml`
  // means `xl/comments1.xml`, the name under which the part is added below.
  const std::string relationships =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" )"
      R"(Target="../comments1.xml"/></Relationships>)";
  // The name stands only in the author list; the comment's own text is `Checked.`, so finding the
  // name proves that authors are read.
  const std::string comments =
      R"(<comments xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><authors><author>Alice Wong)"
      R"(</author></authors><commentList><comment ref="A1" authorId="0"><text><t>Checked.</t></text></comment>)"
      R"(</commentList></comments>)";
  Docx doc;
  doc.body = w_paragraph("Dear client,");
  // The body never mentions the name, so it can reach the extracted text only from the variable's
  // w:val attribute.
  doc.extra.push_back({"word/settings.xml",
                       R"(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
                       R"(<w:docVars><w:docVar w:name="client" w:val="Alice Wong"/></w:docVars></w:settings>)"});
  struct Case {
    const char* what;
    DocumentFormat format;
    std::string bytes;
  };
  const Case cases[] = {
      {"the author of a workbook comment", DocumentFormat::Xlsx,
       with_parts(xlsx(x_row(1, {x_inline("A1", "Total")})),
                  {{"xl/worksheets/_rels/sheet1.xml.rels", relationships}, {"xl/comments1.xml", comments}})},
      {"a document variable", DocumentFormat::Docx, docx(doc)},
  };
  for (const auto& c : cases) {
    const auto extracted = extract_text(c.bytes, c.format);
    ASSERT_TRUE(extracted) << c.what << ": " << extracted.error().display();
    // The search is in the full text and not for a unit, so this test does not depend on how units
    // from these parts are named.
    EXPECT_NE(extracted->full_text().find("Alice Wong"), std::string::npos) << c.what << ":\n"
                                                                            << extracted->full_text();
    const auto rebuilt = rebuild_file(c.bytes, c.format, {{"Alice Wong", "Nora Park"}});
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    EXPECT_TRUE(verify_redacted(*rebuilt, c.format, {{"Alice Wong", "Nora Park"}})) << c.what;
  }
}

// `package` with the content of entry `name` put in place of its own.
std::string with_part_replaced(std::string_view package, std::string_view name, std::string content) {
  // Entries keep their order, and only the named one changes. A name the package does not hold
  // changes nothing and raises no failure, so a misspelled name shows only in what the test
  // expects later.
  std::vector<Part> parts;
  for (auto& p : stored_parts(package)) parts.push_back({p.name, p.name == name ? content : p.data});
  return zip_of(parts);
}

// A missing or unreadable entry comes back as a short text in parentheses instead of a failure, so
// a comparison with the expected content prints what went wrong.
std::string read_entry(std::string_view package, std::string_view name) {
  auto archive = ZipArchive::open(package);
  if (!archive || !archive->find(name)) return "(no " + std::string(name) + ")";
  return archive->read(*archive->find(name)).value_or("(unreadable)");
}

// The check reads every markup part, so the rebuild rewrites every markup part by the
// same rules: a value the model was shown in the text, and that also names a theme or a
// style, goes from there too, while sizes that equal a proposed number stay; and the
// properties a producer stores under names of its own are found through the package's
// relationships.
TEST(PackageRebuild, RewritesEveryPartTheCheckReads) {
  // The value stands here once as a whole attribute and once as the start of a longer one, `Alice
  // Wong Fonts`; both have to change, while the typeface beside them stays.
  constexpr std::string_view kTheme =
      R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Alice Wong">)"
      R"(<a:themeElements><a:fontScheme name="Alice Wong Fonts"><a:majorFont><a:latin typeface="Calibri"/>)"
      R"(</a:majorFont></a:fontScheme></a:themeElements></a:theme>)";
  // The size equals the number the map replaces. Rewriting it would change the layout of the view,
  // not any text, so the case below expects this part back byte for byte.
  constexpr std::string_view kViewProps =
      R"(<p:viewPr xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:normalViewPr>)"
      R"(<p:restoredTop sz="4242"/></p:normalViewPr></p:viewPr>)";
  constexpr std::string_view kStyles =
      R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:style w:type="paragraph")"
      R"( w:styleId="Custom"><w:name w:val="Alice Wong"/></w:style></w:styles>)";
  // Here 4242 is element text and not an attribute that gives a size, so unlike `sz` above it is
  // expected to become 1717.
  constexpr std::string_view kOwnProperties =
      R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">)"
      R"(<Company>Alice Wong</Company><Pages>4242</Pages></Properties>)";
  // Takes the place of the package's own `_rels/.rels`. The leading slash of the second target has
  // to be dropped before it matches the entry `docProps/app0.xml`, and the first relationship
  // still points to the main document.
  const std::string own_relationships =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)"
      R"(officeDocument" Target="word/document.xml"/><Relationship Id="rId2" )"
      R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" )"
      R"(Target="/docProps/app0.xml"/></Relationships>)";

  Docx styled;
  styled.body = w_paragraph("Alice Wong wrote 4242 words.");
  styled.extra.push_back({"word/styles.xml", std::string(kStyles)});
  Docx own;
  own.body = w_paragraph("Alice Wong wrote 4242 words.");
  own.extra.push_back({"docProps/app0.xml", std::string(kOwnProperties)});
  struct Case {
    const char* what;
    DocumentFormat format;
    std::string bytes;
    std::string part;    // where the value also stands, or a size equal to the number
    std::string before;  // what the check says of the original
    std::string after;   // that part in the copy
  };
  // The messages count values of the map, not places. In the first case the slide holds both the
  // name and the number, and the theme holds the name again: still 2 values, in two parts. In the
  // size case the 4242 of `ppt/viewProps.xml` is not counted as a leftover, so that part is
  // missing from the list.
  const Case cases[] = {
      {"a presentation's theme name", DocumentFormat::Pptx,
       with_parts(pptx(a_paragraph({"Alice Wong wrote 4242 words."})), {{"ppt/theme/theme1.xml", std::string(kTheme)}}),
       "ppt/theme/theme1.xml", "2 values remain in ppt/slides/slide1.xml, ppt/theme/theme1.xml",
       R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Nora Park">)"
       R"(<a:themeElements><a:fontScheme name="Nora Park Fonts"><a:majorFont><a:latin typeface="Calibri"/>)"
       R"(</a:majorFont></a:fontScheme></a:themeElements></a:theme>)"},
      {"a workbook's theme name, which the spreadsheet reader does not read", DocumentFormat::Xlsx,
       with_parts(xlsx(x_row(1, {x_inline("A1", "Alice Wong"), x_number("B1", "4242")})),
                  {{"xl/theme/theme1.xml", std::string(kTheme)}}),
       "xl/theme/theme1.xml", "2 values remain in xl/worksheets/sheet1.xml, xl/theme/theme1.xml",
       R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Nora Park">)"
       R"(<a:themeElements><a:fontScheme name="Nora Park Fonts"><a:majorFont><a:latin typeface="Calibri"/>)"
       R"(</a:majorFont></a:fontScheme></a:themeElements></a:theme>)"},
      {"a style's name", DocumentFormat::Docx, docx(styled), "word/styles.xml",
       "2 values remain in word/document.xml, word/styles.xml",
       R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:style w:type="paragraph")"
       R"( w:styleId="Custom"><w:name w:val="Nora Park"/></w:style></w:styles>)"},
      {"a size equal to a proposed number is markup, and stays", DocumentFormat::Pptx,
       with_parts(pptx(a_paragraph({"Alice Wong wrote 4242 words."})),
                  {{"ppt/viewProps.xml", std::string(kViewProps)}}),
       "ppt/viewProps.xml", "2 values remain in ppt/slides/slide1.xml", std::string(kViewProps)},
      {"properties under a name of the producer's", DocumentFormat::Docx,
       with_part_replaced(docx(own), "_rels/.rels", own_relationships), "docProps/app0.xml",
       "2 values remain in word/document.xml, docProps/app0.xml",
       R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">)"
       R"(<Company>Nora Park</Company><Pages>1717</Pages></Properties>)"},
  };
  const ReplacementMap map{{"Alice Wong", "Nora Park"}, {"4242", "1717"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The original has to fail first, with the expected parts named. Without this step a check
    // that overlooked a part would also pass the copy, and the result further down would prove
    // nothing.
    const auto left = verify_redacted(c.bytes, c.format, map);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().display(), "redaction incomplete: " + c.before);
    const auto rebuilt = rebuild_file(c.bytes, c.format, map);
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    const auto checked = verify_redacted(*rebuilt, c.format, map);
    EXPECT_TRUE(checked) << checked.error().display();
    // An exact comparison of the whole part shows that the rebuild changed the values and left the
    // markup around them as it was.
    EXPECT_EQ(read_entry(*rebuilt, c.part), c.after);
  }
  // What a producer's own properties part holds is shown to the model as well.
  const auto text = extract_text(cases[4].bytes, DocumentFormat::Docx);
  // The index 4 used above picks the case with the producer's own properties by its position, so a
  // case inserted before it in the table means changing the index too.
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_NE(std::ranges::find(text->units, TextUnit{"docProps/app0.xml#0", "Alice Wong"}), text->units.end())
      << text->full_text();
}

// Markup that does not read, outside the parts that must hold text, is copied as it is
// and left to the check, which searches it byte for byte.
TEST(PackageRebuild, MarkupThatDoesNotReadIsCopiedAndSearched) {
  // The `<br>` is never closed, so `</v:shape>` does not match the open element and the part is
  // not well-formed XML. The name stands both in the slide, which can be rewritten, and in this
  // part, which cannot.
  const std::string package = with_parts(pptx(a_paragraph({"Alice Wong"})),
                                         {{"ppt/drawings/vmlDrawing1.vml", "<v:shape>Alice Wong<br></v:shape>"}});
  const ReplacementMap map{{"Alice Wong", "Nora Park"}};
  const auto rebuilt = rebuild_file(package, DocumentFormat::Pptx, map);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_EQ(read_entry(*rebuilt, "ppt/drawings/vmlDrawing1.vml"), "<v:shape>Alice Wong<br></v:shape>");
  const auto checked = verify_redacted(*rebuilt, DocumentFormat::Pptx, map);
  // The rebuild succeeds and still leaves the value behind, so its success alone does not mean the
  // copy is free of it; only the check tells. The slide is no longer named in the message, which
  // shows that it was rewritten.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), "redaction incomplete: 1 value remains in ppt/drawings/vmlDrawing1.vml");
}

TEST(PackageRebuild, AnEmptyMapGivesTheSameBytes) {
  for (const auto& route : leak_routes()) {
    const auto rebuilt = rebuild_file(route.bytes, route.format, {});
    ASSERT_TRUE(rebuilt) << route.name << ": " << rebuilt.error().display();
    // This compares the packages as bytes, which is stricter than equal contents: compressing an
    // entry again could already make them differ.
    EXPECT_EQ(*rebuilt, route.bytes) << route.name;
  }
}

// The check is made to find a leftover: each original document still holds its value,
// and the message names the part it sits in.
TEST(PackageVerify, FindsTheValueLeftInEachRouteAndPassesItsRebuild) {
  for (const auto& route : leak_routes()) {
    SCOPED_TRACE(route.name);
    const ReplacementMap map{{route.original, route.replacement}};
    // The route's own original is checked before its rebuild, so that the later pass is known to
    // come from the rewrite and not from a part the check does not look at.
    const auto left = verify_redacted(route.bytes, route.format, map);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().display(), "redaction incomplete: 1 value remains in " + route.part);

    const auto rebuilt = rebuild_file(route.bytes, route.format, map);
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    const auto checked = verify_redacted(*rebuilt, route.format, map);
    EXPECT_TRUE(checked) << checked.error().display();
    const auto text = extract_text(*rebuilt, route.format);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(text->full_text().find(route.original), std::string::npos) << text->full_text();
    // A rebuild that simply deleted the value would satisfy the check and the line above;
    // requiring the replacement in the extracted text rules that out.
    EXPECT_NE(text->full_text().find(route.replacement), std::string::npos) << text->full_text();
  }
}

// A binary part is copied as it is: the value the body loses stays there, as UTF-16LE.
TEST(PackageVerify, AValueLeftInABinaryPartIsFoundAfterTheRebuild) {
  const LeakRoute route = embedded_binary_route();
  const ReplacementMap map{{route.original, route.replacement}};
  const auto before = verify_redacted(route.bytes, route.format, map);
  // One value in two parts is reported as 1 value with both parts named. After the rebuild the
  // same count remains, but only the binary part is left in the list.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(),
            "redaction incomplete: 1 value remains in word/document.xml, word/embeddings/oleObject1.bin");
  const auto rebuilt = rebuild_file(route.bytes, route.format, map);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  const auto after = verify_redacted(*rebuilt, route.format, map);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "redaction incomplete: 1 value remains in word/embeddings/oleObject1.bin");
}

// A PDF compresses its text, and an embedded object scatters its streams over sectors:
// the check opens both, and refuses what it cannot open.
TEST(PackageVerify, EmbeddedPdfsAndObjectsAreSearchedInside) {
  using testing::compressed_text_pdf;
  // The 253 filler characters take 506 bytes in UTF-16, so the 16 bytes of the name run from 506
  // to 522 and the 512-byte boundary falls after `Jan`. Growing the text to 5000 bytes puts it
  // above the 4096-byte cutoff, in ordinary sectors instead of the mini stream.
  std::string legacy = utf16_bytes(std::string(253, 'x'), false) + utf16_bytes("Jane Doe", false);
  legacy.resize(5000, '\0');  // the name crosses from the first sector into the second
  const std::string object = "word/embeddings/oleObject1.bin", report = "word/embeddings/report.pdf";
  const std::string left = "redaction incomplete: 1 value remains in ";
  const std::string unsearched = "redaction incomplete: an embedded file cannot be read to be searched: ";
  struct Case {
    const char* name;
    std::string part;
    std::string content;
    std::string error;  // none: the document passes
  };
  const std::string named = compressed_text_pdf("Invoice for Jane Doe");
  // The object numbers are written out by hand: `6 0 R` has to be the first extra object, the file
  // specification, and `7 0 R` the second, the attached file's stream. If compressed_text_pdf came
  // to write more or fewer objects ahead of them, both references would point elsewhere.
  const auto attaching = [](std::string_view file) {
    return compressed_text_pdf("Invoice", "/Names << /EmbeddedFiles << /Names [(n.txt) 6 0 R] >> >>",
                               {"<< /Type /Filespec /F (n.txt) /EF << /F 7 0 R >> >>",
                                testing::stream(testing::deflate(file), "/Type /EmbeddedFile /Filter /FlateDecode")});
  };
  // A hit inside a compound object is reported as the part's name, a slash and the stream's name
  // without its control character, while a hit in a PDF, even in a file attached to it, carries
  // the name of the part alone. The last two cases hold content that cannot be opened: they must
  // be refused, since passing them would present an unsearched part as searched.
  const Case cases[] = {
      {"a PDF part whose page shows the name, compressed", report, named, left + report},
      {"a PDF part without it", report, compressed_text_pdf("Invoice for someone else"), ""},
      {"a PDF part whose attached file holds the name, compressed", report, attaching("Jane Doe"), left + report},
      {"a PDF part whose attached file does not", report, attaching("someone else"), ""},
      {"an object whose CONTENTS stream is that PDF", object, compound_file({{"CONTENTS", named}}),
       left + object + "/CONTENTS"},
      {"a packaged PDF", object, compound_file({{"\1Ole10Native", ole_native("report.pdf", named)}}),
       left + object + "/Ole10Native"},
      {"a legacy document's text across two sectors", object, compound_file({{"WordDocument", legacy}}),
       left + object + "/WordDocument"},
      {"an object without the name", object, compound_file({{"WordDocument", std::string(5000, 'x')}}), ""},
      {"an object cut short", object, compound_file({{"WordDocument", legacy}}).substr(0, 1024), unsearched + object},
      {"a PDF part that does not read", report, "%PDF-1.7\nnothing more", unsearched + report},
  };
  const ReplacementMap map{{"Jane Doe", "Nora Park"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Docx doc;
    doc.body = w_paragraph("See the attachment.");
    // Stored, so that the part's bytes stand in the package as they are, and the compression the
    // search has to undo is the PDF's own.
    doc.extra.push_back({c.part, c.content, zip::kStored});
    const auto checked = verify_redacted(docx(doc), DocumentFormat::Docx, map);
    // An empty string stands for a document that passes, which lets one comparison cover both
    // outcomes.
    EXPECT_EQ(checked ? "" : checked.error().display(), c.error);
  }
}

// An original with irregular white space is found in a PDF's text by its collapsed form:
// still one value, wherever it is found.
TEST(PackageVerify, AValueFoundInTwoSpellingsCountsOnce) {
  Docx doc;
  doc.body = w_paragraph("Signed by Jane  Doe.");
  doc.extra.push_back({"word/embeddings/report.pdf", testing::compressed_text_pdf("Invoice for Jane  Doe"), zip::kStored});
  // The map's key has two spaces, as the body does. The PDF's text matches only the form with one
  // space, and a count by spelling would report 2 values here.
  const auto checked = verify_redacted(docx(doc), DocumentFormat::Docx, {{"Jane  Doe", "Nora Park"}});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(),
            "redaction incomplete: 1 value remains in word/document.xml, word/embeddings/report.pdf");
}

// Documents inside each other (a PDF in a document, attached to a PDF in a document ...)
// are searched to a bounded depth, whatever their bytes say: deeper ones cannot be.
TEST(PackageVerify, DocumentsInsideEachOtherAreSearchedToABoundedDepth) {
  // Level 0 is a document with the name in its body; each further level is a document with a PDF
  // that has the level below attached. So nested(1) is a document, a PDF and a document, and
  // nested(2) adds another PDF and document around that. The lambda calls itself, which is why it
  // is held in a std::function and captured by reference.
  const std::function<std::string(int)> nested = [&](int levels) {
    Docx doc;
    doc.body = w_paragraph(levels == 0 ? "Signed by Jane Doe." : "See the attachment.");
    if (levels > 0) {
      doc.extra.push_back(
          {"word/embeddings/report.pdf",
           testing::compressed_text_pdf(
               "Invoice", "/Names << /EmbeddedFiles << /Names [(d.docx) 6 0 R] >> >>",
               {"<< /Type /Filespec /F (d.docx) /EF << /F 7 0 R >> >>",
                testing::stream(testing::deflate(nested(levels - 1)), "/Type /EmbeddedFile /Filter /FlateDecode")}),
           zip::kStored});
    }
    return docx(doc);
  };
  const ReplacementMap map{{"Jane Doe", "Nora Park"}};
  // The name lies two containers down but is reported under the outermost part. One level more and
  // the same part is named as unsearchable, so the two calls mark both sides of the bound.
  EXPECT_EQ(verify_redacted(nested(1), DocumentFormat::Docx, map).error().display(),
            "redaction incomplete: 1 value remains in word/embeddings/report.pdf");
  EXPECT_EQ(verify_redacted(nested(2), DocumentFormat::Docx, map).error().display(),
            "redaction incomplete: an embedded file cannot be read to be searched: word/embeddings/report.pdf");
}

// Each embedded PDF is opened to be searched, up to a bound: past it the document is not
// sent, even where every PDF opened was clean.
TEST(PackageVerify, ManyEmbeddedPdfsCannotAllBeSearched) {
  const auto with_pdfs = [](int count) {
    Docx doc;
    doc.body = w_paragraph("See the attachments.");
    for (int i = 0; i < count; ++i) {
      // The number is padded to three digits and counts from 0, so the 65th PDF is `r064.pdf`.
      doc.extra.push_back({fmt::format("word/embeddings/r{:03}.pdf", i), testing::compressed_text_pdf("Invoice"),
                           zip::kStored});
    }
    return docx(doc);
  };
  const ReplacementMap map{{"Jane Doe", "Nora Park"}};
  // None of these PDFs holds the name, so only their number can cause the refusal: 64 are searched
  // and pass, and with 65 the message names the first one past the bound.
  EXPECT_TRUE(verify_redacted(with_pdfs(64), DocumentFormat::Docx, map));
  EXPECT_EQ(verify_redacted(with_pdfs(65), DocumentFormat::Docx, map).error().display(),
            "redaction incomplete: an embedded file cannot be read to be searched: word/embeddings/r064.pdf");
}

// A workbook embedded in a document is read, rewritten and checked like the document.
TEST(PackageRebuild, AnEmbeddedWorkbookIsRedactedToo) {
  Docx doc;
  doc.body = w_paragraph("See the table.");
  // The cell refers to a shared string made of two runs, `Alice ` and `Wong`, so the name is in no
  // single run and has to be matched across both.
  doc.extra.push_back({"word/embeddings/Microsoft_Excel_Worksheet.xlsx",
                       xlsx(x_row(1, {x_shared("A1", 0)}), {si_runs({"Alice ", "Wong"})}), zip::kStored});
  const std::string package = docx(doc);
  const ReplacementMap map{{"Alice Wong", "Nora Park"}};

  const auto text = extract_text(package, DocumentFormat::Docx);
  ASSERT_TRUE(text) << text.error().display();
  // The unit's id is the entry's name, a slash and the id the cell would have in the workbook on
  // its own.
  EXPECT_NE(std::find(text->units.begin(), text->units.end(),
                      TextUnit{"word/embeddings/Microsoft_Excel_Worksheet.xlsx/Sheet1_R0_C0", "Alice Wong"}),
            text->units.end());
  // The check names the place by part and not by cell: the text lies in the workbook's shared
  // strings, so the path ends there and not at the sheet.
  EXPECT_EQ(verify_redacted(package, DocumentFormat::Docx, map).error().display(),
            "redaction incomplete: 1 value remains in word/embeddings/Microsoft_Excel_Worksheet.xlsx/xl/sharedStrings.xml");

  const auto rebuilt = rebuild_file(package, DocumentFormat::Docx, map);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_TRUE(verify_redacted(*rebuilt, DocumentFormat::Docx, map));
  auto archive = ZipArchive::open(*rebuilt);
  ASSERT_TRUE(archive);
  // The workbook is taken out of the rebuilt document and extracted on its own, which shows that
  // it is still a valid package and that the cell kept its id along with its new text.
  const auto inner = archive->read(*archive->find("word/embeddings/Microsoft_Excel_Worksheet.xlsx"));
  ASSERT_TRUE(inner);
  const auto inner_text = extract_text(*inner, DocumentFormat::Xlsx);
  ASSERT_TRUE(inner_text) << inner_text.error().display();
  EXPECT_EQ(inner_text->units.front(), (TextUnit{"Sheet1_R0_C0", "Nora Park"}));
}

TEST(PackageRebuild, EntriesKeepTheirOrderNamesAndMethods) {
  Docx doc;
  doc.body = w_paragraph("Alice Wong signed.");
  // The document's parts are stored and the image is deflated, so both methods occur, and a
  // rebuild that used a single method for all entries would fail the comparison below.
  doc.method = zip::kStored;
  doc.extra.push_back({"word/media/image1.png", std::string(300, 'x'), zip::kDeflate});
  const std::string original = docx(doc);
  const auto rebuilt = rebuild_file(original, DocumentFormat::Docx, {{"Alice Wong", "Nora Park"}});
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  // Without this, a rebuild that returned its input untouched would pass the comparisons that
  // follow.
  EXPECT_NE(*rebuilt, original);
  EXPECT_EQ(methods_of(*rebuilt), methods_of(original));
  // What is not rewritten keeps its compressed bytes.
  auto before = ZipArchive::open(original);
  auto after = ZipArchive::open(*rebuilt);
  ASSERT_TRUE(before && after);
  const std::string_view image = "word/media/image1.png";
  // Equal compressed bytes show that the entry was copied as it was; compressing it again could
  // give the same content in other bytes.
  EXPECT_EQ(after->compressed_data(*after->find(image)), before->compressed_data(*before->find(image)));
  EXPECT_EQ(after->read(*after->find(image)), std::string(300, 'x'));
}

// Read with LZMA (method 14) by a ZIP tool: version 9.4, 5 bytes of properties, LZMA
// data ending with an end marker; it holds kLzmaText four times, then "end".
constexpr std::string_view kLzmaText = "lorem ipsum dolor sit amet, lorem ipsum dolor sit amet, ";
// The `sv` suffix is needed because the data contains zero bytes: converted from a plain literal,
// the view would end before the first of them, after 3 bytes.
constexpr std::string_view kLzmaData =
    "\x09\x04\x05\x00\x5d\x00\x00\x80\x00\x00\x36\x1b\xca\xaa\xe8\x0a\x36\x37\x7a\xd6\x07\xef\x5c\xca\x6a\xc3"
    "\x4d\x09\x0d\x5e\x73\x84\xa1\x3d\x8e\xaf\xe7\xf5\x9c\x4a\x2b\x60\x73\x66\x30\xee\x52\xff\xfc\xe8\xc0\x00"sv;

TEST(PackageRebuild, AnEntryThatCannotBeWrittenAgainFailsTheRebuild) {
  std::string note;
  for (int i = 0; i < 4; ++i) note += kLzmaText;
  note += "end";
  Docx doc;
  doc.body = w_paragraph("Alice Wong signed.");
  auto parts = stored_parts(docx(doc));
  // The checksum and the size given here are those of the uncompressed text, which is why `note`
  // is put together above although only the compressed data goes into the package.
  parts.push_back({"word/media/note.txt", std::string(kLzmaData), zip::kLzma, zip::kFlagLzmaEndMarker,
                   zip_crc32(note), static_cast<std::uint32_t>(note.size())});
  const std::string package = raw_zip(parts);
  // The package reads without trouble, so the failure below comes from writing the entry and not
  // from opening the file.
  ASSERT_TRUE(extract_text(package, DocumentFormat::Docx));

  const auto rebuilt = rebuild_file(package, DocumentFormat::Docx, {{"Alice Wong", "Nora Park"}});
  ASSERT_FALSE(rebuilt);
  // The entry is no markup and does not hold the value, yet the rebuild fails as a whole and names
  // it, instead of returning a package that lacks it.
  EXPECT_EQ(rebuilt.error().display(),
            "failed to parse file: failed to write ZIP entry 'word/media/note.txt': "
            "compression method 14 cannot be written");
}

}  // namespace
}  // namespace zerav
