/*
 * Builds small Word, Excel and PowerPoint packages from XML fragments. The small helpers return
 * paragraphs, cells or runs; docx, xlsx and pptx wrap them in parts, add the content types and
 * relationships that join the parts, and hand the list to zip_of. raw_zip writes archive headers
 * directly from the caller's fields. At the end, leak_routes and embedded_binary_route use these
 * builders to place a known value in one kind of location per document, with its replacement and
 * the part that holds it.
 */
#include "tests/support/office_fixtures.h"

#include <stdexcept>

#include <fmt/format.h>

#include "doc/zip_codec.h"
#include "doc/zip_format.h"
#include "doc/zip_writer.h"

namespace zerav::fixtures {
namespace {

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
// Serves both as the prefix of short relationship types and as the namespace bound to r: in the
// parts.
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kCoreRelType =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";
constexpr std::string_view kWordMl = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kSheetMl = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kDrawingMl = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kPresentationMl = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kOfficeType = "application/vnd.openxmlformats-officedocument.";

struct Relationship {
  std::string id;
  std::string type;  // the last word of the type, or a full URI
  std::string target;
  bool external = false;
};

// Turns the list into a .rels part. The type "header" becomes kRelType plus "/header", while
// kCoreRelType begins with "http" and is used whole. The target is the one field escaped here, so
// ids and types must already be fit for XML.
std::string relationships(const std::vector<Relationship>& list) {
  std::string items;
  for (const auto& r : list) {
    const std::string type = r.type.starts_with("http") ? r.type : fmt::format("{}/{}", kRelType, r.type);
    items += fmt::format(R"(<Relationship Id="{}" Type="{}" Target="{}"{}/>)", r.id, type, xml_escape(r.target),
                         r.external ? R"( TargetMode="External")" : "");
  }
  return fmt::format(R"({}<Relationships xmlns="{}">{}</Relationships>)", kDeclaration, kPackageRels, items);
}

// Part name -> content type after "application/vnd.openxmlformats-officedocument." (or a
// full type when it has a slash).
std::string content_types(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::string items;
  for (const auto& [part, type] : overrides) {
    // "wordprocessingml.header+xml" has no slash and gets the prefix; the core properties type
    // starts with "application/" and stays as it is.
    const std::string full = type.find('/') != std::string::npos ? type : fmt::format("{}{}", kOfficeType, type);
    items += fmt::format(R"(<Override PartName="/{}" ContentType="{}"/>)", part, full);
  }
  // The defaults cover entries ending in rels, xml and bin, so an extra .bin part needs no
  // override of its own. An extra part with another extension gets no content type from this list.
  return fmt::format(
      R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Default Extension="bin" ContentType="{}oleObject"/>{}</Types>)",
      kDeclaration, kOfficeType, items);
}

std::string core_properties(std::string_view creator) {
  return fmt::format(
      R"({}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
      R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
      R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>{}</dc:creator></cp:coreProperties>)",
      kDeclaration, xml_escape(creator));
}

// Puts inner between the tags of a w: root that declares the w, r and v prefixes. The content goes
// in unescaped, so callers pass finished XML that uses no other undeclared prefix.
std::string word_part(std::string_view root, std::string_view inner) {
  return fmt::format(
      R"({}<w:{} xmlns:w="{}" xmlns:r="{}" xmlns:v="urn:schemas-microsoft-com:vml">{}</w:{}>)", kDeclaration,
      root, kWordMl, kRelType, inner, root);
}

// xml:space="preserve" matters for pieces that begin or end with a space; a reader could otherwise
// drop it and join two words. The text is escaped here, so callers pass it plain.
std::string w_run(std::string_view text, bool bold = false) {
  return fmt::format(R"(<w:r>{}<w:t xml:space="preserve">{}</w:t></w:r>)", bold ? "<w:rPr><w:b/></w:rPr>" : "",
                     xml_escape(text));
}

// The package's own parts in order: content types, relationships, the body, then each
// part that has content, and the extra entries.
class DocxBuilder {
 public:
  explicit DocxBuilder(const Docx& d) : d_(d) {}

