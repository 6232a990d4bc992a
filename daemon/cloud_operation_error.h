// The error of the cloud operation engine: the exchange with the model, the
// verification of its answer, and the pipeline that drives both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zerav {

class CloudOperationError {
 public:
  enum class Kind { Http, Json, MissingContent, Parse, Verification, Auth };

  static CloudOperationError http(std::string cause) { return {Kind::Http, std::move(cause)}; }
  static CloudOperationError json(std::string cause) { return {Kind::Json, std::move(cause)}; }
  static CloudOperationError missing_content() { return {Kind::MissingContent, {}}; }
  static CloudOperationError parse(std::string cause) { return {Kind::Parse, std::move(cause)}; }
  static CloudOperationError verification(std::string cause) { return {Kind::Verification, std::move(cause)}; }
  /// A verification failure whose text ends with text taken from the user's prompt or
  /// the model's answer: `fixed` + `quoted`. The quoted part is kept out of the log.
  static CloudOperationError verification_quoting(std::string_view fixed, std::string_view quoted);
  static CloudOperationError auth(std::string cause) { return {Kind::Auth, std::move(cause)}; }

  Kind kind() const { return kind_; }
  /// The cause after the variant's prefix.
  const std::string& cause() const { return cause_; }
  /// The fixed prefix of the variant followed by the cause, e.g.
  /// "cloud operation verification error: overlapping operations".
  std::string display() const;
  /// Like display(), with any quoted user or model text replaced by its byte length,
  /// e.g. "cloud operation verification error: target_text not found: <12 bytes>".
  std::string log_text() const;

  bool operator==(const CloudOperationError&) const = default;

 private:
  CloudOperationError(Kind kind, std::string cause, std::size_t quoted_from = std::string::npos)
      : kind_(kind), cause_(std::move(cause)), quoted_from_(quoted_from) {}

  Kind kind_;
  std::string cause_;
  std::size_t quoted_from_;
};

}  // namespace zerav
