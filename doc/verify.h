// The check after a rebuild: the output is read again, the way an independent reader
// would read it, and no original of the map may be left in it.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "doc/detect.h"
#include "doc/error.h"
#include "doc/text_replacer.h"

namespace zerav {

/// Incomplete ("redaction incomplete: 2 values remain in word/header1.xml,
/// word/embeddings/oleObject1.bin") when some original is still seen, outside the
/// replacements written; never names the values. XML parts are read for their text and
/// attribute values, embedded Office packages recursively, embedded PDFs by their text
/// as a reader sees it and by their attached files, the streams of embedded objects (OLE
/// compound files) each as a part, and every other part, those PDFs and objects included,
/// byte for byte, as UTF-8 and as UTF-16LE. Incomplete
/// ("redaction incomplete: an embedded file cannot be read to be searched: NAME") too
/// when an embedded PDF or object cannot be opened. An output that cannot be read is a
/// Parse error.
std::expected<void, DocError> verify_redacted(std::string_view output, DocumentFormat format,
                                              const ReplacementMap& map);

/// The same reading of a document, giving the originals it still holds, each once: for a
/// document that travels inside another one unchanged. An embedded file that cannot be
/// searched is the Incomplete error above. `nesting` counts the documents it lies in, so
/// that documents inside each other are searched to a bounded depth.
std::expected<std::set<std::string>, DocError> originals_left(std::string_view document, DocumentFormat format,
                                                              const ReplacementMap& map, int nesting = 0);

}  // namespace zerav
