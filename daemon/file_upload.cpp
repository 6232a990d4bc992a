/*
 * Collects base64 chunks per upload and keeps their number and size within limits.
 * PendingFileUpload counts empty slots and held text as chunks arrive, so completion and size are
 * known without a scan of its slots. PendingUploads pairs a map by id with order_, a queue of the
 * same ids by age; start and erase change both together, and the dropping of old uploads relies on
 * that.
 */
#include "daemon/file_upload.h"

#include <algorithm>

#include "daemon/logging.h"
#include "shared/base64.h"

namespace zerav {

PendingFileUpload::PendingFileUpload(std::string session_id, std::string filename, std::uint32_t total_chunks,
                                     std::optional<std::string> auth_token)
    : session_id_(std::move(session_id)),
      filename_(std::move(filename)),
      chunks_(total_chunks),
      auth_token_(std::move(auth_token)),
      missing_(total_chunks) {}

bool PendingFileUpload::add_chunk(std::uint32_t index, std::string text) {
  if (index < chunks_.size()) {
    auto& slot = chunks_[index];
    if (slot) {
      held_bytes_ -= slot->size();
    } else {
      --missing_;
    }
    held_bytes_ += text.size();
    slot = std::move(text);
  }
  return missing_ == 0;
}

std::string PendingFileUpload::assemble() const {
  std::string bytes;
  // Four base64 characters carry three bytes, so 8 characters reserve 6.
  bytes.reserve(held_bytes_ / 4 * 3);
  for (const auto& slot : chunks_) {
    if (!slot) continue;
    auto decoded = base64_decode(*slot);
    if (!decoded) {
      log_message(LogEvent::Level::Error, kFileUploadTarget, "Failed to decode base64 chunk during assembly",
                  {{"error", decoded.error()}});
      continue;
    }
    bytes += *decoded;
  }
  return bytes;
}

void PendingUploads::start(const std::string& id, PendingFileUpload upload) {
  // Erasing first moves a reused id to the back of order_ and keeps its old entry from pushing
  // another upload out.
  erase(id);
  while (uploads_.size() >= kMaxPendingUploads) drop_oldest_except(id);
  uploads_.insert_or_assign(id, std::move(upload));
  order_.push_back(id);
}

PendingFileUpload* PendingUploads::find(const std::string& id) {
  const auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : &it->second;
}

std::optional<PendingFileUpload> PendingUploads::take(const std::string& id) {
  const auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  std::optional<PendingFileUpload> out(std::move(it->second));
  erase(id);
  return out;
}

void PendingUploads::erase(const std::string& id) {
  // Stops here for an unknown id, as erasing end() from the deque is undefined.
  if (uploads_.erase(id) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), id));
}

std::size_t PendingUploads::held_bytes() const {
  std::size_t total = 0;
  for (const auto& [id, upload] : uploads_) total += upload.held_bytes();
  return total;
}

bool PendingUploads::make_room(const std::string& keep, std::size_t more) {
  const PendingFileUpload* upload = find(keep);
  // The upload's own cap comes first, so one that cannot fit costs no other upload its place.
  if (upload == nullptr || upload->held_bytes() + more > kMaxUploadTextBytes) return false;
  while (held_bytes() + more > kMaxPendingTextBytes && uploads_.size() > 1) drop_oldest_except(keep);
  return true;
}

void PendingUploads::drop_oldest_except(const std::string& keep) {
  for (const auto& id : order_) {
    if (id == keep) continue;
    log_warn("Dropped a pending file upload to stay within limits", {{"id", id}});
    // id refers into order_, which erase changes, so the key is copied, and the loop is left
    // before its iterators are used again.
    const std::string dropped = id;
    erase(dropped);
    return;
  }
}

}  // namespace zerav
