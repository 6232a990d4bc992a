/*
 * Builds the text shown for a DocError from a prefix chosen by its kind and the message, which
 * NoText leaves out.
 */
#include "doc/error.h"

namespace zerav {

std::string DocError::display() const {
  switch (kind) {
    case Kind::UnsupportedFormat: return "unsupported file format: " + message;
    case Kind::Parse: return "failed to parse file: " + message;
    case Kind::Encrypted: return "file is encrypted: " + message;
    case Kind::Io: return "I/O error: " + message;
    case Kind::NoText: return "no extractable text content in file";
    case Kind::Incomplete: return "redaction incomplete: " + message;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "document error: " + message;
}

}  // namespace zerav
