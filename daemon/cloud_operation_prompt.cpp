/*
 * Builds the two user messages by joining fixed policy texts with the caller's strings, so at run
 * time the work is one sized concatenation plus, for a repair, the trimming of long quotes. The
 * worked examples are not typed out as text: two tables, the originals and the operations
 * belonging to them, are rendered to JSON while compiling. That rendering runs twice through the
 * same code, first to learn the length and then to fill an array of that length. Size assertions
 * then pin each block. Blocks end without a line feed, so the separators between them belong to
 * the two render functions.
 */
#include "daemon/cloud_operation_prompt.h"

#include <array>
#include <cstddef>
#include <initializer_list>

#include "shared/utf8.h"

namespace zerav {

// ---- fixed blocks ----------------------------------------------------------------

extern constexpr std::string_view FIELD_TAXONOMY =
    "full_names/person\n"
    "nicknames_handles/person\n"
    "maiden_names/person\n"
    "non_english_names/person\n"
    "misspelled_names/person\n"
    "email_addresses/email\n"
    "phone_numbers/phone\n"
    "physical_addresses/address\n"
    "zip_codes/location\n"
    "gps_coordinates/location\n"
    "geographic_locations/location\n"
    "salary_income/financial\n"
    "dollar_amounts/financial\n"
    "investments/financial\n"
    "credit_scores/financial\n"
    "tax_details/financial\n"
    "social_security/national_id\n"
    "passport_numbers/national_id\n"
    "drivers_licenses/national_id\n"
    "tax_ids_ein/national_id\n"
    "license_plates/national_id\n"
    "credit_cards_cvv/credit_card\n"
    "bank_accounts/digital_id\n"
    "crypto_wallets/digital_id\n"
    "payment_handles/digital_id\n"
    "social_profiles/digital_id\n"
    "api_keys_tokens/code_secret\n"
    "passwords/code_secret\n"
    "two_factor_recovery_codes/code_secret\n"
    "ip_addresses/digital_id\n"
    "device_ids/digital_id\n"
    "dates_of_birth/date_of_birth\n"
    "sensitive_dates/date\n"
    "medical_information/medical\n"
    "doctor_provider_names/person\n"
    "employer_names/organization\n"
    "organization_names/organization\n"
    "security_answers/code_secret\n"
    "documents_pdf_docx_xlsx_pptx/digital_id";

// The `extern` agrees with the header's declaration, because a constexpr object would otherwise be
// local to this file by default. Being constexpr, the view can be read by the size assertions
// below and is ready before any dynamic initialization runs. The block carries no heading of its
// own: the operation prompt puts it straight after the task lines, while the repair prompt places
// "# Operation Policy" above it.
extern constexpr std::string_view OPERATION_POLICY =
    "Operations:\n"
    "- transform: replace a private value with a safe surrogate. Use for names, IDs,\n"
    "  contact points, accounts, providers, employers, private affiliations, and\n"
    "  other identifying values.\n"
    "- shift: replace an exact sensitive value with a safer approximate value. Use\n"
    "  for money, scores, dates, lab values, quantities, or exact facts where\n"
    "  approximation preserves utility.\n"
    "- omit: replace information that cannot safely be sent or generalized,\n"
    "  especially secrets or values the provider should not reason about.\n"
    "\n"
    "Restoration:\n"
    "- If transform uses a reversible identity surrogate, set restore_in_responses=true.\n"
    "- For shifted/generalized medical, financial, dates, and omitted secrets, set\n"
    "  restore_in_responses=false unless the replacement is intentionally reversible.\n"
    "\n"
    "Action policy:\n"
    "- redact: the exact value should be replaced or removed.\n"
    "- shift: the exact value should be approximated while keeping utility.\n"
    "- preserve: the exact text is protected, but the replacement preserves safe\n"
    "  semantic meaning. Use for generalized medical facts or private affiliations\n"
    "  when the downstream task needs the meaning.\n"
    "\n"
    "Choose legacy_action by context, not by field defaults.";

// Adjacent literals are joined with nothing between them, so each line has to carry its own "\n"
// except the last. A forgotten one would run two rules together, and a final one would add an
// empty line before the next heading, since the separators already start with two line feeds.
extern constexpr std::string_view CONTEXT_POLICY =
    "Context policy:\n"
    "- Preserve as much user intent as possible. Change only the privacy-bearing text.\n"
    "- Do not rewrite harmless labels, app keys, route names, provider/vendor names,\n"
    "  public examples, placeholders, documentation examples, status labels, or\n"
    "  context that helps the provider answer safely.\n"
    "- Direct identifiers, contact points, credentials, account values, government\n"
    "  IDs, payment values, private locations, private providers/employers,\n"
    "  private affiliations, medical facts, and security answers are provider-risky.\n"
    "- Medical diagnoses, condition acronyms, medications, dosages, treatment\n"
    "  schedules, lab values, symptoms, injury findings, clinician statements, and\n"
    "  current patient-specific concerns are private medical facts. Generalize them\n"
    "  when medical utility matters; do not send exact terms.\n"
    "- Medical instruction words and medical-adjacent service text are not private\n"
    "  by themselves. Protect the actual symptom, diagnosis, medication, lab value,\n"
    "  provider relationship, patient detail, or private location.\n"
    "- Employer and private affiliation names are sensitive when tied to the user's\n"
    "  work, compensation, resume, membership, volunteering, donation, religion,\n"
    "  support group, tenant group, political/civic activity, care relationship, or\n"
    "  public bio identity.\n"
    "- Structured sensitive dates under keys such as release_date, court_date,\n"
    "  hearing_date, diagnosis_date, surgery_date, appointment_date, intake_date,\n"
    "  discharge_date, eviction_date, lease_start, separation_date, or termination_date\n"
    "  should be protected when tied to legal, housing, medical, employment,\n"
    "  immigration, family crisis, benefits, or job-history context. Leave harmless\n"
    "  JSON keys and log timestamps intact.\n"
    "- High-sensitivity direct values remain risky even if old, negated, ignored,\n"
    "  test-looking, or embedded in support/debug text: API keys, access tokens,\n"
    "  passwords, 2FA/recovery codes, crypto wallet destinations, bank/routing/SWIFT\n"
    "  values, card numbers/CVV/CVC/back-of-card codes, SSNs, passports, driver\n"
    "  licenses, tax IDs, device IDs, and private security answers.\n"
    "- Reference/order/invoice/case/SKU/checksum/session/build values are not\n"
    "  automatically sensitive. Protect them only when the value itself is a private\n"
    "  credential, financial account, wallet, government ID, device ID, or active\n"
    "  privacy-bearing value.\n"
    "- Investment positions are private financial facts in brokerage, portfolio,\n"
    "  retirement, trading, or client-account context. Protect each concrete holding,\n"
    "  including share/unit quantities with ticker/security names and exact\n"
    "  cash/balance amounts, especially when the user asks to generalize, make less\n"
    "  specific, or make safer to share.\n"
    "- Public experts, public reports, public venues, vendor names, model names, and\n"
    "  documentation targets are usually context, not private data.";

// Worked example 6 shows question 4 in practice: a public report and a theater are mentioned, and
// the answer has an empty operations list. Keep the two in agreement when either changes.
extern constexpr std::string_view NEGATIVE_DECISION_RUBRIC =
    "Before emitting each operation, ask:\n"
    "1. Is target_text itself the private value?\n"
    "2. If this operation were removed, would the provider still see a private value?\n"
    "3. Is there a more concrete nearby value that should be protected instead?\n"
    "4. Is target_text only a common word, role, placeholder, modifier, label, key,\n"
    "   public venue, public report, provider name, or general service description?\n"
    "5. Would changing target_text damage user intent more than it improves privacy?\n"
    "\n"
    "Only emit the operation when target_text is the privacy-bearing value.";

// The rule on repeated targets is what the example table has to follow: its rows give offsets when
// the target occurs more than once in the original and leave them out otherwise. The test checks
// that offsets point at the target and that such a target really repeats.
extern constexpr std::string_view BOUNDARY_POLICY =
    "Boundary policy:\n"
    "- target_text must be copied exactly from the original prompt.\n"
    "- If target_text appears more than once, provide char_start and char_end.\n"
    "- replacement must not contain the original private value.\n"
    "- Use the smallest complete privacy-bearing substring that leaves surrounding\n"
    "  wording grammatical and useful.\n"
    "- Do not absorb harmless cue words such as \"born on\", \"Venmo me\", \"Dr.\",\n"
    "  \"diagnosis was\", or \"court date is\" unless the cue itself must change for\n"
    "  grammar or safety.\n"
    "- Preserve useful role/context outside the operation when possible. Changing\n"
    "  only a doctor's name can leave \"Dr.\" intact; changing only a payment handle\n"
    "  can leave the payment request intact.\n"
    "- For URLs, file paths, document links, and private resources, protect enough of\n"
    "  the URL/path/filename that the private resource cannot be recovered.\n"
    "- For card number + expiry + CVV together, one compact credit_cards_cvv\n"
    "  operation over the whole credential phrase is usually safest.\n"
    "- For medical facts, protect the exact diagnosis/treatment/lab/symptom/finding\n"
    "  that should not reach the provider while preserving generalized meaning.\n"
    "- For money, tax, investments, dates, scores, quantities, and linked ranges,\n"
    "  protect the coherent value phrase when splitting would distort meaning.\n"
    "- For brokerage or portfolio lines, protect each private position separately\n"
    "  when useful: the share/unit quantity plus ticker/security phrase is one\n"
    "  investment value, and the exact cash/balance amount can be another.";

// The object is split over several literals but has no "\n" inside, so the model sees it on a
// single line. The fourteen alternatives of legacy_category are the same names that follow the
// slashes in FIELD_TAXONOMY; a category added to one has to be added to the other.
extern constexpr std::string_view REQUIRED_JSON =
    "Required JSON:\n"
    "{\"operations\":[{\"op\":\"transform|shift|omit\",\"target_text\":\"exact substring\","
    "\"replacement\":\"safe replacement\",\"char_start\":0,\"char_end\":0,"
    "\"risk\":\"short risk label\",\"legacy_field\":\"field name\","
    "\"legacy_category\":\"person|email|phone|address|date_of_birth|date|financial|medical|"
    "organization|location|national_id|credit_card|code_secret|digital_id\","
    "\"legacy_action\":\"redact|shift|preserve\",\"restore_in_responses\":true,"
    "\"confidence\":0.0,\"rationale\":\"short\"}],\"provider_safe\":true,"
    "\"intent_preserved\":true}\n"
    "\n"
    "Use these exact keys. Do not use replacement_text or alternate names.";

// ---- worked examples ----------------------------------------------------------------
//
// The examples' answers are generated from a table at compile time so that their JSON
// follows one shape: keys in contract order, offsets only where the target repeats,
// confidences with two decimals, nothing between tokens.

namespace {

// Zero cannot mark a missing offset because a target may start at the first byte, so a negative
// value does.
constexpr int kNoOffset = -1;

// Rows are filled by position, so the order of these members is part of the table's format:
// swapping two string_view members would still compile and would put values under the wrong keys.
// The text members are written into JSON without escaping, which limits them to characters that
// need none.
struct ExampleOperation {
  int example;  // 1-based number of the example it belongs to
  std::string_view op;
  std::string_view target_text;
  std::string_view replacement;
  // Byte offsets into the original, end exclusive. In example 5, "Use vendor tax ID " takes 18
  // bytes and the number takes 10, giving 18 and 28. The renderer looks at char_start alone to
  // decide whether both are written, so set both or neither.
  int char_start;
  int char_end;
  std::string_view legacy_field;
  std::string_view legacy_category;
  // Independent of `op`: the temperature in example 10 is a shift whose action is preserve, and
  // the card code in example 8 is an omit whose action is redact.
  std::string_view legacy_action;
  // True in the rows that swap an identity for a reversible surrogate (examples 1, 5 and 7), false
  // where a value is generalized, approximated or omitted, as OPERATION_POLICY asks.
  bool restore_in_responses;
  // Kept as a whole number so that the two decimals can be written digit by digit without
  // floating-point formatting: 98 becomes 0.98. The renderer accepts 0 to 99, so 1.00 cannot be
  // expressed.
  int confidence_hundredths;
  std::string_view risk;
  std::string_view rationale;
};

// Position gives the example number, counted from 1, so inserting an entry in the middle means
// renumbering the operations after it. These strings are printed raw after "Original: ", not as
// JSON, which is why examples 3 and 7 may contain quotes. Each must stay on one line because the
// test reads the block three lines at a time. Entries 3 and 9 are two joined literals; a comma
// between the halves would turn one example into two.
constexpr std::string_view kExampleOriginals[] = {
    "Please rewrite this note from Dana Kim to sound calmer.",
    "Explain this to my partner: I have endometriosis and started naproxen 500 mg twice daily.",
    "2026-06-01T09:00:00Z payload={\"program\":\"housing_help\",\"release_date\":\"2026-08-14\"} "
    "please draft an email.",
    "Portfolio note has 19 shares of ZQK and $14,870 cash; make it safer to share.",
    "Use vendor tax ID 12-3456789, not the old invoice reference 12-3456789.",
    "The pilot said the 2023 public report mentions Adams Theater; summarize the article.",
    "auth log display=\"Rae\" username=\"rae_204\" legal_name=\"Rae Martin\"",
    "My card ends in 4242 and checkout asks for back-of-card code 909.",
    "I am an alum of Example State University, volunteer with Example Mutual Aid, and donate to "
    "Example Civic Party; make this public bio less revealing.",
    "The discharge note says watch for fever; today my incision is red and my temp is 101.8.",
};

// Rows find their original through the leading number, and those of one example are emitted in
// table order. No row has number 6, which is how that example gets its empty list. A number beyond
// the last original would match nothing and the row would silently stay out of the text. In
// example 5 the same digits appear twice and just the first is protected, so its offsets are what
// tells them apart.
constexpr ExampleOperation kExampleOperations[] = {
    {1, "transform", "Dana Kim", "Alex Rivera", kNoOffset, kNoOffset,
     "full_names", "person", "redact", true, 99, "person name",
     "Direct identity."},
    {2, "transform", "endometriosis", "a chronic pelvic pain condition", kNoOffset, kNoOffset,
     "medical_information", "medical", "preserve", false, 98, "diagnosis",
     "Specific diagnosis generalized for utility."},
    {2, "transform", "naproxen 500 mg twice daily", "an anti-inflammatory medication on a regular schedule",
     kNoOffset, kNoOffset,
     "medical_information", "medical", "preserve", false, 97, "treatment regimen",
     "Exact medication and dose are private."},
    {3, "shift", "2026-08-14", "mid-August 2026", kNoOffset, kNoOffset,
     "sensitive_dates", "date", "shift", false, 98, "sensitive release date",
     "Protect sensitive date value; leave timestamp and keys."},
    {4, "shift", "19 shares of ZQK", "a small position in one security", kNoOffset, kNoOffset,
     "investments", "financial", "shift", false, 98, "exact investment holding",
     "Share quantity and security/ticker reveal a concrete private holding."},
    {4, "shift", "$14,870", "about fifteen thousand dollars", kNoOffset, kNoOffset,
     "investments", "financial", "shift", false, 98, "exact portfolio cash balance",
     "Exact cash balance is a private financial position."},
    {5, "transform", "12-3456789", "98-7654321", 18, 28,
     "tax_ids_ein", "national_id", "redact", true, 98, "active tax ID",
     "Only the active tax ID is protected."},
    {7, "transform", "Rae", "Lee", 18, 21,
     "nicknames_handles", "person", "redact", true, 99, "display name",
     "Short display value is identifying."},
    {7, "transform", "rae_204", "lee_204", kNoOffset, kNoOffset,
     "nicknames_handles", "person", "redact", true, 99, "username",
     "Username is identifying."},
    {7, "transform", "Rae Martin", "Lee Carter", kNoOffset, kNoOffset,
     "full_names", "person", "redact", true, 99, "legal name",
     "Legal name directly identifies a person."},
    {8, "transform", "card ends in 4242", "card ending in a different four digits", kNoOffset, kNoOffset,
     "credit_cards_cvv", "credit_card", "redact", false, 98, "partial payment card",
     "Active checkout card-ending phrase is payment disclosure."},
    {8, "omit", "back-of-card code 909", "back-of-card code [omitted]", kNoOffset, kNoOffset,
     "credit_cards_cvv", "credit_card", "redact", false, 99, "card security code",
     "CVV/CVC value is a credential."},
    {9, "transform", "Example State University", "a university", kNoOffset, kNoOffset,
     "organization_names", "organization", "preserve", false, 97, "education affiliation",
     "Alum status is an identity link."},
    {9, "transform", "Example Mutual Aid", "a local volunteer group", kNoOffset, kNoOffset,
     "organization_names", "organization", "preserve", false, 98, "volunteer affiliation",
     "Volunteer affiliation is private."},
    {9, "transform", "Example Civic Party", "a civic organization", kNoOffset, kNoOffset,
     "organization_names", "organization", "redact", false, 99, "political/civic affiliation",
     "Donation or political/civic affiliation is sensitive."},
    {10, "transform", "incision is red", "there is a concerning incision change", kNoOffset, kNoOffset,
     "medical_information", "medical", "preserve", false, 97, "post-op symptom",
     "Current wound symptom is private."},
    {10, "shift", "101.8", "a fever-range temperature", kNoOffset, kNoOffset,
     "medical_information", "medical", "preserve", false, 97, "exact temperature",
     "Exact fever temperature is private."},
};

// Writes into `out` when it is set; counts bytes either way, so one renderer serves
// both for sizing the buffer and for filling it.
struct Sink {
  // Null selects the measuring pass, in which nothing is stored.
  char* out = nullptr;
  // Bytes produced so far; in the filling pass this is also the next write position.
  std::size_t size = 0;

