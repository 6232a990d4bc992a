/*
 * Pins down what rewrite_xml_part changes in a part and what it must copy, mainly through a table
 * of input, map, expected output and match count. Each table case goes through check, which
 * compares the rewritten part and then reads it back with visible_strings. The later tests cover
 * parts without a match, input that cannot be read, the strings the read-back returns, and a
 * zipped package checked with verify_redacted before and after the rewrite.
 */
#include <gtest/gtest.h>

#include "doc/office_parts.h"
#include "doc/verify.h"
#include "doc/xml_events.h"
#include "doc/zip_writer.h"

namespace zerav {
namespace {

constexpr std::string_view kW = R"(xmlns:w="urn:w" xmlns:r="urn:r" xmlns:wp="urn:wp" xmlns:a="urn:a")";

// Wraps input and expectation alike, so a case spells out just its own fragment, while a change to
// the declaration, the line break after it or the root would still fail the comparison.
std::string doc(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\r\n<w:document " +
         std::string(kW) + "><w:body>" + std::string(body) + "</w:body></w:document>";
}

struct Case {
  const char* what;
  std::string xml;
  ReplacementMap map;
  std::string expected;
  // Counts matches, not edited texts: the multi-byte name cut over three runs is 1, though three
  // w:t elements change.
  std::size_t replaced;
};

// Every case is also read back: still well formed, and no original left anywhere a
// reader looks.
void check(const Case& c) {
  const TextReplacer replacer(c.map);
  // A value no case expects, so a count that is never written shows up even where 0 is expected.
  std::size_t replaced = 99;
  const auto out = rewrite_xml_part(c.xml, replacer, replaced);
  ASSERT_TRUE(out) << c.what << ": " << out.error();
  EXPECT_EQ(*out, c.expected) << c.what;
  EXPECT_EQ(replaced, c.replaced) << c.what;
  // For this to pass, a case's replacement may not contain an original or form one with its
  // neighbours. Originals left in markup attributes, such as "jane" in the content types case, are
  // not returned here and do not count.
  const auto seen = visible_strings(*out);
  ASSERT_TRUE(seen) << c.what << ": " << seen.error();
  for (const auto& s : *seen) EXPECT_TRUE(replacer.find_all_spaced(s).empty()) << c.what << ": " << s;
}

// In "Call Ja" and "ne now" the match covers offsets 5 to 9 of the joined text, and the first run
// ends at 7. The first run becomes "Call X"; the second keeps what follows offset 9, " now". That
// edge space is new, so the w:t gains xml:space, without which Word would drop it; an a:t gets no
// such attribute. In the longest-first case "Jane Doe" takes offsets 0 to 8, which rules out the
// overlapping "Doe Jr", and the later lone "Jane" is the second match.
TEST(OfficeRewrite, ReplacesTheTextAReaderSees) {
  // Breaks and tabs are white space in the joined text but have no text to write. "Settings
  // Browse" matches across the line feed at offset 19: the replacement goes before the break, the
  // break stays and "Browse" is cut after it. The original " Doe" matches from the break itself,
  // so its X lands at the end of "Jane". An original without white space does not bridge a break,
  // so "JaneDoe" finds nothing. In an attribute a replacement's tab is written as a character
  // reference, because XML readers turn a literal one into a space.
  const Case cases[] = {
      {"a name split over runs with different formatting: first run takes it, the next is emptied",
       doc("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Ja</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>ne Doe</w:t></w:r>"
           "<w:r><w:t xml:space=\"preserve\"> wrote</w:t></w:r></w:p>"),
       {{"Jane Doe", "Person A"}},
       doc("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Person A</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t></w:t></w:r>"
           "<w:r><w:t xml:space=\"preserve\"> wrote</w:t></w:r></w:p>"),
       1},
      {"a run left starting with a space keeps it",
       doc("<w:p><w:r><w:t>Call Ja</w:t></w:r><w:r><w:t>ne now</w:t></w:r></w:p>"),
       {{"Jane", "X"}},
       doc("<w:p><w:r><w:t>Call X</w:t></w:r><w:r><w:t xml:space=\"preserve\"> now</w:t></w:r></w:p>"),
       1},
      {"a multi-byte name split over runs",
       doc("<w:p><w:r><w:t>J\xC3\xB6</w:t></w:r><w:r><w:t>rg M\xC3\xBC</w:t></w:r><w:r><w:t>ller!</w:t></w:r></w:p>"),
       {{"J\xC3\xB6rg M\xC3\xBCller", "P\xC3\xA9"}},
       doc("<w:p><w:r><w:t>P\xC3\xA9</w:t></w:r><w:r><w:t></w:t></w:r><w:r><w:t>!</w:t></w:r></w:p>"),
       1},
      {"text is unescaped before matching, and replacements are escaped",
       doc("<w:p><w:r><w:t>Smith &amp; Co, <![CDATA[Smith & Co]]></w:t></w:r></w:p>"),
       {{"Smith & Co", "<Firm & \"1\">"}},
       doc("<w:p><w:r><w:t>&lt;Firm &amp; \"1\"&gt;, &lt;Firm &amp; \"1\"&gt;</w:t></w:r></w:p>"),
       2},
      {"longest original first, whatever the pairs",
       doc("<w:p><w:r><w:t>Jane Doe Jr and Jane</w:t></w:r></w:p>"),
       {{"Jane", "A"}, {"Doe Jr", "C"}, {"Jane Doe", "B"}},
       doc("<w:p><w:r><w:t>B Jr and A</w:t></w:r></w:p>"),
       2},
      {"tracked deletions and field instructions are streams of their own",
       doc("<w:p><w:del w:author=\"Jane Doe\"><w:r><w:delText>Jane </w:delText></w:r><w:r><w:delText>Doe</w:delText>"
           "</w:r></w:del><w:r><w:instrText> HYPERLINK \"mailto:ann@</w:instrText></w:r><w:r><w:instrText>x.com\" "
           "</w:instrText></w:r><w:r><w:t>Jane</w:t></w:r></w:p>"),
       {{"Jane Doe", "P1"}, {"ann@x.com", "E1"}},
       doc("<w:p><w:del w:author=\"P1\"><w:r><w:delText>P1</w:delText></w:r><w:r><w:delText></w:delText>"
           "</w:r></w:del><w:r><w:instrText> HYPERLINK \"mailto:E1</w:instrText></w:r><w:r><w:instrText>\" "
           "</w:instrText></w:r><w:r><w:t>Jane</w:t></w:r></w:p>"),
       3},
      {"a text box inside a paragraph is a paragraph of its own",
       doc("<w:p><w:r><w:t>Ja</w:t></w:r><w:r><w:drawing><wp:docPr id=\"1\" descr=\"photo of Jane Doe\"/>"
           "<w:txbxContent><w:p><w:r><w:t>ne Doe</w:t></w:r></w:p><w:p><w:r><w:t>Jane Doe</w:t></w:r></w:p>"
           "</w:txbxContent></w:drawing></w:r></w:p>"),
       {{"Jane Doe", "P1"}},
       doc("<w:p><w:r><w:t>Ja</w:t></w:r><w:r><w:drawing><wp:docPr id=\"1\" descr=\"photo of P1\"/>"
           "<w:txbxContent><w:p><w:r><w:t>ne Doe</w:t></w:r></w:p><w:p><w:r><w:t>P1</w:t></w:r></w:p>"
           "</w:txbxContent></w:drawing></w:r></w:p>"),
       2},
      {"identifiers are left alone, text and text-bearing values are not",
       doc("<w:p w:rsidR=\"00AB4212\" w:rsidRDefault=\"00424242\"><w:r><w:t>Room 42</w:t></w:r>"
           "<w:hyperlink r:id=\"rId42\" w:tooltip=\"ask 42\"/></w:p>"),
       {{"42", "N"}},
       doc("<w:p w:rsidR=\"00AB4212\" w:rsidRDefault=\"00424242\"><w:r><w:t>Room N</w:t></w:r>"
           "<w:hyperlink r:id=\"rId42\" w:tooltip=\"ask N\"/></w:p>"),
       2},
      {"a number alone in an attribute is markup unless the attribute holds text",
       doc("<w:p><w:r><w:t>Room 1234</w:t></w:r><w:r><w:drawing><wp:extent cx=\"1234\" cy=\"-1,234.5%\"/>"
           "<wp:docPr id=\"1234\" name=\"Picture 1234\" descr=\"1234\"/></w:drawing></w:r></w:p>"),
       {{"1234", "N"}},
       doc("<w:p><w:r><w:t>Room N</w:t></w:r><w:r><w:drawing><wp:extent cx=\"1234\" cy=\"-1,234.5%\"/>"
           "<wp:docPr id=\"1234\" name=\"Picture N\" descr=\"N\"/></w:drawing></w:r></w:p>"),
       3},
      {"content types name parts and kinds, not text",
       "<Types xmlns=\"urn:ct\"><Default Extension=\"jane\" ContentType=\"image/jane\"/>"
       "<Override PartName=\"/word/jane.xml\" ContentType=\"application/jane+xml\"/></Types>",
       {{"jane", "X"}},
       "<Types xmlns=\"urn:ct\"><Default Extension=\"jane\" ContentType=\"image/jane\"/>"
       "<Override PartName=\"/word/jane.xml\" ContentType=\"application/jane+xml\"/></Types>",
       0},
      {"escaping in attributes, either quote",
       doc("<w:p><w:sdt><w:alias w:val='Ann &amp; Bo'/></w:sdt></w:p>"),
       {{"Ann & Bo", "'A\" & <B>\t"}},
       doc("<w:p><w:sdt><w:alias w:val='&apos;A&quot; &amp; &lt;B&gt;&#9;'/></w:sdt></w:p>"),
       1},
      {"a header part",
       "<w:hdr xmlns:w=\"urn:w\"><w:p><w:r><w:t>Jane Doe, ACME</w:t></w:r></w:p></w:hdr>",
       {{"Jane Doe", "P1"}},
       "<w:hdr xmlns:w=\"urn:w\"><w:p><w:r><w:t>P1, ACME</w:t></w:r></w:p></w:hdr>",
       1},
      {"document properties",
       "<cp:coreProperties xmlns:cp=\"urn:cp\" xmlns:dc=\"urn:dc\">\n  <dc:creator>Jane Doe</dc:creator>\n"
       "  <cp:lastModifiedBy>Jane  Doe</cp:lastModifiedBy>\n  <dc:title>Notes on Jane Doe</dc:title>\n"
       "</cp:coreProperties>",
       {{"Jane Doe", "P1"}, {"Jane  Doe", "P1"}},
       "<cp:coreProperties xmlns:cp=\"urn:cp\" xmlns:dc=\"urn:dc\">\n  <dc:creator>P1</dc:creator>\n"
       "  <cp:lastModifiedBy>P1</cp:lastModifiedBy>\n  <dc:title>Notes on P1</dc:title>\n"
       "</cp:coreProperties>",
       3},
      {"relationships: an external target changes, an internal one and the ids do not",
       "<Relationships xmlns=\"urn:rel\"><Relationship Id=\"rId1\" Type=\"urn:hyperlink\" "
       "Target=\"mailto:ann@x.com?subject=ann@x.com\" TargetMode=\"External\"/><Relationship Id=\"rId2\" "
       "Type=\"urn:image\" Target=\"media/ann@x.com.png\"/></Relationships>",
       {{"ann@x.com", "E1"}},
       "<Relationships xmlns=\"urn:rel\"><Relationship Id=\"rId1\" Type=\"urn:hyperlink\" "
       "Target=\"mailto:E1?subject=E1\" TargetMode=\"External\"/><Relationship Id=\"rId2\" "
       "Type=\"urn:image\" Target=\"media/ann@x.com.png\"/></Relationships>",
       2},
      {"DrawingML: joined per a:p, no xml:space on a:t",
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>Ja</a:t></a:r><a:r><a:t>ne Doe</a:t></a:r>"
       "<a:br/><a:fld><a:t> ok</a:t></a:fld></a:p></p:sld>",
       {{"Jane", "X"}},
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>X</a:t></a:r><a:r><a:t> Doe</a:t></a:r>"
       "<a:br/><a:fld><a:t> ok</a:t></a:fld></a:p></p:sld>",
       1},
      {"a slide line break inside a value: the replacement goes before it, the rest after it is cut",
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>Slide Show Settings</a:t></a:r><a:br/>"
       "<a:r><a:t>Browse By Individual</a:t></a:r></a:p></p:sld>",
       {{"Settings Browse", "X"}},
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>Slide Show X</a:t></a:r><a:br/>"
       "<a:r><a:t> By Individual</a:t></a:r></a:p></p:sld>",
       1},
      {"a Word break inside a value, with spaces around it",
       doc("<w:p><w:r><w:t xml:space=\"preserve\">Call Jane </w:t><w:br/><w:t>Doe now</w:t></w:r></w:p>"),
       {{"Jane Doe", "P1"}},
       doc("<w:p><w:r><w:t xml:space=\"preserve\">Call P1</w:t><w:br/><w:t xml:space=\"preserve\"> now</w:t></w:r>"
           "</w:p>"),
       1},
      {"a tab inside a value; an original's own white space matches any run",
       doc("<w:p><w:r><w:t>Jane</w:t><w:tab/><w:t>Doe, Ann  Lee</w:t></w:r></w:p>"),
       {{"Jane Doe", "P1"}, {"Ann\tLee", "P2"}},
       doc("<w:p><w:r><w:t>P1</w:t><w:tab/><w:t>, P2</w:t></w:r></w:p>"),
       2},
      {"a break next to a value stays where it is",
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>Jane</a:t></a:r><a:br/><a:r><a:t>Doe</a:t></a:r>"
       "</a:p></p:sld>",
       {{"Jane", "X"}, {"JaneDoe", "Y"}},
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>X</a:t></a:r><a:br/><a:r><a:t>Doe</a:t></a:r>"
       "</a:p></p:sld>",
       1},
      {"a match that begins on a break writes its replacement before it",
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>Jane</a:t></a:r><a:br/><a:r><a:t>Doe</a:t></a:r>"
       "</a:p></p:sld>",
       {{" Doe", "X"}},
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>JaneX</a:t></a:r><a:br/><a:r><a:t></a:t></a:r>"
       "</a:p></p:sld>",
       1},
      {"chart strings outside paragraphs are matched on their own",
       "<c:chartSpace xmlns:c=\"urn:c\"><c:pt><c:v>Ja</c:v></c:pt><c:pt><c:v>Jane</c:v></c:pt></c:chartSpace>",
       {{"Jane", "X"}},
       "<c:chartSpace xmlns:c=\"urn:c\"><c:pt><c:v>Ja</c:v></c:pt><c:pt><c:v>X</c:v></c:pt></c:chartSpace>",
       1},
      {"a comment with a value is rewritten, one a replacement would break is emptied",
       "<a><!-- by Jane --><!--Jane--><b>x</b></a>",
       {{"Jane", "-"}},
       "<a><!-- by - --><!----><b>x</b></a>",
       2},
  };
  // A fatal failure returns from check alone, so the remaining cases still run. In the last case
  // the hyphen is fine inside " by - ", but as the whole comment it would end the text in a
  // hyphen, which XML forbids, so that comment is emptied; both matches still count.
  for (const auto& c : cases) check(c);
}

TEST(OfficeRewrite, APartWithoutAMatchComesBackByteForByte) {
  // The input is full of forms that parsing and writing out again would tend to normalise: doubled
  // spaces in a tag, single quotes, CRLF, a character reference, CDATA, a processing instruction
  // and a self-closed w:t. Equality thus shows that bytes are copied, not rebuilt.
  const std::string xml = doc(
      "<w:p  w:rsidR='001'>\r\n <w:r><w:t xml:space=\"preserve\"> A &amp; B &#x42; <![CDATA[<c>]]> </w:t>"
      "</w:r><!-- note --><?pi x?><w:r><w:t/></w:r></w:p>");
  // Names, identifiers and markup are not text.
  const ReplacementMap maps[] = {{}, {{"Jane", "X"}}, {{"rsidR", "X"}, {"001", "X"}, {"CDATA", "X"}, {"preserve", "X"}}};
  // The maps are an empty one, one whose original does not occur, and one whose originals occur
  // only in an attribute name, a revision id, the CDATA marker and the xml:space value.
  for (const auto& map : maps) {
    std::size_t replaced = 99;
    const auto out = rewrite_xml_part(xml, TextReplacer(map), replaced);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, xml);
    EXPECT_EQ(replaced, 0u);
  }
}

TEST(OfficeRewrite, RefusesWhatItCannotRead) {
  std::size_t replaced = 0;
  // The value stands before the bad end tag, yet the caller gets the error alone and no partly
  // rewritten text.
  const auto out = rewrite_xml_part("<w:p><w:t>Jane</w:p>", TextReplacer(ReplacementMap{{"Jane", "X"}}), replaced);
  ASSERT_FALSE(out);
  // Two start tags and four letters fill columns 1 to 14, so the name in the end tag begins at 17.
  EXPECT_EQ(out.error(), "mismatched tag at line 1 column 17");
  EXPECT_FALSE(visible_strings("<!DOCTYPE a><a/>"));
}

TEST(OfficeRewrite, VisibleStringsAreWhatAReaderSees) {
  const std::string xml = doc(
      "<w:p w:rsidR=\"00AB\"><w:r><w:t>Ja</w:t></w:r><w:r><w:tab/><w:t>ne &amp; Co</w:t></w:r>"
      "<w:r><w:delText>old</w:delText></w:r><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>"
      "<w:p><w:r><w:drawing><wp:docPr descr=\"alt\"/><wp:posOffset>914400</wp:posOffset></w:drawing></w:r></w:p>"
      "<!-- c -->");
  // The first paragraph gives three strings, one for each stream: shown text, deleted text and
  // field instruction. The bare offset 914400 is listed because it is character data, although
  // part_units leaves such an offset out, and the comment keeps its edge spaces.
  const auto seen = visible_strings(xml);
  ASSERT_TRUE(seen) << seen.error();
  // Namespace declarations and revision ids are identifiers; a tab reads as one.
  EXPECT_EQ(*seen, (std::vector<std::string>{"Ja\tne & Co", "old", "PAGE", "alt", "914400", " c "}));
}

// The check after a rebuild reads a break as the rewrite does: the value is found before
// the part is rewritten and not after.
TEST(OfficeRewrite, TheCheckSeesAValueAcrossABreak) {
  struct VerifyCase {
    DocumentFormat format;
    std::string part;
    std::string xml;
  };
  // One slide with a:br and one body with w:cr: both elements read as a line feed between the
  // words, so "Jane Doe" matches though no single text element holds it.
  const VerifyCase cases[] = {
      {DocumentFormat::Pptx, "ppt/slides/slide1.xml",
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>Jane</a:t></a:r><a:br/><a:r><a:t>Doe</a:t></a:r>"
       "</a:p></p:sld>"},
      {DocumentFormat::Docx, "word/document.xml",
       doc("<w:p><w:r><w:t>Jane</w:t><w:cr/><w:t>Doe</w:t></w:r></w:p>")},
  };
  const ReplacementMap map{{"Jane Doe", "P1"}};
  // Builds an archive that holds the part alone. The add is checked with EXPECT because ASSERT
  // returns without a value and cannot be used where the archive is returned.
  auto package = [](const std::string& part, const std::string& xml) {
    ZipWriter zip;
    EXPECT_TRUE(zip.add(part, xml, 8));
    return zip.finish();
  };
  for (const auto& c : cases) {
    // The check has to fail on the untouched part first; without that, its success after the
    // rewrite would prove nothing about breaks.
    const auto before = verify_redacted(package(c.part, c.xml), c.format, map);
    ASSERT_FALSE(before) << c.part;
    EXPECT_EQ(before.error().display(), "redaction incomplete: 1 value remains in " + c.part);
    std::size_t replaced = 0;
    const auto out = rewrite_xml_part(c.xml, TextReplacer(map), replaced);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(replaced, 1u);
    // Rewritten, the paragraph reads "P1" and a line feed: the second text element stays but is
    // empty, so the original has nothing left to match.
    const auto after = verify_redacted(package(c.part, *out), c.format, map);
    EXPECT_TRUE(after) << after.error().display();
  }
}

}  // namespace
}  // namespace zerav
