/*
 * Builds an error's two texts from its kind, its cause and the offset where quoted text starts:
 * display() gives the whole cause, while log_text() replaces everything from that offset on with a
 * byte count.
 */
#include "daemon/cloud_operation_error.h"

#include <fmt/format.h>

namespace zerav {
namespace {

std::string_view prefix(CloudOperationError::Kind kind) {
  using Kind = CloudOperationError::Kind;
  switch (kind) {
    case Kind::Http: return "cloud operation HTTP error: ";
    case Kind::Json: return "cloud operation JSON error: ";
    // The one prefix without a closing colon, since missing_content() leaves the cause empty.
    case Kind::MissingContent: return "cloud operation response did not include message content";
    case Kind::Parse: return "cloud operation parse error: ";
    case Kind::Verification: return "cloud operation verification error: ";
    case Kind::Auth: return "cloud operation auth error: ";
  }
  return "cloud operation error: ";
}

}  // namespace

CloudOperationError CloudOperationError::verification_quoting(std::string_view fixed, std::string_view quoted) {
  std::string cause;
  cause.reserve(fixed.size() + quoted.size());
  cause.append(fixed).append(quoted);
  // The length of `fixed` is the offset at which log_text() cuts the cause.
  return {Kind::Verification, std::move(cause), fixed.size()};
}

std::string CloudOperationError::display() const { return std::string(prefix(kind_)) + cause_; }

std::string CloudOperationError::log_text() const {
  if (quoted_from_ == std::string::npos) return display();
  return fmt::format("{}{}<{} bytes>", prefix(kind_), std::string_view(cause_).substr(0, quoted_from_),
                     cause_.size() - quoted_from_);
}

}  // namespace zerav
