// Reading and rewriting the XML parts of word-processing and presentation packages.
//
// Text parts, by package (entry names are exact and case-sensitive; "N" is any name
// without a slash):
//   both   docProps/core.xml, docProps/app.xml, docProps/custom.xml (author, last
//          editor, title, company, custom properties), customXml/itemN.xml (data that
//          content controls show, refilled from there when the file is opened) and
//          every relationship part (*.rels: external hyperlink and template targets)
//   DOCX   word/document.xml (the body), word/headerN.xml, word/footerN.xml,
//          word/footnotes.xml, word/endnotes.xml, word/comments.xml, word/people.xml
//          (reviewers), word/glossary/document.xml (building blocks),
//          word/settings.xml (document variables, mail-merge queries),
//          word/charts/chartN.xml, word/diagrams/dataN.xml, word/diagrams/drawingN.xml
//   PPTX   ppt/slides/slideN.xml, ppt/notesSlides/notesSlideN.xml, ppt/comments/N.xml,
//          ppt/commentAuthors.xml, ppt/authors.xml, ppt/slideLayouts/slideLayoutN.xml,
//          ppt/slideMasters/slideMasterN.xml, ppt/notesMasters/notesMasterN.xml,
//          ppt/handoutMasters/handoutMasterN.xml, ppt/charts/chartN.xml,
//          ppt/diagrams/dataN.xml, ppt/diagrams/drawingN.xml
// The body and the slides are read by their own rules (docx_body_units,
// pptx_slide_units) and then by extra_units; every other text part by part_units. All of
// them, and every other markup part of the package (themes, styles, settings), are
// rewritten by rewrite_xml_part.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "doc/detect.h"
#include "doc/text_replacer.h"
#include "doc/text_unit.h"

namespace zerav {

/// True for the entries listed above for `format` (never for Pdf or Xlsx).
bool is_text_part(std::string_view entry_name, DocumentFormat format);

/// The body of word/document.xml: one unit per closed paragraph with text, "para_<n>"
/// with n counting every closed paragraph from 0; text only from t inside r inside p.
/// Fails with the XML reader's message.
std::expected<std::vector<TextUnit>, std::string> docx_body_units(std::string_view xml);

/// A slide: one unit per non-empty text inside a t element, each with id `entry_name`.
std::expected<std::vector<TextUnit>, std::string> pptx_slide_units(std::string_view xml,
                                                                   std::string_view entry_name);

/// Every text a reader of the part can see, in document order, ids "<entry_name>#<n>"
/// from 0: per paragraph its joined shown text, its deleted text and its field
/// instructions; each piece of character data outside paragraphs (properties, chart
/// values, legacy comments); the text-bearing attributes (authors, initials, user ids,
/// alt texts, titles, tooltips, field instructions, comment authors' names) and the
/// targets of external relationships.
std::expected<std::vector<TextUnit>, std::string> part_units(std::string_view xml,
                                                             std::string_view entry_name);

/// part_units without the texts that `known` (the part's own rule) already yields, one
/// for one: deleted text, text lost to a text box, a slide paragraph split over runs.
std::expected<std::vector<TextUnit>, std::string> extra_units(std::string_view xml,
                                                              std::string_view entry_name,
                                                              const std::vector<TextUnit>& known);

/// Applies `replacer` to the text a reader sees: each paragraph's joined streams (a match
/// may span runs: the replacement goes where the match starts, the rest of the match is
/// removed from the following text elements, and a break or tab element inside it stays),
/// every other piece of character data,
/// every attribute value but identifiers and numbers alone (is_markup_attribute), and
/// comments. Any run of white space matches any run of white space in an original (a
/// break reads as a line feed, a tab element as a tab). Values are unescaped before
/// matching and escaped when written; every other byte is copied, so a part without a
/// match comes back identical. `replaced` receives the number of matches.
std::expected<std::string, std::string> rewrite_xml_part(std::string_view xml, const TextReplacer& replacer,
                                                         std::size_t& replaced);

/// Everything rewrite_xml_part matches on, unescaped: each paragraph's joined streams,
/// every other piece of character data, attribute values but identifiers and numbers
/// alone, and comments.
/// Strings of XML white space only are left out.
std::expected<std::vector<std::string>, std::string> visible_strings(std::string_view xml);

}  // namespace zerav
