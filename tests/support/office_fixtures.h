// Small Office packages built in memory for tests: the parts a program needs to open
// each kind, and places to put text wherever a reader of the file would find it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "doc/detect.h"

namespace zerav::fixtures {

/// One archive entry: its content as a reader gets it and the method it is written with.
struct Part {
  std::string name;
  std::string content;
  std::uint16_t method = 8;
};

/// The parts in order, written with ZipWriter; a part it refuses throws std::logic_error.
std::string zip_of(const std::vector<Part>& parts);

/// An entry written exactly as described: `data` as it sits in the archive (already
/// compressed), with the CRC-32 and uncompressed size it declares, true or not.
struct RawPart {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t size = 0;
};

/// A plain ZIP archive (no ZIP64) of `parts`, written by hand around ZipWriter's checks.
std::string raw_zip(const std::vector<RawPart>& parts);
/// A stored RawPart whose CRC-32 and size are true.
RawPart stored(std::string name, std::string content);

/// `text` as XML character data or attribute value.
std::string xml_escape(std::string_view text);

// ---- word-processing documents --------------------------------------------------------

struct Docx {
  std::string body;         ///< markup inside w:body (paragraphs)
  std::string header;       ///< paragraphs of word/header1.xml; no header when empty
  std::string footer;       ///< paragraphs of word/footer1.xml; no footer when empty
  std::string footnote;     ///< paragraphs of footnote 1 in word/footnotes.xml
  std::string comment;      ///< paragraphs of comment 0 in word/comments.xml
  std::string link_target;  ///< external target of relationship "rIdLink" (see w_hyperlink)
  std::string creator;      ///< dc:creator of docProps/core.xml; no properties part when empty
  std::vector<Part> extra;  ///< further entries, after the others
  std::uint16_t method = 8; ///< how the package's own parts are written
};

std::string docx(const Docx& d);

/// A paragraph of one run.
std::string w_paragraph(std::string_view text);
/// A paragraph with one run per piece, every other one bold, so that a program keeps them apart.
std::string w_runs(std::initializer_list<std::string_view> pieces);
/// A paragraph whose `kept` text is followed by the tracked deletion of `deleted`.
std::string w_deleted(std::string_view kept, std::string_view deleted);
/// A paragraph holding `outer` and a text box whose own paragraph holds `inner`.
std::string w_text_box(std::string_view outer, std::string_view inner);
/// A paragraph whose `text` links to relationship "rIdLink".
std::string w_hyperlink(std::string_view text);

// ---- spreadsheets -------------------------------------------------------------------

/// A workbook of one sheet, "Sheet1", with `rows` inside its sheetData, and the inner
/// markup of each shared string (no shared strings part when there is none).
std::string xlsx(std::string_view rows, const std::vector<std::string>& shared = {});

/// A row (1-based number) of cells.
std::string x_row(int number, std::initializer_list<std::string_view> cells);
std::string x_inline(std::string_view ref, std::string_view text);
std::string x_number(std::string_view ref, std::string_view value);
std::string x_shared(std::string_view ref, int index);
/// The inner markup of a shared string: plain, or in runs (every other one bold).
std::string si_text(std::string_view text);
std::string si_runs(std::initializer_list<std::string_view> pieces);

// ---- presentations ------------------------------------------------------------------

/// A presentation of one slide with `slide` (a:p paragraphs) in its one text box, and
/// `notes` as its speaker notes (no notes part when empty).
std::string pptx(std::string_view slide, std::string_view notes = {});

/// A DrawingML paragraph with one run per piece.
std::string a_paragraph(std::initializer_list<std::string_view> pieces);

// ---- where private text hides -----------------------------------------------------------

/// A document whose one private value sits in one place a reader of the file sees.
struct LeakRoute {
  std::string name;
  DocumentFormat format;
  std::string bytes;
  std::string original;
  std::string replacement;
  std::string part;  ///< the entry that holds the original
};

/// One route per place: runs, header, footer, footnote, comment, tracked deletion, text
/// box, hyperlink target, author, inline string, number, rich shared string, speaker
/// notes, and a value with "&" in it.
std::vector<LeakRoute> leak_routes();

/// A document whose value also sits, as UTF-16LE, in word/embeddings/oleObject1.bin,
/// a binary part no rewrite can clean.
LeakRoute embedded_binary_route();

}  // namespace zerav::fixtures
