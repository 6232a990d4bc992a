// The error of the document library: every failure to detect, read, extract or rebuild a
// document is one of these, shown to the user through display().
#pragma once

#include <string>

namespace zerav {

struct DocError {
  enum class Kind { UnsupportedFormat, Parse, Encrypted, Io, NoText, Incomplete };

  static DocError unsupported_format(std::string message) { return {Kind::UnsupportedFormat, std::move(message)}; }
  static DocError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static DocError encrypted(std::string message) { return {Kind::Encrypted, std::move(message)}; }
  static DocError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static DocError no_text() { return {Kind::NoText, {}}; }
  static DocError incomplete(std::string message) { return {Kind::Incomplete, std::move(message)}; }

  /// The kind's fixed prefix followed by the message, e.g. "failed to parse file: ...";
  /// NoText has a fixed text and no message.
  std::string display() const;

  bool operator==(const DocError&) const = default;

  Kind kind;
  std::string message;
};

}  // namespace zerav
