// The boundary of the PDF module (zerav-pdf.so): the one place where qpdf reads a
// document, and where the page-text reader (zerav-pdf-text, pdf_text_process.h) is run. The daemon loads the module on the first PDF (pdf_module.h), so only
// plain C types cross: bytes in, bytes out, a status instead of exceptions.
//
// The module reads what needs the libraries (the object model, page text) and hands back
// raw items; decoding PDF text strings and reading the XMP packet happen on the caller's
// side, where the rest of the document library lives.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// Raised whenever the layout of ZeravPdfModule or the meaning of a field changes.
inline constexpr std::uint32_t kZeravPdfModuleVersion = 5;

enum ZeravPdfItemKind : int {
  kZeravPdfPageText = 0,    // UTF-8 text of one page
  kZeravPdfTextString = 1,  // a PDF text string as stored: UTF-16BE or UTF-8 with a BOM, else PDFDocEncoding
  kZeravPdfXmp = 2,         // the XMP metadata packet, decoded from its stream
  kZeravPdfFile = 3,        // a whole PDF file
  kZeravPdfOriginal = 4,    // an original that a searched document holds, as UTF-8
};

enum ZeravPdfStatus : int {
  kZeravPdfOk = 0,
  kZeravPdfParseError = 1,  // message: "PDF parse error: ..."
  kZeravPdfEncrypted = 2,   // message: "PDF is encrypted"
  kZeravPdfIncomplete = 3,  // rebuild: an original stays where it cannot be rewritten; message: where.
                            // search: the document or a file in it cannot be searched
};

struct ZeravPdfItem {
  int kind;  // ZeravPdfItemKind
  const char* id;
  std::size_t id_size;
  const char* bytes;
  std::size_t size;
};

/// Owned by the module until passed to `release`.
struct ZeravPdfResult {
  int status;  // ZeravPdfStatus
  const char* message;
  std::size_t message_size;
  const ZeravPdfItem* items;  // in reading order: pages, then the other text a reader sees
  std::size_t item_count;
};

/// One original and the text that takes its place.
struct ZeravPdfPair {
  const char* original;
  std::size_t original_size;
  const char* replacement;
  std::size_t replacement_size;
};

/// A page-text reader (zerav-pdf-text, beside the module) that the caller started for one
/// file before the call, so that the reader loads its libraries while the module is loaded
/// and reads the file's structure: the socket the file goes in by, the pipe its text comes
/// out of, and its process. -1 for none: the module then starts its own. The module owns
/// what it is handed from the call on.
struct ZeravPdfReader {
  int input;
  int output;
  int pid;
};

struct ZeravPdfModule {
  std::uint32_t version;  // kZeravPdfModuleVersion of the module's build
  std::uint32_t size;     // sizeof(ZeravPdfModule) of the module's build
  /// Never throws; null only when memory ran out.
  ZeravPdfResult* (*extract)(const char* bytes, std::size_t size, ZeravPdfReader reader);
  /// The redacted copy as one kZeravPdfFile item: a complete new file in which every
  /// original is replaced where a reader sees it and in every string; kZeravPdfIncomplete
  /// when an attached file holds one. Never throws; null only when memory ran out.
  ZeravPdfResult* (*rebuild)(const char* bytes, std::size_t size, const ZeravPdfPair* pairs, std::size_t count);
  /// The originals that a document held inside another one holds, as the rebuild searches
  /// an attached file: in its bytes as text, in what a reader sees of it (white space
  /// collapsed) and in its own attached files. One kZeravPdfOriginal item each;
  /// kZeravPdfIncomplete when it or a file in it cannot be searched, or lies too deep:
  /// `nesting` counts the documents it lies in. Never throws; null only when memory ran out.
  ZeravPdfResult* (*search)(const char* bytes, std::size_t size, const ZeravPdfPair* pairs, std::size_t count,
                            int nesting);
  void (*release)(ZeravPdfResult* result);
};

/// The module's single export.
const ZeravPdfModule* zerav_pdf_module(void);

}  // extern "C"

inline constexpr const char* kZeravPdfModuleSymbol = "zerav_pdf_module";