  // The add_part calls come first, since they fill rels_, types_, parts_ and section_, which the
  // content types, the relationships and document() then read. Building the body earlier would
  // lose the header and footer references. The call moves parts_ out, so a builder serves for one
  // build.
  std::string build() {
    add_part(d_.header, "header1.xml", "hdr", "header", "wordprocessingml.header+xml");
    add_part(d_.footer, "footer1.xml", "ftr", "footer", "wordprocessingml.footer+xml");
    // The check has to stand here: footnotes() returns its wrapper and separators even for an
    // empty note, so add_part would not see it as empty. The comment below needs the same.
    if (!d_.footnote.empty()) {
      add_part(footnotes(), "footnotes.xml", "", "footnotes", "wordprocessingml.footnotes+xml");
    }
    if (!d_.comment.empty()) {
      add_part(comments(), "comments.xml", "", "comments", "wordprocessingml.comments+xml");
    }
    // The fixed id lets w_hyperlink name this relationship without knowing how many parts were
    // added. It is pushed after the numbered ones, so it does not shift their ids.
    if (!d_.link_target.empty()) rels_.push_back({"rIdLink", "hyperlink", d_.link_target, true});
    types_.insert(types_.begin(), {"word/document.xml", "wordprocessingml.document.main+xml"});
    std::vector<Relationship> root{{"rId1", "officeDocument", "word/document.xml"}};
    if (!d_.creator.empty()) {
      // The author part hangs from the package's root relationships, beside the main document, and
      // so is not listed in rels_.
      root.push_back({"rId2", std::string(kCoreRelType), "docProps/core.xml"});
      types_.push_back({"docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"});
    }
    std::vector<Part> parts{{"[Content_Types].xml", content_types(types_), d_.method},
                            {"_rels/.rels", relationships(root), d_.method},
                            {"word/document.xml", document(), d_.method},
                            {"word/_rels/document.xml.rels", relationships(rels_), d_.method}};
    for (auto& p : parts_) parts.push_back(std::move(p));
    if (!d_.creator.empty()) parts.push_back({"docProps/core.xml", core_properties(d_.creator), d_.method});
    // Extra entries keep their own compression method, while the package's own parts use
    // d_.method.
    for (const auto& p : d_.extra) parts.push_back(p);
    return zip_of(parts);
  }

 private:
  // `root` empty: `content` is the whole part already.
  void add_part(const std::string& content, std::string_view file, std::string_view root, std::string_view type,
                std::string_view content_type) {
    // An empty part leaves no trace: no relationship, no content type, no entry and no section
    // reference.
    if (content.empty()) return;
    // Ids follow the parts actually present: with header and footer they are rId1 and rId2, with
    // the footer alone it is rId1.
    const std::string id = fmt::format("rId{}", rels_.size() + 1);
    rels_.push_back({id, std::string(type), std::string(file)});
    types_.push_back({fmt::format("word/{}", file), std::string(content_type)});
    parts_.push_back({fmt::format("word/{}", file), root.empty() ? content : word_part(root, content), d_.method});
    // The section names the header or footer by relationship id, which is what attaches it to the
    // pages. Footnotes and comments need no such line, as document() anchors them by their own
    // ids.
    if (type == "header") section_ += fmt::format(R"(<w:headerReference w:type="default" r:id="{}"/>)", id);
    if (type == "footer") section_ += fmt::format(R"(<w:footerReference w:type="default" r:id="{}"/>)", id);
  }

  std::string footnotes() const {
    // Ids -1 and 0 go to the two separator notes, so the real note has id 1, the number document()
    // refers to.
    return word_part("footnotes",
                     R"(<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>)"
                     R"(<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/>)"
                     R"(</w:r></w:p></w:footnote><w:footnote w:id="1">)" +
                         d_.footnote + "</w:footnote>");
  }

  std::string comments() const {
    // The id 0 must match the commentReference that document() writes.
    return word_part("comments",
                     R"(<w:comment w:id="0" w:author="Reviewer" w:date="2024-03-01T09:00:00Z" w:initials="R">)" +
                         d_.comment + "</w:comment>");
  }