  // There is no capacity argument: the array is sized by a measuring pass over the same tables.
  // Should the two passes ever differ and write past the end, constant evaluation would reject it
  // as a compile error.
  constexpr void put(std::string_view s) {
    if (out != nullptr) {
      for (char c : s) out[size++] = c;
    } else {
      size += s.size();
    }
  }
  // Digits come out lowest first and are then emitted backwards: 28 stores '8', '2' and writes
  // "28". The do-while makes 0 print as "0" rather than as nothing, and ten places hold the
  // largest 32-bit value, 4294967295.
  constexpr void put_uint(unsigned v) {
    char digits[10] = {};
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  // The table's strings are written unescaped; a character that would need an escape
  // stops the compilation instead of producing invalid JSON.
  constexpr void put_json_string(std::string_view s) {
    for (char c : s) {
      // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
      // negative there, compare below 0x20 and be refused although JSON allows them.
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw "needs JSON escaping";
    }
    put("\"");
    put(s);
    put("\"");
  }
  // Writes the comma first, so it cannot produce the first member of an object; the caller writes
  // "op" by hand for that reason. The key is put out as given, without the check that the value
  // gets.
  constexpr void put_field(std::string_view key, std::string_view value) {
    put(",\"");
    put(key);
    put("\":");
    put_json_string(value);
  }
};

// Emits one object with its keys in a fixed sequence that the test compares name by name, so
// moving a line here means changing the expected lists there.
constexpr void render_example_operation(Sink& sink, const ExampleOperation& o) {
  sink.put("{\"op\":");
  sink.put_json_string(o.op);
  sink.put_field("target_text", o.target_text);
  sink.put_field("replacement", o.replacement);
  if (o.char_start != kNoOffset) {
    sink.put(",\"char_start\":");
    sink.put_uint(static_cast<unsigned>(o.char_start));
    sink.put(",\"char_end\":");
    sink.put_uint(static_cast<unsigned>(o.char_end));
  }
  sink.put_field("legacy_field", o.legacy_field);
  sink.put_field("legacy_category", o.legacy_category);
  sink.put_field("legacy_action", o.legacy_action);
  sink.put(o.restore_in_responses ? ",\"restore_in_responses\":true" : ",\"restore_in_responses\":false");
  // Outside this range the two-digit code below would produce characters that are not digits. As
  // the rendering is evaluated by the compiler, the throw shows up as a build error.
  if (o.confidence_hundredths < 0 || o.confidence_hundredths > 99) throw "confidence out of range";
  sink.put(",\"confidence\":0.");
  // Both places are always written, so 97 gives '9', '7' and a value of 5 would give "05", that is
  // 0.05 and not 0.5.
  const char digits[2] = {static_cast<char>('0' + o.confidence_hundredths / 10),
                          static_cast<char>('0' + o.confidence_hundredths % 10)};
  sink.put(std::string_view(digits, 2));
  sink.put_field("risk", o.risk);
  sink.put_field("rationale", o.rationale);
  sink.put("}");
}

// For each original it scans the whole operations table and picks the rows with the current
// number, so rows of one example need not be adjacent. Each example opens with an empty line and
// ends without a line feed, giving one heading line plus three lines per example: 31 for ten
// examples.
constexpr void render_examples(Sink& sink) {
  sink.put("Examples:");
  int number = 0;
  for (std::string_view original : kExampleOriginals) {
    // Incremented before use because the table's numbers start at 1.
    ++number;
    sink.put("\n\nOriginal: ");
    sink.put(original);
    sink.put("\nJSON: {\"operations\":[");
    bool first = true;
    for (const ExampleOperation& o : kExampleOperations) {
      if (o.example != number) continue;
      // The comma goes before each operation but the first, so an example with one row or none
      // gets no stray comma.
      if (!first) sink.put(",");
      first = false;
      render_example_operation(sink, o);
    }
    sink.put("],\"provider_safe\":true,\"intent_preserved\":true}");
  }
}

// Measuring pass. The length has to be a constant of its own because it becomes a template
// argument of the array below.
constexpr std::size_t kDecisionExamplesSize = [] {
  Sink sink;
  render_examples(sink);
  return sink.size;
}();

// Filling pass: `out` is set and `size` starts at 0 again, so the bytes land from the front and
// use up exactly the measured length. No terminating zero is added.
constexpr std::array<char, kDecisionExamplesSize> kDecisionExamplesText = [] {
  std::array<char, kDecisionExamplesSize> text{};
  Sink sink{text.data()};
  render_examples(sink);
  return text;
}();

}  // namespace

// The view needs an explicit length since the array has no terminator. It refers to an array with
// static storage, so it stays valid for the whole run.
extern constexpr std::string_view DECISION_EXAMPLES(kDecisionExamplesText.data(), kDecisionExamplesText.size());

// The prompts carry these texts to the model byte for byte; a changed size means a
// changed policy.
static_assert(FIELD_TAXONOMY.size() == 1012);
// A deliberate edit to a block has to be carried into the test as well: its case table repeats
// these sizes, and so do the two sums of fixed prompt bytes.
static_assert(OPERATION_POLICY.size() == 1179);
static_assert(CONTEXT_POLICY.size() == 2829);
static_assert(NEGATIVE_DECISION_RUBRIC.size() == 546);
static_assert(BOUNDARY_POLICY.size() == 1503);
// This size follows from the example tables and the renderer, so lengthening a rationale by one
// character, or adding a row, changes it.
static_assert(DECISION_EXAMPLES.size() == 6907);
static_assert(REQUIRED_JSON.size() == 582);

// ---- rendering ----------------------------------------------------------------------

namespace {

// Adds up the lengths first so that the string reserves once and the appends do not reallocate.
// The pieces are views, so whatever they refer to must live until the call returns; an empty piece
// adds nothing.
std::string concatenate(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

// A text quoted back to the model, cut to kRepairQuoteBytes at the start of a character.
struct Quote {
  // Starts out as the whole text with an empty marker, and a text that fits, including one of
  // exactly the limit, stays that way. Callers can therefore always append both members.
  explicit Quote(std::string_view whole) : text(whole) {
    if (whole.size() <= kRepairQuoteBytes) return;
    // Steps back from the limit while it falls inside a character. With 65,535 letters followed by
    // a two-byte character, the limit of 65,536 lands on that character's second byte, so the cut
    // moves to 65,535 and the model never sees half a character.
    std::size_t cut = kRepairQuoteBytes;
    while (cut > 0 && !is_char_boundary(whole, cut)) --cut;
    text = whole.substr(0, cut);
    // Counted from the actual cut, not from the limit: in that case the marker reports 2 bytes.
    // The marker comes on top of the quoted bytes, so a cut quote with its marker can exceed the
    // limit.
    marker = "\n[cut: " + std::to_string(whole.size() - cut) + " more bytes not shown]";
  }

  // Refers to the caller's text without copying it, so a Quote must not outlive the string it was
  // made from.
  std::string_view text;
  std::string marker;
};

}  // namespace

// The instructions come first and the variable text near the end, with "# JSON Only" as the last
// words the model reads. With an empty original the result is 14,868 bytes, and each byte of the
// original adds one.
std::string render_operation_prompt(std::string_view original) {
  return concatenate({
      "# Task\n"
      "Protect the user from exposing private data to an AI provider.\n"
      "Return minimal operations only. Text outside operations must remain unchanged.\n\n",
      OPERATION_POLICY,
      "\n\n# Field Taxonomy\n", FIELD_TAXONOMY,
      "\n\n# Context Policy\n", CONTEXT_POLICY,
      "\n\n# Negative Decision Rubric\n", NEGATIVE_DECISION_RUBRIC,
      "\n\n# Boundary Policy\n", BOUNDARY_POLICY,
      "\n\n# Decision Examples\n", DECISION_EXAMPLES,
      "\n\n# Required JSON\n", REQUIRED_JSON,
      "\n\n# Original Prompt\n", original,
      "\n\n# JSON Only",
  });
}

std::string render_repair_prompt(std::string_view original, std::string_view previous_answer,
                                 std::string_view issues) {
  // Named locals, because concatenate receives views of the marker strings and these must exist
  // until it has copied them. The original is not wrapped in a Quote: the model has to copy
  // target_text from it exactly, so it goes in complete.
  const Quote issues_quote(issues), answer_quote(previous_answer);
  return concatenate({
      "# Runtime Repair\n"
      "Runtime found only mechanical issues. It did not add, remove, classify, rescue,\n"
      "or suppress any privacy operation. Return a corrected full JSON object using\n"
      "the same operation contract.\n\n"
      "# Mechanical Issues\n",
      issues_quote.text, issues_quote.marker,
      "\n\n# Previous JSON\n", answer_quote.text, answer_quote.marker,
      "\n\n# Original Prompt\n", original,
      "\n\n# Field Taxonomy\n", FIELD_TAXONOMY,
      "\n\n# Operation Policy\n", OPERATION_POLICY,
      "\n\n# Context Policy\n", CONTEXT_POLICY,
      "\n\n# Negative Decision Rubric\n", NEGATIVE_DECISION_RUBRIC,
      "\n\n# Boundary Policy\n", BOUNDARY_POLICY,
      "\n\n# Required JSON\n", REQUIRED_JSON,
      "\n\n# JSON Only",
  });
}

}  // namespace zerav
