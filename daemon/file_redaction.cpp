/*
 * Carries an upload from its announcement to the redacted file's pieces. An announcement registers
 * a PendingFileUpload under its request id, and chunks are added to it and answered with a pong
 * until the last slot fills. The request that fills it does the heavy work: the upload leaves the
 * pending set, is joined, redacted against the session's vault, rebuilt, checked and cut into
 * answers. DaemonState holds the pending uploads, vaults and restorers these steps share.
 */
#include "daemon/file_redaction.h"

#include <fmt/format.h>

#include "daemon/logging.h"
#include "doc/detect.h"
#include "doc/extract.h"
#include "doc/rebuild.h"
#include "doc/verify.h"
#include "shared/base64.h"

namespace zerav {
namespace {

using Responses = std::vector<DaemonResponse>;

Responses error(std::string id, std::string message) {
  Responses out;
  out.push_back(response::Error{std::move(id), std::move(message)});
  return out;
}

Responses pong(std::string id) {
  Responses out;
  out.push_back(response::Pong{std::move(id)});
  return out;
}

// The pairs to write into the file: later entities override earlier ones with the same
// original, and an entity whose replacement is its original changes nothing.
ReplacementMap replacement_map(const RedactionResult& result) {
  ReplacementMap map;
  for (const auto& e : result.entities) {
    if (e.replacement != e.original) map.insert_or_assign(e.original, e.replacement);
  }
  return map;
}

struct Redacted {
  std::string bytes;
  std::uint32_t entities_found = 0;
  std::vector<Entity> stored;  // what the redaction stored in the session
};

// A failed file: the answer's text, and the log's, which never quotes the document.
struct FileFailure {
  std::string message;
  std::string log_text;

  // Left implicit so that a std::unexpected holding a DocError converts on return. log_text copies
  // message, which works because message is declared, and so initialised, first.
  FileFailure(const DocError& e) : message(e.display()), log_text(message) {}  // a document error names no value
  FileFailure(std::string m, std::string log) : message(std::move(m)), log_text(std::move(log)) {}
};

std::expected<Redacted, FileFailure> redact_document(std::string bytes, const PendingFileUpload& upload,
                                                     SessionVault& vault, DaemonState& state) {
  ZERAV_TRY(format, detect_format(bytes));
  ZERAV_TRY(extracted, extract_text(bytes, format));
  auto result = redact_with_engine(state.engine, extracted.full_text(), vault, upload.auth_token());
  if (!result) {
    return std::unexpected(FileFailure(DocError::parse(std::move(result.error().message)).display(),
                                       DocError::parse(std::move(result.error().log_text)).display()));
  }
  Redacted out;
  out.entities_found = static_cast<std::uint32_t>(result->entities.size());
  out.stored = result->entities;
  // With no entities the upload goes back byte for byte, with no rebuild and no second reading.
  if (result->entities.empty()) {
    out.bytes = std::move(bytes);
    return out;
  }
  const ReplacementMap map = replacement_map(*result);
  ZERAV_TRY(rebuilt, rebuild_file(bytes, format, map));
  std::string().swap(bytes);  // the upload is not needed any more: keep the peak low
  // Nothing leaves unless a second reading finds no original left in it.
  if (auto clean = verify_redacted(rebuilt, format, map); !clean) return std::unexpected(std::move(clean).error());
  out.bytes = std::move(rebuilt);
  return out;
}

Responses answer_pieces(std::string id, const std::string& filename, Redacted redacted) {
  const std::string& bytes = redacted.bytes;
  // Rounds up: 524,288 bytes make one piece, 524,289 make two.
  const std::size_t pieces = (bytes.size() + kFilePieceBytes - 1) / kFilePieceBytes;
  Responses out;
  out.reserve(pieces + 1);
  out.push_back(response::RedactedFile{id, filename, bytes.size(), static_cast<std::uint32_t>(pieces),
                                       redacted.entities_found});
  for (std::size_t i = 0; i < pieces; ++i) {
    // substr cuts the last piece short. Each piece is encoded by itself, and a full one becomes
    // about 699,000 characters, under the 1,048,576-byte message limit.
    const std::string_view piece = std::string_view(bytes).substr(i * kFilePieceBytes, kFilePieceBytes);
    out.push_back(response::FileChunk{id, static_cast<std::uint32_t>(i), base64_encode(piece)});
  }
  return out;
}

Responses finish_upload(std::string id, PendingFileUpload upload, DaemonState& state) {
  std::string bytes = upload.assemble();
  // Frees the base64 text before the redaction adds its own copies. The session id, filename and
  // token survive this and are read below.
  upload.drop_chunks();
  if (bytes.empty()) {
    log_warn("All chunks received but assembled file is empty (decode failures)", {{"id", id}});
    return error(std::move(id), "File assembly failed: all chunks decoded to empty");
  }
  SessionVault& vault = state.sessions[upload.session_id()];
  auto redacted = redact_document(std::move(bytes), upload, vault, state);
  if (!redacted) {
    log_warn("File redaction failed", {{"error", redacted.error().log_text}});
    return error(std::move(id), std::move(redacted.error().message));
  }
  // Reached only on success, and before the next line moves redacted away.
  follow_redaction(state.restorers[upload.session_id()], vault, redacted->stored);
  return answer_pieces(std::move(id), upload.filename(), std::move(*redacted));
}

}  // namespace

Responses answer_redact_file(request::RedactFile& r, DaemonState& state) {
  if (r.chunks == 0) return error(std::move(r.id), "Empty file (0 chunks)");
  // Checked before the upload is built, because its constructor allocates a slot for each
  // announced chunk.
  if (r.chunks > kMaxUploadChunks) {
    return error(std::move(r.id), fmt::format("File announces too many chunks: {} (at most {})", r.chunks,
                                              kMaxUploadChunks));
  }
  state.pending_uploads.start(
      r.id, PendingFileUpload(std::move(r.session_id), std::move(r.filename), r.chunks, std::move(r.auth_token)));
  return pong(std::move(r.id));
}

Responses answer_file_chunk(request::FileChunk& r, DaemonState& state) {
  PendingFileUpload* upload = state.pending_uploads.find(r.id);
  // Also met by a late chunk, once its upload has completed, been refused for size or been dropped
  // for others.
  if (upload == nullptr) return error(std::move(r.id), "No pending file upload for this ID");
  // make_room may erase other uploads but not this one, and erasing from an unordered_map leaves
  // pointers to the remaining elements valid, so upload can still be used below.
  if (!state.pending_uploads.make_room(r.id, r.data.size())) {
    state.pending_uploads.erase(r.id);
    log_warn("File upload dropped: too large", {{"id", r.id}});
    return error(std::move(r.id), fmt::format("File too large: an upload may hold at most {} bytes of chunk data",
                                              kMaxUploadTextBytes));
  }
  if (!upload->add_chunk(r.index, std::move(r.data))) return pong(std::move(r.id));
  // take cannot come back empty, since find succeeded for this id above. It frees the upload's
  // place before the slow work, and leaves the upload pointer dangling.
  auto complete = state.pending_uploads.take(r.id);
  return finish_upload(std::move(r.id), std::move(*complete), state);
}

}  // namespace zerav
