/*
 * Keeps two hash maps in step: one from each original to its latest entry, one from each
 * restorable replacement back to its original. Storing updates both, lookups and listings read
 * only the second, and emptying clears both. Every change draws a fresh number from a process-wide
 * counter, while a move hands the number over along with the pairs.
 */
#include "vault/session_vault.h"

#include <atomic>
#include <utility>

namespace zerav {
namespace {

// Relaxed order is enough because only the uniqueness of the number matters, and fetch_add gives
// no two threads the same one. The first value handed out is 1.
std::uint64_t next_revision() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

SessionVault::SessionVault() : revision_(next_revision()) {}

SessionVault::~SessionVault() { destroy(); }

SessionVault::SessionVault(SessionVault&& other) noexcept
    : original_to_fake_(std::move(other.original_to_fake_)),
      fake_to_original_(std::move(other.fake_to_original_)),
      revision_(other.revision_) {
  // A moved-from map is valid but its contents are unspecified, so the source is cleared
  // explicitly; that also gives it a new revision, as its old one now belongs to this vault.
  other.destroy();
}

SessionVault& SessionVault::operator=(SessionVault&& other) noexcept {
  if (this != &other) {
    destroy();
    original_to_fake_ = std::move(other.original_to_fake_);
    fake_to_original_ = std::move(other.fake_to_original_);
    revision_ = other.revision_;
    other.destroy();
  }
  return *this;
}

void SessionVault::store_mapping_with_restore(std::string original, std::string fake,
                                              EntityCategory category, bool restore) {
  revision_ = next_revision();
  if (restore) {
    auto it = fake_to_original_.find(std::string_view(fake));
    if (it != fake_to_original_.end()) {
      it->second = original;
    } else {
      fake_to_original_.emplace(fake, original);
    }
  } else if (auto it = fake_to_original_.find(std::string_view(fake));
             it != fake_to_original_.end()) {
    fake_to_original_.erase(it);
  }
  // Built only after the reverse map is updated, because `fake` is moved from here. The flag
  // records what this store asked for; a later store of the same replacement under another
  // original does not alter it.
  VaultEntry entry{std::move(fake), restore, category};
  auto it = original_to_fake_.find(std::string_view(original));
  if (it != original_to_fake_.end()) {
    it->second = std::move(entry);
  } else {
    original_to_fake_.emplace(std::move(original), std::move(entry));
  }
}

std::optional<std::string_view> SessionVault::get_original(std::string_view fake) const {
  if (fake_to_original_.empty()) return std::nullopt;
  auto it = fake_to_original_.find(fake);
  if (it == fake_to_original_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string_view> SessionVault::all_fakes() const {
  std::vector<std::string_view> fakes;
  fakes.reserve(fake_to_original_.size());
  for (const auto& [fake, original] : fake_to_original_) fakes.emplace_back(fake);
  return fakes;
}

void SessionVault::destroy() {
  // clear() keeps the bucket array, so a session that refills its vault does not rehash.
  original_to_fake_.clear();
  fake_to_original_.clear();
  revision_ = next_revision();
}

}  // namespace zerav