  // The notes and the comment are anchored in a paragraph of their own after the body's.
  std::string document() const {
    std::string anchors;
    if (!d_.footnote.empty()) anchors += R"(<w:r><w:footnoteReference w:id="1"/></w:r>)";
    if (!d_.comment.empty()) anchors += R"(<w:r><w:commentReference w:id="0"/></w:r>)";
    // Without a note or comment there is no extra paragraph, so the body holds just what the
    // caller gave.
    if (!anchors.empty()) anchors = "<w:p>" + anchors + "</w:p>";
    return word_part("document", fmt::format("<w:body>{}{}<w:sectPr>{}</w:sectPr></w:body>", d_.body, anchors,
                                             section_));
  }

  // A reference to the caller's Docx, which must outlive the builder.
  const Docx& d_;
  std::vector<Relationship> rels_;
  std::vector<std::pair<std::string, std::string>> types_;
  std::vector<Part> parts_;
  std::string section_;
};

// Makes the spreadsheet namespace the default one, so rows and cells need no prefix, and binds r:
// for the sheet's relationship id.
std::string sheet_part(std::string_view root, std::string_view inner) {
  return fmt::format(R"({}<{} xmlns="{}" xmlns:r="{}">{}</{}>)", kDeclaration, root, kSheetMl, kRelType, inner,
                     root);
}

// Indexes count from 0, so the single cell format points to the first font, fill, border and base
// format. Cells from the x_ helpers name no style and fall back on that format.
constexpr std::string_view kStyles =
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)";

// The p: prefix is added to root here, and a: and r: are declared for the text and ids inside.
// Like the other part wrappers, it inserts inner unescaped.
std::string presentation_part(std::string_view root, std::string_view inner) {
  return fmt::format(R"({}<p:{} xmlns:a="{}" xmlns:r="{}" xmlns:p="{}">{}</p:{}>)", kDeclaration, root,
                     kDrawingMl, kRelType, kPresentationMl, inner, root);
}

// A shape tree holding `shapes`.
std::string shape_tree(std::string_view shapes) {
  // The group itself takes id 1 and text_shape uses id 2, so a tree with one text shape has no
  // repeated id.
  return fmt::format(
      R"(<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
      R"(<p:grpSpPr/>{}</p:spTree></p:cSld>)",
      shapes);
}

// The placeholder lands in the shape's properties: empty for a slide's plain text box, a body
// placeholder for the notes. Paragraphs must be finished XML, as a_paragraph returns it.
std::string text_shape(std::string_view placeholder, std::string_view paragraphs) {
  return fmt::format(
      R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Text 1"/><p:cNvSpPr txBox="1"/><p:nvPr>{}</p:nvPr></p:nvSpPr>)"
      R"(<p:spPr><a:xfrm><a:off x="914400" y="914400"/><a:ext cx="7315200" cy="914400"/></a:xfrm>)"
      R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>)"
      R"(<p:txBody><a:bodyPr/><a:lstStyle/>{}</p:txBody></p:sp>)",
      placeholder, paragraphs);
}

// Adds a zero high byte after each character, which is right for ASCII alone: "Ja" becomes 4A 00
// 61 00.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

std::string zip_of(const std::vector<Part>& parts) {
  ZipWriter writer;
  for (const auto& p : parts) {
    if (auto added = writer.add(p.name, p.content, p.method); !added) {
      // An entry the writer refuses is a mistake in the fixture itself, so it throws with the
      // entry's name and the writer's reason.
      throw std::logic_error(fmt::format("fixture entry '{}': {}", p.name, added.error()));
    }
  }
  return writer.finish();
}

