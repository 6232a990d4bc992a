// The in-memory pairs of one browser session: which replacement stands for which
// original, and which replacements are turned back in the AI's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/types.h"

namespace zerav {

/// What one original was last replaced with.
struct VaultEntry {
  std::string fake;
  bool restore_in_responses = false;
  EntityCategory category = EntityCategory::Person;
  bool operator==(const VaultEntry&) const = default;
};

/// Hashes std::string and std::string_view alike, so that lookups by view copy nothing.
struct VaultStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

/// Keys are compared as exact byte strings: no case folding, no normalisation.
template <typename Value>
using VaultMap = std::unordered_map<std::string, Value, VaultStringHash, std::equal_to<>>;

/// One session's pairs. Never written anywhere; emptied when destroyed or discarded.
/// Move-only, so that private values are not duplicated by accident.
class SessionVault {
 public:
  SessionVault();
  ~SessionVault();
  /// The moved-from vault is left empty.
  SessionVault(SessionVault&& other) noexcept;
  SessionVault& operator=(SessionVault&& other) noexcept;
  SessionVault(const SessionVault&) = delete;
  SessionVault& operator=(const SessionVault&) = delete;

  /// Records that `fake` replaced `original`. With `restore`, `fake` leads back to
  /// `original` from now on (whatever it led to before); without, `fake` stops leading
  /// anywhere. The by-original entry is replaced either way; an original's earlier
  /// replacement keeps leading back to it.
  void store_mapping_with_restore(std::string original, std::string fake,
                                  EntityCategory category, bool restore);

  /// The original behind a restorable replacement, or nothing. The view borrows the
  /// vault's string and stays valid until the vault is next changed.
  std::optional<std::string_view> get_original(std::string_view fake) const;

  /// Every restorable replacement once, in no promised order; views as for get_original.
  std::vector<std::string_view> all_fakes() const;

  /// Removes every pair. Allocated capacity is kept and the vault stays usable.
  void destroy();

  /// Changes with every store and every emptying, and is never the same for two states
  /// of any two vaults in the process: views taken at one revision stay valid while the
  /// revision stands, which lets readers keep them instead of looking them up again.
  std::uint64_t revision() const { return revision_; }

  /// By original: the latest replacement of each original ever stored.
  const VaultMap<VaultEntry>& original_to_fake() const { return original_to_fake_; }
  /// By replacement: only the replacements that are restored, with their original.
  const VaultMap<std::string>& fake_to_original() const { return fake_to_original_; }

 private:
  VaultMap<VaultEntry> original_to_fake_;
  VaultMap<std::string> fake_to_original_;
  std::uint64_t revision_;
};

}  // namespace zerav
