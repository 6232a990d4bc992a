#include "tools/local_engine/checksums.h"

#include <string>

namespace zerav {

bool luhn_valid(std::string_view digits) {
  int sum = 0;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it < '0' || *it > '9') continue;
    int d = *it - '0';
    if (count % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    ++count;
  }
  return count > 0 && sum % 10 == 0;
}

char luhn_check_digit(std::string_view payload) {
  // The check digit sits in the rightmost position, so the payload's own rightmost
  // digit is the first one doubled.
  int sum = 0;
  int position = 0;
  for (auto it = payload.rbegin(); it != payload.rend(); ++it, ++position) {
    int d = *it - '0';
    if (position % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

int iban_mod97(std::string_view iban) {
  std::string compact;
  for (char c : iban) {
    if (c == ' ') continue;
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return -1;
    compact.push_back(c);
  }
  if (compact.size() < 5) return -1;
  std::string rearranged = compact.substr(4) + compact.substr(0, 4);
  int remainder = 0;
  for (char c : rearranged) {
    if (c >= '0' && c <= '9') {
      remainder = (remainder * 10 + (c - '0')) % 97;
    } else {
      remainder = (remainder * 100 + (c - 'A' + 10)) % 97;
    }
  }
  return remainder;
}

}  // namespace zerav