// Writes flags, method, checksum and uncompressed size just as the caller gives them, even if they
// disagree with the data, so a test can shape an archive that zip_of would not produce. The
// compressed size, the offsets and the counts are taken from the real bytes.
std::string raw_zip(const std::vector<RawPart>& parts) {
  std::string out;
  std::string directory;
  for (const auto& p : parts) {
    // Taken before the local header is appended, because the central entry has to point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // The local and central headers share this run of fields, so one lambda writes both and they
    // cannot differ. The name follows at once in the local header, but in the central one it comes
    // after the comment, disk, attribute and offset fields.
    auto fields = [&p](std::string& to) {
      zip::append_u16(to, 20);  // version needed
      zip::append_u16(to, p.flags);
      zip::append_u16(to, p.method);
      zip::append_u32(to, 0);  // time and date
      zip::append_u32(to, p.crc32);
      zip::append_u32(to, static_cast<std::uint32_t>(p.data.size()));
      zip::append_u32(to, p.size);
      zip::append_u16(to, static_cast<std::uint16_t>(p.name.size()));
      zip::append_u16(to, 0);  // extra field length
    };
    zip::append_u32(out, zip::kLocalHeaderSignature);
    fields(out);
    out += p.name;
    out += p.data;
    zip::append_u32(directory, zip::kCentralHeaderSignature);
    zip::append_u16(directory, 20);  // version made by
    fields(directory);
    zip::append_u16(directory, 0);  // comment length
    zip::append_u16(directory, 0);  // start disk
    zip::append_u16(directory, 0);  // internal attributes
    zip::append_u32(directory, 0);  // external attributes
    zip::append_u32(directory, offset);
    directory += p.name;
  }
  // Measured before the directory is appended, so it is where the directory starts. For one stored
  // entry with a 5-byte name and 10 bytes of data it is 30 + 5 + 10 = 45.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  zip::append_u32(out, zip::kEndRecordSignature);
  zip::append_u16(out, 0);
  zip::append_u16(out, 0);
  // The count is written twice, for this disk and for the whole archive. It has 16 bits, so a list
  // must stay at or below 65,535 entries.
  zip::append_u16(out, static_cast<std::uint16_t>(parts.size()));
  zip::append_u16(out, static_cast<std::uint16_t>(parts.size()));
  zip::append_u32(out, static_cast<std::uint32_t>(directory.size()));
  zip::append_u32(out, directory_offset);
  zip::append_u16(out, 0);
  return out;
}

RawPart stored(std::string name, std::string content) {
  // The checksum and size are computed before content is moved into the result; afterwards there
  // would be nothing reliable to measure. Both describe the data, so raw_zip writes a consistent
  // entry unless a test changes a field.
  const auto crc = zip_crc32(content);
  const auto size = static_cast<std::uint32_t>(content.size());
  return {std::move(name), std::move(content), zip::kStored, 0, crc, size};
}

// Goes through the input once, so the ampersand of an entity it has just written is not escaped
// again: "a & b" becomes "a &amp; b". Double quotes are covered, so the result also fits attribute
// values in double quotes; apostrophes stay as they are.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string docx(const Docx& d) { return DocxBuilder(d).build(); }

std::string w_paragraph(std::string_view text) { return "<w:p>" + w_run(text) + "</w:p>"; }

// Switches bold off and on between pieces, so neighbours differ in format: with three pieces the
// first and third are plain, the second bold. Text that crosses a border lies in no single run.
std::string w_runs(std::initializer_list<std::string_view> pieces) {
  std::string runs;
  bool bold = false;
  for (const auto piece : pieces) {
    runs += w_run(piece, bold);
    bold = !bold;
  }
  return "<w:p>" + runs + "</w:p>";
}

// Deleted text sits in a w:delText element inside w:del, so that run is written out here; w_run
// would produce w:t, which is ordinary visible text.
std::string w_deleted(std::string_view kept, std::string_view deleted) {
  return fmt::format(
      R"(<w:p>{}<w:del w:id="1" w:author="Editor" w:date="2024-03-01T09:00:00Z">)"
      R"(<w:r><w:delText xml:space="preserve">{}</w:delText></w:r></w:del></w:p>)",
      w_run(kept), xml_escape(deleted));
}

// The box's content is a whole paragraph nested in a run of the outer paragraph, so a reader meets
// a w:p inside a w:p.
std::string w_text_box(std::string_view outer, std::string_view inner) {
  return fmt::format(
      R"(<w:p>{}<w:r><w:pict><v:shape id="box1" style="width:200pt;height:50pt" type="#_x0000_t202">)"
      R"(<v:textbox><w:txbxContent>{}</w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>)",
      w_run(outer), w_paragraph(inner));
}

// Needs Docx::link_target to be set, since that is what makes build() write the rIdLink
// relationship.
std::string w_hyperlink(std::string_view text) {
  return fmt::format(R"(<w:p><w:hyperlink r:id="rIdLink">{}</w:hyperlink></w:p>)", w_run(text));
}

