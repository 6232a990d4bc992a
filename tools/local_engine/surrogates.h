// Realistic stand-ins for private values, derived deterministically from the value
// itself so that the same text always gets the same answer.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "tools/local_engine/detectors.h"

namespace zerav {

/// A stand-in for `original` of `kind`; `attempt` 0, 1, 2, ... gives other candidates
/// for when an earlier one cannot be used. Shapes: names from a fixed list, e-mail
/// addresses at example.com/.net/.org, phone numbers in the 555-01xx range in the
/// original's layout, Luhn-valid card numbers and checksum-valid IBANs of the same
/// length and layout, social security numbers with a never-issued 9xx area, IPs from
/// the documentation ranges, dates of birth moved within their year in the same
/// format, and a fixed "[omitted ...]" text for secrets.
std::string surrogate_candidate(ValueKind kind, std::string_view original, unsigned attempt);

/// The replacements chosen for one text: the same original always gets the same
/// replacement, two originals never share one (so a restored answer is unambiguous),
/// and a replacement never contains its original nor occurs anywhere in the text.
class SurrogateBook {
 public:
  explicit SurrogateBook(std::string_view text) : text_(text) {}

  std::string replacement_for(ValueKind kind, std::string_view original);

 private:
  bool usable(ValueKind kind, std::string_view original, std::string_view candidate) const;

  std::string_view text_;
  std::map<std::string, std::string, std::less<>> chosen_;
  std::set<std::string, std::less<>> used_;
};

}  // namespace zerav
