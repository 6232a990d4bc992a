// The restorer's algorithm in its plainest form: at each position, compare the front of
// the text with every replacement in turn. Tests hold StreamRestorer to this output and
// the benchmark measures against it; nothing in the daemon uses it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shared/utf8.h"
#include "vault/session_vault.h"

namespace zerav {

/// Same contract as StreamRestorer, without any search structure.
class PlainScanRestorer {
 public:
  explicit PlainScanRestorer(const SessionVault& vault) { update(vault); }

  /// Takes the vault's replacements again; held text stays.
  void update(const SessionVault& vault) {
    fakes_.clear();
    for (std::string_view fake : vault.all_fakes()) {
      if (!fake.empty()) fakes_.emplace_back(fake);
    }
    std::stable_sort(fakes_.begin(), fakes_.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
  }

  void discard_pending() { pending_.clear(); }

  /// Restored text that can be shown now; keeps back a tail that may grow into a replacement.
  std::string process_chunk(std::string_view chunk, const SessionVault& vault) {
    pending_.append(chunk);
    std::string out;
    if (fakes_.empty()) {
      out.swap(pending_);
      return out;
    }
    // `rest` is what is left of pending; the front is dropped once, at the end.
    std::string_view rest = pending_;
    while (!rest.empty()) {
      switch (scan_at(rest, vault, out)) {
        case Step::kHold:
          pending_.erase(0, pending_.size() - rest.size());
          return out;
        case Step::kMatched:
          break;
        case Step::kNoMatch: {
          const std::size_t n = std::min(
              utf8_sequence_length(static_cast<unsigned char>(rest.front())), rest.size());
          out.append(rest.substr(0, n));
          rest.remove_prefix(n);
          break;
        }
      }
    }
    pending_.clear();
    return out;
  }

  /// Ends the answer: restores the held text without waiting for longer replacements.
  std::string finish(const SessionVault& vault) {
    std::string out;
    std::string_view rest = pending_;
    while (!rest.empty()) {
      const auto fake = std::find_if(fakes_.begin(), fakes_.end(),
                                     [&](const std::string& f) { return rest.starts_with(f); });
      if (fake != fakes_.end()) {
        out.append(vault.get_original(*fake).value_or(*fake));
        rest.remove_prefix(fake->size());
        continue;
      }
      const std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(rest.front())), rest.size());
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    pending_.clear();
    return out;
  }

  const std::string& pending() const { return pending_; }
  const std::vector<std::string>& fakes() const { return fakes_; }

 private:
  enum class Step { kMatched, kHold, kNoMatch };

  Step scan_at(std::string_view& rest, const SessionVault& vault, std::string& out) const {
    for (const std::string& fake : fakes_) {
      if (rest.starts_with(fake)) {
        out.append(vault.get_original(fake).value_or(fake));
        rest.remove_prefix(fake.size());
        return Step::kMatched;
      }
      if (rest.size() <= fake.size() && std::string_view(fake).starts_with(rest)) {
        return Step::kHold;
      }
    }
    return Step::kNoMatch;
  }

  std::string pending_;
  std::vector<std::string> fakes_;
};

}  // namespace zerav