std::string xlsx(std::string_view rows, const std::vector<std::string>& shared) {
  std::vector<std::pair<std::string, std::string>> types{
      {"xl/workbook.xml", "spreadsheetml.sheet.main+xml"},
      {"xl/worksheets/sheet1.xml", "spreadsheetml.worksheet+xml"},
      {"xl/styles.xml", "spreadsheetml.styles+xml"}};
  // rId1 must stay the worksheet's id, as the workbook's sheet element refers to it. The
  // relationship targets are relative to the xl folder, while the content types give full part
  // names.
  std::vector<Relationship> rels{{"rId1", "worksheet", "worksheets/sheet1.xml"}, {"rId2", "styles", "styles.xml"}};
  std::string strings;
  for (const auto& si : shared) strings += "<si>" + si + "</si>";
  // With no shared strings, the content type, the relationship and the part are all left out; the
  // same test below keeps the three in step.
  if (!shared.empty()) {
    types.push_back({"xl/sharedStrings.xml", "spreadsheetml.sharedStrings+xml"});
    rels.push_back({"rId3", "sharedStrings", "sharedStrings.xml"});
  }
  std::vector<Part> parts{
      {"[Content_Types].xml", content_types(types)},
      {"_rels/.rels", relationships({{"rId1", "officeDocument", "xl/workbook.xml"}})},
      {"xl/workbook.xml", sheet_part("workbook", R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets>)")},
      {"xl/_rels/workbook.xml.rels", relationships(rels)},
      {"xl/styles.xml", sheet_part("styleSheet", kStyles)},
      {"xl/worksheets/sheet1.xml", sheet_part("worksheet", fmt::format("<sheetData>{}</sheetData>", rows))}};
  if (!shared.empty()) {
    parts.push_back({"xl/sharedStrings.xml", sheet_part("sst", strings)});
  }
  return zip_of(parts);
}

// The row number has to match the digits in the cells' references: row 1 holds A1, B1 and so on.
// Cells are finished XML from the x_ helpers.
std::string x_row(int number, std::initializer_list<std::string_view> cells) {
  std::string out = fmt::format(R"(<row r="{}">)", number);
  for (const auto cell : cells) out += cell;
  return out + "</row>";
}

// Keeps the text in the cell itself, so it lies in the worksheet part and not among the shared
// strings.
std::string x_inline(std::string_view ref, std::string_view text) {
  return fmt::format(R"(<c r="{}" t="inlineStr"><is><t>{}</t></is></c>)", ref, xml_escape(text));
}

// Without a t attribute the cell is numeric. The value is inserted as given, so it must be plain
// number text.
std::string x_number(std::string_view ref, std::string_view value) {
  return fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, value);
}

// The index counts from 0 in the list passed to xlsx, so 1 names the second item. The sheet holds
// just this number, and the text lies in sharedStrings.xml.
std::string x_shared(std::string_view ref, int index) {
  return fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, index);
}

// Returns the inside of a shared string item; xlsx adds the si element around it.
std::string si_text(std::string_view text) {
  return fmt::format(R"(<t xml:space="preserve">{}</t>)", xml_escape(text));
}

// Alternates plain and bold runs as w_runs does, so a value given in two pieces is split within
// one shared string.
std::string si_runs(std::initializer_list<std::string_view> pieces) {
  std::string out;
  bool bold = false;
  for (const auto piece : pieces) {
    out += fmt::format(R"(<r>{}<t xml:space="preserve">{}</t></r>)", bold ? "<rPr><b/></rPr>" : "",
                       xml_escape(piece));
    bold = !bold;
  }
  return out;
}

