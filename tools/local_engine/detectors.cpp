#include "tools/local_engine/detectors.h"

#include <algorithm>
#include <map>

#include "tools/local_engine/finders.h"
#include "tools/local_engine/surrogates.h"
#include "tools/local_engine/text_context.h"

namespace zerav {
namespace {

// Confidences stay at or above 0.95 so that the daemon's default threshold (0.9)
// keeps every operation.
constexpr OperationPolicy kApiKey{"omit", "api_keys_tokens", "code_secret", "redact", false, 0.99f,
                                  "API key or access token", "Credentials must never reach the provider."};
constexpr OperationPolicy kCard{"transform", "credit_cards_cvv", "credit_card", "redact", false, 0.98f,
                                "payment card number", "Luhn-valid card number is a payment credential."};
constexpr OperationPolicy kIban{"transform", "bank_accounts", "digital_id", "redact", false, 0.98f,
                                "bank account number", "IBAN with a valid checksum identifies an account."};
constexpr OperationPolicy kSsn{"transform", "social_security", "national_id", "redact", false, 0.98f,
                               "social security number", "Government ID."};
constexpr OperationPolicy kEmail{"transform", "email_addresses", "email", "redact", true, 0.99f,
                                 "email address", "Direct contact point."};
constexpr OperationPolicy kPhone{"transform", "phone_numbers", "phone", "redact", true, 0.97f,
                                 "phone number", "Direct contact point."};
constexpr OperationPolicy kIp{"transform", "ip_addresses", "digital_id", "redact", true, 0.95f,
                              "IP address", "Network address can locate the user."};
constexpr OperationPolicy kBirthDate{"shift", "dates_of_birth", "date_of_birth", "shift", false, 0.97f,
                                     "date of birth", "Exact birth date moved within its year."};
constexpr OperationPolicy kProvider{"transform", "doctor_provider_names", "person", "redact", true, 0.96f,
                                    "provider name", "Names the user's care provider."};
constexpr OperationPolicy kPerson{"transform", "full_names", "person", "redact", true, 0.96f,
                                  "person name", "Direct identity."};

bool is_name(ValueKind kind) {
  return kind == ValueKind::PersonName || kind == ValueKind::TitledName || kind == ValueKind::ProviderName;
}

// A name found after its cue is just as private where it stands again without one.
void add_repeated_names(std::string_view text, Findings& findings) {
  std::map<std::string_view, ValueKind> names;
  for (const Finding& f : findings) {
    if (is_name(f.kind)) names.emplace(text.substr(f.start, f.end - f.start), f.kind);
  }
  for (const auto& [name, kind] : names) {
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      if (name_stands_alone(text, at, at + name.size())) findings.push_back({at, at + name.size(), kind});
    }
  }
}

Findings without_overlaps(Findings candidates) {
  std::sort(candidates.begin(), candidates.end(), [](const Finding& a, const Finding& b) {
    std::size_t la = a.end - a.start;
    std::size_t lb = b.end - b.start;
    if (la != lb) return la > lb;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.start < b.start;
  });
  std::map<std::size_t, Finding> kept;  // by start
  for (const Finding& c : candidates) {
    auto next = kept.lower_bound(c.start);
    if (next != kept.end() && next->second.start < c.end) continue;
    if (next != kept.begin() && std::prev(next)->second.end > c.start) continue;
    kept.emplace(c.start, c);
  }
  Findings out;
  out.reserve(kept.size());
  for (const auto& [start, f] : kept) out.push_back(f);
  return out;
}

bool occurs_more_than_once(std::string_view text, std::string_view target) {
  std::size_t first = text.find(target);
  return first != std::string_view::npos && text.find(target, first + 1) != std::string_view::npos;
}

}  // namespace

const OperationPolicy& policy_for(ValueKind kind) {
  switch (kind) {
    case ValueKind::ApiKey: return kApiKey;
    case ValueKind::CardNumber: return kCard;
    case ValueKind::Iban: return kIban;
    case ValueKind::SocialSecurity: return kSsn;
    case ValueKind::Email: return kEmail;
    case ValueKind::Phone: return kPhone;
    case ValueKind::Ipv6:
    case ValueKind::Ipv4: return kIp;
    case ValueKind::BirthDate: return kBirthDate;
    case ValueKind::ProviderName: return kProvider;
    case ValueKind::TitledName:
    case ValueKind::PersonName: return kPerson;
  }
  return kPerson;
}

std::vector<Finding> find_private_values(std::string_view text) {
  Findings candidates;
  find_api_keys(text, candidates);
  find_card_numbers(text, candidates);
  find_ibans(text, candidates);
  find_social_security_numbers(text, candidates);
  find_emails(text, candidates);
  find_phones(text, candidates);
  find_ip_addresses(text, candidates);
  find_birth_dates(text, candidates);
  find_person_names(text, candidates);
  add_repeated_names(text, candidates);
  return without_overlaps(std::move(candidates));
}

std::vector<Operation> detect_operations(std::string_view text) {
  std::vector<Operation> operations;
  SurrogateBook book(text);
  for (const Finding& f : find_private_values(text)) {
    Operation op;
    op.start = f.start;
    op.end = f.end;
    op.kind = f.kind;
    op.target_text = std::string(text.substr(f.start, f.end - f.start));
    op.replacement = book.replacement_for(f.kind, op.target_text);
    // The daemon searches for the target when no offsets are given; any second
    // occurrence, overlapping or not, would make that search ambiguous or wrong.
    op.with_offsets = occurs_more_than_once(text, op.target_text);
    operations.push_back(std::move(op));
  }
  return operations;
}

}  // namespace zerav
