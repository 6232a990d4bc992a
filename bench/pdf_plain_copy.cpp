/*
 * Has qpdf parse a PDF from the caller's memory and write it back to memory, returning the size of
 * the result. Library exceptions end here as 0, because the function is called through a C
 * interface, found by its symbol name.
 */
#include "bench/pdf_plain_copy.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <memory>
#include <string>

extern "C" __attribute__((visibility("default"))) std::size_t zerav_pdf_plain_copy(const char* pdf, std::size_t size) {
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    document.processMemoryFile("bench", pdf, size);
    QPDFWriter writer(document);
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
    // Handed over as a string, as the redacted copy is.
    const std::string copy(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
    return copy.size();
  } catch (const std::exception&) {
    return 0;
  }
}