// The smallest chain used here runs from the presentation to a master, a layout and one slide.
// Each r:id in a part must match an id in that part's own .rels entry: the presentation's rId1 is
// the master and rId2 the slide.
std::string pptx(std::string_view slide, std::string_view notes) {
  std::vector<std::pair<std::string, std::string>> types{
      {"ppt/presentation.xml", "presentationml.presentation.main+xml"},
      {"ppt/slideMasters/slideMaster1.xml", "presentationml.slideMaster+xml"},
      {"ppt/slideLayouts/slideLayout1.xml", "presentationml.slideLayout+xml"},
      {"ppt/slides/slide1.xml", "presentationml.slide+xml"}};
  std::vector<Relationship> slide_rels{{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}};
  // Notes are joined in both directions: the slide gets rId2 to the notes, and the notes part
  // added below gets rId1 back to the slide. Empty notes leave out both parts and both links.
  if (!notes.empty()) {
    types.push_back({"ppt/notesSlides/notesSlide1.xml", "presentationml.notesSlide+xml"});
    slide_rels.push_back({"rId2", "notesSlide", "../notesSlides/notesSlide1.xml"});
  }
  // The master and the layout share this tree, which holds no shapes, so the text stays in the
  // slide and notes parts.
  const std::string empty_tree = shape_tree("");
  std::vector<Part> parts{
      {"[Content_Types].xml", content_types(types)},
      {"_rels/.rels", relationships({{"rId1", "officeDocument", "ppt/presentation.xml"}})},
      {"ppt/presentation.xml",
       presentation_part("presentation",
                         R"(<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>)"
                         R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst>)"
                         R"(<p:sldSz cx="9144000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/>)")},
      {"ppt/_rels/presentation.xml.rels", relationships({{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
                                                         {"rId2", "slide", "slides/slide1.xml"}})},
      {"ppt/slideMasters/slideMaster1.xml",
       presentation_part("sldMaster",
                         empty_tree +
                             R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" )"
                             R"(accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" )"
                             R"(folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/>)"
                             R"(</p:sldLayoutIdLst>)")},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       relationships({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}})},
      {"ppt/slideLayouts/slideLayout1.xml", presentation_part("sldLayout", empty_tree)},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       relationships({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/slides/slide1.xml", presentation_part("sld", shape_tree(text_shape("", slide)))},
      {"ppt/slides/_rels/slide1.xml.rels", relationships(slide_rels)}};
  if (!notes.empty()) {
    parts.push_back({"ppt/notesSlides/notesSlide1.xml",
                     presentation_part("notes", shape_tree(text_shape(R"(<p:ph type="body" idx="1"/>)", notes)))});
    parts.push_back({"ppt/notesSlides/_rels/notesSlide1.xml.rels",
                     relationships({{"rId1", "slide", "../slides/slide1.xml"}})});
  }
  return zip_of(parts);
}

// The runs have the same properties but stay separate elements, so a value can be split over
// pieces here too. An empty list gives an empty paragraph.
std::string a_paragraph(std::initializer_list<std::string_view> pieces) {
  std::string runs;
  for (const auto piece : pieces)
    runs += fmt::format(R"(<a:r><a:rPr lang="en-US"/><a:t>{}</a:t></a:r>)", xml_escape(piece));
  return "<a:p>" + runs + "</a:p>";
}

