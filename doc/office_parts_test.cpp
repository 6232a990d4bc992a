/*
 * Checks which entry names count as text parts and what the unit readers return for small
 * hand-written XML parts. The body and slide rules are tried first, then part_units with its
 * general rule, and then extra_units, which is fed the output of the first two and must return
 * just the remainder. Most tests walk a table whose first field is printed on failure, so a broken
 * case names itself.
 */
#include "doc/office_parts.h"

#include <gtest/gtest.h>

namespace zerav {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextUnit and outside the unnamed one; without it a failed comparison would print raw bytes.
void PrintTo(const TextUnit& unit, std::ostream* os) { *os << unit.id << ": " << unit.text; }

namespace {

// Declares the prefixes and gives the fragment one root, so a case can hold several sibling
// paragraphs and still be well formed.
std::string body(std::string_view paragraphs) {
  return "<w:document xmlns:w=\"urn:w\" xmlns:wp=\"urn:wp\"><w:body>" + std::string(paragraphs) +
         "</w:body></w:document>";
}

using Units = std::vector<TextUnit>;

// In the text-box case the inner paragraph's start drops "before" and its end takes number 0; the
// outer end then finds no open paragraph and takes none, so "after" is lost and "next" is para_1.
TEST(OfficeParts, DocxBodyUnitsFollowTheParagraphRule) {
  struct Case {
    const char* what;
    std::string xml;
    Units units;
  };
  // In the joining case the buffer ends up as a no-break space, a space, "Hel", a tab, a line
  // feed, "lo & bye ", a line feed and "x". Trimming removes the first two, so it must cover more
  // than XML white space, while the space after "bye" stays because a break follows it.
  const Case cases[] = {
      {"an empty paragraph is counted",
       body("<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p></w:p><w:p><w:r><w:t>B</w:t></w:r></w:p>"),
       {{"para_0", "A"}, {"para_2", "B"}}},
      {"a self-closed paragraph is not",
       body("<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>B</w:t></w:r></w:p>"),
       {{"para_0", "A"}, {"para_1", "B"}}},
      {"runs join without separator; a tab and a break read as white space; white space trimmed",
       body("<w:p><w:r><w:t xml:space=\"preserve\">\xC2\xA0 Hel</w:t></w:r><w:r><w:tab/><w:br/>"
            "<w:t>lo &amp; bye </w:t></w:r><w:r><w:cr/><w:t>x</w:t></w:r></w:p>"),
       {{"para_0", "Hel\t\nlo & bye \nx"}}},
      {"tab stops and a deleted break read as nothing",
       body("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>Jane</w:t></w:r>"
            "<w:del><w:r><w:br/></w:r></w:del><w:r><w:t>Doe</w:t></w:r></w:p>"),
       {{"para_0", "JaneDoe"}}},
      {"only t inside r inside p counts; deleted text does not",
       body("<w:t>out</w:t><w:p><w:t>bare</w:t><w:r><w:delText>gone</w:delText><w:t>in</w:t></w:r></w:p>"),
       {{"para_0", "in"}}},
      {"a text box inside a paragraph: the outer text around it is lost",
       body("<w:p><w:r><w:t>before</w:t></w:r><w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>inner</w:t></w:r>"
            "</w:p></w:txbxContent></w:drawing></w:r><w:r><w:t>after</w:t></w:r></w:p>"
            "<w:p><w:r><w:t>next</w:t></w:r></w:p>"),
       {{"para_0", "inner"}, {"para_1", "next"}}},
  };
  for (const auto& c : cases) {
    const auto units = docx_body_units(c.xml);
    ASSERT_TRUE(units) << c.what << ": " << units.error();
    EXPECT_EQ(*units, c.units) << c.what;
  }
  // The closing w:p arrives while w:r is open. The reported column is that of the name in the end
  // tag: two start tags fill columns 1 to 10, the slash is at 12 and the name at 13.
  const auto bad = docx_body_units("<w:p><w:r></w:p>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "mismatched tag at line 1 column 13");
}

TEST(OfficeParts, PptxSlideUnitsAreTheNonEmptyTexts) {
  const std::string slide =
      "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><p:txBody><a:p><a:r><a:t> Title </a:t></a:r>"
      "<a:r><a:t>  </a:t></a:r><a:r><a:t>A &lt; B</a:t></a:r></a:p></p:txBody><p:x>loose</p:x></p:sld>";
  const auto units = pptx_slide_units(slide, "ppt/slides/slide3.xml");
  ASSERT_TRUE(units) << units.error();
  // Both units carry the same id, as slide texts are not numbered. The text of two spaces trims to
  // nothing and "loose" is in no t element, so neither gives a unit.
  EXPECT_EQ(*units, (Units{{"ppt/slides/slide3.xml", "Title"}, {"ppt/slides/slide3.xml", "A < B"}}));
  EXPECT_FALSE(pptx_slide_units("<a:t>", "s"));
}

TEST(OfficeParts, PartUnitsReadEveryVisibleText) {
  struct Case {
    const char* what;
    std::string xml;
    Units units;
  };
  // The second comment repeats the author and initials of the first and adds no unit. In the
  // deletion case the shown runs "Ja" and "ne" join across the deletion, whose break goes into the
  // deleted text instead. In the last case the alt text comes after the outer paragraph and before
  // the inner one, while the object name "Box" and the bare posOffset number give no unit.
  const Case cases[] = {
      {"a footer: paragraphs joined like the body",
       "<w:ftr xmlns:w=\"urn:w\"><w:p><w:r><w:t>Ja</w:t></w:r><w:r><w:t>ne</w:t></w:r></w:p><w:p/>"
       "<w:p><w:r><w:t>Page</w:t></w:r></w:p></w:ftr>",
       {{"word/footer1.xml#0", "Jane"}, {"word/footer1.xml#1", "Page"}}},
      {"comments: author attributes (once), then the text, in document order",
       "<w:comments xmlns:w=\"urn:w\"><w:comment w:id=\"0\" w:author=\"Jane Doe\" w:initials=\"JD\">"
       "<w:p><w:r><w:t>Check</w:t></w:r><w:r><w:delText>old</w:delText></w:r></w:p></w:comment>"
       "<w:comment w:id=\"1\" w:author=\"Jane Doe\" w:initials=\"JD\"><w:p/></w:comment></w:comments>",
       {{"c#0", "Jane Doe"}, {"c#1", "JD"}, {"c#2", "Check"}, {"c#3", "old"}}},
      {"properties: text outside paragraphs",
       "<cp:coreProperties xmlns:cp=\"urn:cp\" xmlns:dc=\"urn:dc\">\n <dc:creator>Jane Doe</dc:creator>\n"
       " <cp:lastModifiedBy> Ann </cp:lastModifiedBy>\n</cp:coreProperties>",
       {{"docProps/core.xml#0", "Jane Doe"}, {"docProps/core.xml#1", "Ann"}}},
      {"relationships: external targets only",
       "<Relationships xmlns=\"urn:rel\"><Relationship Id=\"rId1\" Type=\"urn:t\" Target=\"header1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"urn:h\" Target=\"mailto:ann@x.com\" TargetMode=\"External\"/>"
       "</Relationships>",
       {{"r#0", "mailto:ann@x.com"}}},
      {"a chart: cached values, not formulas, formats or style ids",
       "<c:chartSpace xmlns:c=\"urn:c\" xmlns:a=\"urn:a\"><c:tx><c:strRef><c:f>Sheet1!$B$1</c:f><c:strCache>"
       "<c:formatCode>General</c:formatCode><c:pt idx=\"0\"><c:v>Jane Doe</c:v></c:pt></c:strCache></c:strRef>"
       "</c:tx><a:tableStyleId>{5C22544A}</a:tableStyleId></c:chartSpace>",
       {{"ch#0", "Jane Doe"}}},
      {"slide comment authors and legacy comments",
       "<p:cmAuthorLst xmlns:p=\"urn:p\"><p:cmAuthor id=\"1\" name=\"Jane Doe\" initials=\"JD\" lastIdx=\"2\"/>"
       "<p:cm authorId=\"1\"><p:text>Nice</p:text></p:cm></p:cmAuthorLst>",
       {{"p#0", "Jane Doe"}, {"p#1", "JD"}, {"p#2", "Nice"}}},
      {"a slide paragraph: a break reads as a line feed, tab stops as nothing",
       "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:pPr><a:tabLst><a:tab pos=\"914400\"/></a:tabLst></a:pPr>"
       "<a:r><a:t>Slide Show Settings</a:t></a:r><a:br/><a:r><a:t>Browse By Individual</a:t></a:r></a:p></p:sld>",
       {{"s#0", "Slide Show Settings\nBrowse By Individual"}}},
      {"a break in a tracked deletion is deleted with its text",
       "<w:comments xmlns:w=\"urn:w\"><w:comment><w:p><w:r><w:t>Ja</w:t></w:r><w:del><w:r><w:delText>Jane"
       "</w:delText><w:br/><w:delText>Doe</w:delText></w:r></w:del><w:r><w:t>ne</w:t></w:r></w:p></w:comment>"
       "</w:comments>",
       {{"c#0", "Jane"}, {"c#1", "Jane\nDoe"}}},
      {"an outer paragraph comes before the text box inside it",
       "<w:hdr xmlns:w=\"urn:w\" xmlns:wp=\"urn:wp\"><w:p><w:r><w:t>out</w:t></w:r><w:r><w:drawing>"
       "<wp:docPr id=\"1\" name=\"Box\" descr=\"alt text\"/><wp:posOffset>9144</wp:posOffset><w:txbxContent>"
       "<w:p><w:r><w:t>in</w:t></w:r></w:p></w:txbxContent></w:drawing></w:r></w:p></w:hdr>",
       {{"h#0", "out"}, {"h#1", "alt text"}, {"h#2", "in"}}},
  };
  for (const auto& c : cases) {
    // The entry name is the piece of the first expected id before the hash, so "c#0" runs its case
    // as entry "c". A case therefore needs at least one expected unit, since front() on an empty
    // vector is undefined.
    const std::string entry = c.units.front().id.substr(0, c.units.front().id.find('#'));
    const auto units = part_units(c.xml, entry);
    ASSERT_TRUE(units) << c.what << ": " << units.error();
    EXPECT_EQ(*units, c.units) << c.what;
  }
}

TEST(OfficeParts, ExtraUnitsHoldWhatTheOwnRuleMissed) {
  // Known texts are struck off one for one, so the two "Hello" paragraphs go against the two known
  // ones. Left over are the outer text around the box, "Jane " and "Doe" joined, and the deleted
  // text.
  const std::string xml = body(
      "<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Jane </w:t></w:r><w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p>"
      "</w:txbxContent></w:drawing></w:r><w:r><w:t>Doe</w:t></w:r><w:r><w:delText>Ann Lee</w:delText></w:r></w:p>"
      "<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>Ann</w:t><w:br/><w:t>Lee</w:t></w:r></w:p>");
  const auto known = docx_body_units(xml);
  ASSERT_TRUE(known) << known.error();
  // Both readers see the break alike, so that paragraph is not read twice.
  EXPECT_EQ(*known, (Units{{"para_0", "Hello"}, {"para_1", "box"}, {"para_2", "Hello"}, {"para_3", "Ann\nLee"}}));
  const auto extra = extra_units(xml, "word/document.xml", *known);
  ASSERT_TRUE(extra) << extra.error();
  // Ids count the leftovers from 0, not their places among all the texts of the part, where
  // "Hello" comes first.
  EXPECT_EQ(*extra, (Units{{"word/document.xml#0", "Jane Doe"}, {"word/document.xml#1", "Ann Lee"}}));

  const std::string slide =
      "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>Ja</a:t></a:r><a:r><a:t>ne</a:t></a:r></a:p>"
      "<a:p><a:r><a:t>Whole</a:t></a:r></a:p></p:sld>";
  const auto slide_units = pptx_slide_units(slide, "s");
  ASSERT_TRUE(slide_units);
  // The slide rule gave "Ja", "ne" and "Whole", the paragraph reading gives "Jane" and "Whole", so
  // just the split paragraph is new. An error would make value() throw, which fails the test.
  EXPECT_EQ(extra_units(slide, "s", *slide_units).value(), (Units{{"s#0", "Jane"}}));
}

TEST(OfficeParts, TextPartsByPackage) {
  struct Case {
    std::string_view name;
    bool docx;
    bool pptx;
  };
  const Case cases[] = {
      {"word/document.xml", true, false},
      {"word/header2.xml", true, false},
      {"word/footer1.xml", true, false},
      {"word/footnotes.xml", true, false},
      {"word/comments.xml", true, false},
      {"word/charts/chart1.xml", true, false},
      {"word/styles.xml", false, false},
      {"word/headers/x.xml", false, false},
      {"word/_rels/document.xml.rels", true, true},
      {"_rels/.rels", true, true},
      {"docProps/core.xml", true, true},
      {"docProps/app.xml", true, true},
      {"docProps/thumbnail.jpeg", false, false},
      {"customXml/item1.xml", true, true},
      {"customXml/_rels/item1.xml.rels", true, true},
      {"[Content_Types].xml", false, false},
      {"ppt/slides/slide12.xml", false, true},
      {"ppt/slides/slide.xml", false, true},
      {"ppt/slides/_rels/slide1.xml.rels", true, true},
      {"ppt/notesSlides/notesSlide1.xml", false, true},
      {"ppt/comments/modernComment_100_ABC.xml", false, true},
      {"ppt/commentAuthors.xml", false, true},
      {"ppt/slideMasters/slideMaster1.xml", false, true},
      {"ppt/theme/theme1.xml", false, false},
      {"ppt/media/image1.xml", false, false},
  };
  // Each name is tried as Xlsx too, even shared ones such as docProps/core.xml, because the format
  // is ruled out before any name is compared.
  for (const auto& c : cases) {
    EXPECT_EQ(is_text_part(c.name, DocumentFormat::Docx), c.docx) << c.name;
    EXPECT_EQ(is_text_part(c.name, DocumentFormat::Pptx), c.pptx) << c.name;
    EXPECT_FALSE(is_text_part(c.name, DocumentFormat::Xlsx)) << c.name;
  }
}

}  // namespace
}  // namespace zerav
