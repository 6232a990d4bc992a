// Uploads in progress: a file announced by `redact_file` whose base64 pieces arrive in
// `file_chunk` requests, in any order, and are joined once the last one is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zerav {

/// Most pieces one upload may announce: a slot is kept for each from the start.
inline constexpr std::uint32_t kMaxUploadChunks = 65'536;
/// Most base64 text held for one upload (about 96 MiB of file).
inline constexpr std::size_t kMaxUploadTextBytes = 128ull << 20;
/// Most base64 text held across all uploads in progress.
inline constexpr std::size_t kMaxPendingTextBytes = 256ull << 20;
/// Most uploads in progress; a new one beyond it drops the oldest.
inline constexpr std::size_t kMaxPendingUploads = 16;

class PendingFileUpload {
 public:
  PendingFileUpload(std::string session_id, std::string filename, std::uint32_t total_chunks,
                    std::optional<std::string> auth_token);

  /// Stores piece `index` (a resent piece replaces the earlier one; an index outside the
  /// announced count is ignored). True when every piece is in.
  bool add_chunk(std::uint32_t index, std::string text);
  /// The file's bytes: each piece decoded by itself, in index order. A piece that does
  /// not decode is left out and logged.
  std::string assemble() const;
  /// Lets go of the pieces once they are assembled.
  void drop_chunks() {
    chunks_ = {};
    held_bytes_ = 0;
  }

  /// Base64 text held now.
  std::size_t held_bytes() const { return held_bytes_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& filename() const { return filename_; }
  const std::optional<std::string>& auth_token() const { return auth_token_; }
  std::uint32_t total_chunks() const { return static_cast<std::uint32_t>(chunks_.size()); }

 private:
  std::string session_id_;
  std::string filename_;
  std::vector<std::optional<std::string>> chunks_;
  std::optional<std::string> auth_token_;
  std::size_t missing_ = 0;
  std::size_t held_bytes_ = 0;
};

/// The uploads in progress by upload id, bounded in number and in the text they hold.
class PendingUploads {
 public:
  /// Registers an upload, replacing one with the same id. The oldest others are dropped
  /// (and logged) while there are too many.
  void start(const std::string& id, PendingFileUpload upload);
  PendingFileUpload* find(const std::string& id);
  /// Removes and returns the upload.
  std::optional<PendingFileUpload> take(const std::string& id);
  void erase(const std::string& id);
  /// Makes room for `more` bytes of text for upload `keep`: drops the oldest other uploads
  /// (logged) until the total would fit. False when `keep` alone would pass its own cap.
  bool make_room(const std::string& keep, std::size_t more);
  std::size_t size() const { return uploads_.size(); }

 private:
  void drop_oldest_except(const std::string& keep);
  std::size_t held_bytes() const;

  std::unordered_map<std::string, PendingFileUpload> uploads_;
  std::deque<std::string> order_;  // ids, oldest first
};

}  // namespace zerav