// Each route holds a finished document, the value planted in it, the value to put in its place and
// the package part where the original lies. A new route must name the part as the builder names
// it, for example word/header1.xml for a Docx header.
std::vector<LeakRoute> leak_routes() {
  constexpr auto kDocx = DocumentFormat::Docx;
  constexpr auto kXlsx = DocumentFormat::Xlsx;
  // Gives each Word file some ordinary body text, so a value placed in a header, note or property
  // is not the document's whole content.
  const std::string intro = w_paragraph("Quarterly report");
  auto with_body = [&](std::string_view more) {
    Docx d;
    d.body = intro + std::string(more);
    return d;
  };
  std::vector<LeakRoute> routes;
  auto add = [&](std::string name, DocumentFormat format, std::string bytes, std::string original,
                 std::string replacement, std::string part) {
    routes.push_back({std::move(name), format, std::move(bytes), std::move(original), std::move(replacement),
                      std::move(part)});
  };
  // The value begins at the end of the first piece, fills the second and ends in the third before
  // the full stop, so no single run contains it.
  add("split runs", kDocx, docx(with_body(w_runs({"Signed: Ali", "ce Wo", "ng."}))), "Alice Wong", "Nora Park",
      "word/document.xml");
  Docx header = with_body("");
  header.header = w_paragraph("Prepared by Grace Lin");
  add("header", kDocx, docx(header), "Grace Lin", "Ruth Bell", "word/header1.xml");
  Docx footer = with_body("");
  footer.footer = w_paragraph("Call +1 555 0100 with questions");
  // The value lies in the middle of a sentence, so the text on both sides of it has to be told
  // apart from it.
  add("footer", kDocx, docx(footer), "+1 555 0100", "+1 555 0199", "word/footer1.xml");
  Docx footnote = with_body("");
  footnote.footnote = w_paragraph("Source: Henry Ford, interview.");
  add("footnote", kDocx, docx(footnote), "Henry Ford", "Owen Hart", "word/footnotes.xml");
  Docx comment = with_body("");
  comment.comment = w_paragraph("Ask Ivy Chen first.");
  add("comment", kDocx, docx(comment), "Ivy Chen", "Lena Ross", "word/comments.xml");
  // The value stands just in the deleted run; the kept text of the paragraph does not contain it.
  add("tracked deletion", kDocx, docx(with_body(w_deleted("Signed by ", "Bob Stone"))), "Bob Stone", "Max Field",
      "word/document.xml");
  add("text box", kDocx, docx(with_body(w_text_box("See the box.", "Contact: Carol Diaz"))), "Carol Diaz",
      "Tess Moore", "word/document.xml");
  // The visible link text does not show the value. It is part of an attribute in the document's
  // .rels entry, after the mailto: prefix, which is not part of the original.
  Docx link = with_body(w_hyperlink("Write to us"));
  link.link_target = "mailto:erin.fox@example.com";
  add("hyperlink target", kDocx, docx(link), "erin.fox@example.com", "user7@example.net",
      "word/_rels/document.xml.rels");
  // The value is in the package's properties and nowhere in the body.
  Docx author = with_body("");
  author.creator = "Frank Moss";
  add("document author", kDocx, docx(author), "Frank Moss", "Paul Gray", "docProps/core.xml");
  add("inline string", kXlsx, xlsx(x_row(1, {x_inline("A1", "Name"), x_inline("B1", "Irene Adler")})),
      "Irene Adler", "Jane Roe", "xl/worksheets/sheet1.xml");
  // The value is held as a number with no text type, and the replacement is made of digits too, so
  // the cell can remain numeric.
  add("number", kXlsx, xlsx(x_row(1, {x_inline("A1", "Badge"), x_number("B1", "5551234")})), "5551234",
      "5550000", "xl/worksheets/sheet1.xml");
  // The two pieces form one shared string, item 1, while the sheet has just the index. The
  // expected part is therefore sharedStrings.xml and not the worksheet.
  add("rich-text shared string", kXlsx,
      xlsx(x_row(1, {x_shared("A1", 0), x_shared("B1", 1)}), {si_text("Owner"), si_runs({"Dana ", "Kim"})}),
      "Dana Kim", "Lee Hall", "xl/sharedStrings.xml");
  // The slide's own text is harmless filler; the value is found by following the slide's
  // relationship to its notes.
  add("speaker notes", DocumentFormat::Pptx,
      pptx(a_paragraph({"Roadmap"}), a_paragraph({"Remind Priya Rao about the budget"})),
      "Priya Rao", "Anna Berg", "ppt/notesSlides/notesSlide1.xml");
  // The original and the replacement are given as plain text, but the part holds the ampersand as
  // an entity, so a search of the raw XML for the original finds nothing.
  add("value with an ampersand", kDocx, docx(with_body(w_paragraph("Supplier: Smith & Wesson Ltd"))),
      "Smith & Wesson", "Jones & Co", "word/document.xml");
  return routes;
}

// Puts the same sentence in the body as ordinary text and in a .bin part as UTF-16, where its 16
// characters take 32 bytes. The named part is the binary one.
LeakRoute embedded_binary_route() {
  Docx d;
  d.body = w_paragraph("Owner: Jack Ryan");
  // The entry is stored without compression, so these bytes appear unchanged in the finished
  // archive.
  d.extra.push_back({"word/embeddings/oleObject1.bin",
                     std::string("\xD0\xCF\x11\xE0\x01\x02", 6) + utf16le("Owner: Jack Ryan") + std::string(8, '\0'),
                     zip::kStored});
  return {"embedded binary", DocumentFormat::Docx, docx(d), "Jack Ryan", "Sam Wood", "word/embeddings/oleObject1.bin"};
}

}  // namespace zerav::fixtures
