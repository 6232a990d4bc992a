// PDF uploads through the real daemon and a loopback endpoint playing the model: what
// the model is shown, the files refused, and redacted copies read back by independent
// readers (qpdf and poppler's command-line tools).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/base64.h"
#include "tests/support/daemon_process.h"
#include "tests/support/external_tools.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/pdf_fixtures.h"

namespace zerav::testing {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

const std::string kParseError = "failed to parse file: PDF parse error: ";

// ---- the upload ---------------------------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// A model answer that transforms each original, at its first place in `text`, into its
/// replacement. The offsets let an original that the text holds more than once through.
std::string operations(const Pairs& pairs, std::string_view text) {
  nlohmann::json ops = nlohmann::json::array();
  for (const auto& [original, replacement] : pairs) {
    nlohmann::json op = {{"op", "transform"},         {"target_text", original},
                         {"replacement", replacement}, {"legacy_category", "person"},
                         {"restore_in_responses", true}};
    if (const auto at = text.find(original); at != std::string_view::npos) {
      op["char_start"] = at;
      op["char_end"] = at + original.size();
    }
    ops.push_back(op);
  }
  return nlohmann::json{{"operations", ops}, {"provider_safe", true}, {"intent_preserved", true}}.dump();
}

struct FileAnswer {
  std::optional<std::string> error;
  response::RedactedFile header;
  std::string bytes;
};

/// Announces `bytes`, sends them in two pieces and reads the answer.
FileAnswer upload(DaemonProcess& d, std::string_view id, std::string_view bytes) {
  const std::size_t half = bytes.size() / 2;
  const std::string pieces[] = {base64_encode(bytes.substr(0, half)), base64_encode(bytes.substr(half))};
  d.send(request::RedactFile{std::string(id), "s1", "document.pdf", bytes.size(), 2, std::nullopt});
  EXPECT_EQ(d.read_frame(), encode_response(response::Pong{std::string(id)}));
  d.send(request::FileChunk{std::string(id), 0, pieces[0]});
  EXPECT_EQ(d.read_frame(), encode_response(response::Pong{std::string(id)}));
  d.send(request::FileChunk{std::string(id), 1, pieces[1]});

  FileAnswer out;
  auto first = d.read_response(30s);
  if (const auto* e = std::get_if<response::Error>(&first)) {
    out.error = e->message;
    return out;
  }
  const auto* header = std::get_if<response::RedactedFile>(&first);
  if (header == nullptr) {
    ADD_FAILURE() << "neither an error nor a file: " << encode_response(first);
    out.error = "<not a file>";
    return out;
  }
  out.header = *header;
  for (std::uint32_t i = 0; i < header->chunks; ++i) {
    auto next = d.read_response();
    const auto* piece = std::get_if<response::FileChunk>(&next);
    if (piece == nullptr || piece->index != i) {
      ADD_FAILURE() << "piece " << i << " expected, got " << encode_response(next);
      break;
    }
    out.bytes += base64_decode(piece->data).value_or("<undecodable>");
  }
  EXPECT_EQ(out.bytes.size(), header->size);
  return out;
}

void expect_ping_answers(DaemonProcess& d) {
  d.send_body(R"({"type":"ping","id":"after"})");
  EXPECT_EQ(d.read_frame(), R"({"type":"pong","id":"after"})");
}

/// The document's text in the last prompt the model received.
std::string text_shown_to_model(const FakeChatServer& server) {
  const auto requests = server.requests();
  if (requests.empty()) return "<no request>";
  const auto prompt = nlohmann::json::parse(requests.back().body)["messages"][1]["content"].get<std::string>();
  const std::string_view head = "# Original Prompt\n", tail = "\n\n# JSON Only";
  const auto begin = prompt.find(head), end = prompt.rfind(tail);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "<no document in the prompt>";
  return prompt.substr(begin + head.size(), end - begin - head.size());
}

// ---- the independent readers ------------------------------------------------------------

/// Everything zlib inflates from the start of `data`, up to the first error.
std::string inflated(std::string_view data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (rc == Z_OK && zs.avail_out == 0);
  inflateEnd(&zs);
  return out;
}

/// The file's bytes, followed by the inflated data of every stream written in it, those
/// of earlier revisions and unused objects included.
std::string raw_and_inflated(std::string_view file) {
  std::string out(file);
  for (auto at = file.find("stream"); at != std::string_view::npos; at = file.find("stream", at + 6)) {
    if (at >= 3 && file.substr(at - 3, 3) == "end") continue;
    std::size_t begin = at + 6;
    if (file.substr(begin, 2) == "\r\n") {
      begin += 2;
    } else if (file.substr(begin, 1) == "\n") {
      begin += 1;
    } else {
      continue;
    }
    const auto end = file.find("endstream", begin);
    out += '\n';
    out += inflated(file.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
  }
  return out;
}

/// Every string and every decoded stream of the document's current objects, as qpdf
/// reads them: text strings in UTF-8, other strings as their bytes.
std::string object_text(const fs::path& pdf, const fs::path& dir) {
  const ToolRun json =
      run(fmt::format("qpdf --json=2 --json-key=qpdf --json-stream-data=inline '{}' -", pdf.string()), dir);
  const auto document = nlohmann::json::parse(json.out, nullptr, false);
  if ((json.status != 0 && json.status != 3) || document.is_discarded()) {
    ADD_FAILURE() << "qpdf --json cannot read " << pdf << ": " << json.err;
    return {};
  }
  std::string out;
  auto visit = [&](auto& self, const nlohmann::json& value, std::string_view key) -> void {
    if (value.is_object()) {
      for (const auto& [k, v] : value.items()) self(self, v, k);
    } else if (value.is_array()) {
      for (const auto& v : value) self(self, v, "");
    } else if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      if (key == "data") {
        out += base64_decode(s).value_or("<undecodable>") + "\n";
      } else if (s.starts_with("u:")) {
        out += s.substr(2) + "\n";
      } else if (s.starts_with("b:")) {
        for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
          out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
        }
        out += "\n";
      }
    }
  };
  visit(visit, document, "");
  return out;
}

/// What the independent readers make of one file.
struct Reading {
  int check = -1;          // qpdf --check: 0 clean, 3 warnings, 2 errors
  std::string check_text;
  int pages = -1;
  std::string page_text;   // pdftotext, white space collapsed
  std::string objects;     // object_text
  int render = -1;         // pdftoppm's exit status for the first page
  std::string render_errors;
};

/// Reads `bytes` as `name`.pdf in `dir`, and renders its first page beside it. With
/// ZERAV_PDF_RENDER_DIR set, the file and its render are left in that directory instead,
/// for a person to look at.
Reading read_with_tools(std::string_view bytes, const fs::path& dir, const std::string& name) {
  const char* keep = std::getenv("ZERAV_PDF_RENDER_DIR");
  const fs::path out = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir;
  const fs::path pdf = out / (name + ".pdf");
  write_file(pdf, bytes);
  Reading r;
  const ToolRun check = run(fmt::format("qpdf --check '{}'", pdf.string()), dir);
  r.check = check.status;
  r.check_text = check.out + check.err;
  const ToolRun pages = run(fmt::format("qpdf --show-npages '{}'", pdf.string()), dir);
  if (pages.status == 0) r.pages = std::atoi(pages.out.c_str());
  r.page_text = collapsed(run(fmt::format("pdftotext '{}' -", pdf.string()), dir).out);
  r.objects = object_text(pdf, dir);
  const ToolRun render = run(
      fmt::format("pdftoppm -r 50 -png -f 1 -l 1 -singlefile '{}' '{}'", pdf.string(), (out / name).string()), dir);
  r.render = render.status;
  r.render_errors = render.err;
  return r;
}

std::string file_name_of(std::string_view what) {
  std::string out;
  for (char c : what) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return out;
}

// ---- the fixtures -------------------------------------------------------------------------

const std::string kSigned = "Signed by Jane Doe, director.";

std::string font_resources(const PdfTextFont& font) { return "/Font << /F1 " + font.ref() + " >>"; }

/// One page showing `lines` in a font of `kind`, one line under the other.
std::string text_page(PdfFontKind kind, const std::vector<std::string>& lines) {
  PdfBuilder pdf;
  std::string used;
  for (const auto& line : lines) used += line;
  PdfTextFont font(pdf, kind, used);
  std::string content = "BT /F1 12 Tf 14 TL 72 720 Td";
  for (const auto& line : lines) content += fmt::format(" {} Tj T*", font.show(line));
  pdf.page(pdf_stream(content + " ET"), font_resources(font));
  return pdf.file();
}

/// One page whose content stream is `content`, with Helvetica as /F1.
std::string helvetica_page(std::string_view content) {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  pdf.page(pdf_stream(content), font_resources(font));
  return pdf.file();
}

std::string form_xobject(const PdfTextFont& font, std::string_view content) {
  return pdf_deflated(content, "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " +
                                   font_resources(font) + " >>");
}

std::string three_pages_the_second_blank() {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  pdf.page(pdf_stream("BT /F1 12 Tf 72 720 Td (Page one) Tj ET"), font_resources(font));
  pdf.page(pdf_stream(""), font_resources(font));
  pdf.page(pdf_stream("BT /F1 12 Tf 72 720 Td (Page three) Tj ET"), font_resources(font));
  return pdf.file();
}

/// An image filling the page, and no text.
std::string scanned_page() {
  PdfBuilder pdf;
  const int image = pdf.add(pdf_stream(std::string(3, '\x7F'), "/Type /XObject /Subtype /Image /Width 1 /Height 1 "
                                                               "/ColorSpace /DeviceRGB /BitsPerComponent 8"));
  pdf.page(pdf_stream("q 612 0 0 792 0 0 cm /Im1 Do Q"), "/XObject << /Im1 " + pdf_ref(image) + " >>");
  return pdf.file();
}

/// A page that draws a form XObject showing the name, and its own text beside it.
std::string name_in_form_xobject() {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  const int form = pdf.add(form_xobject(font, "BT /F1 12 Tf 72 650 Td (Prepared by Jane Doe) Tj ET"));
  pdf.page(pdf_stream("q /X1 Do Q BT /F1 12 Tf 72 720 Td (Quarterly report) Tj ET"),
           font_resources(font) + " /XObject << /X1 " + pdf_ref(form) + " >>");
  return pdf.file();
}

/// Two pages that draw one letterhead, a form XObject that shows the name.
std::string name_in_shared_letterhead() {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  const int form = pdf.add(form_xobject(font, "BT /F1 10 Tf 72 760 Td (Jane Doe, attorney at law) Tj ET"));
  const std::string resources = font_resources(font) + " /XObject << /Head " + pdf_ref(form) + " >>";
  pdf.page(pdf_stream("/Head Do BT /F1 12 Tf 72 700 Td (First page) Tj ET"), resources);
  pdf.page(pdf_stream("/Head Do BT /F1 12 Tf 72 700 Td (Second page) Tj ET"), resources);
  return pdf.file();
}

/// A free-text annotation whose contents hold the name and whose appearance shows it.
std::string name_in_annotation() {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  const int appearance = pdf.add(pdf_stream("BT /F1 12 Tf 2 6 Td (Call Jane Doe) Tj ET",
                                            "/Type /XObject /Subtype /Form /BBox [0 0 228 24] /Resources << " +
                                                font_resources(font) + " >>"));
  const int annotation = pdf.add(fmt::format(
      "<< /Type /Annot /Subtype /FreeText /Rect [72 600 300 624] /F 4 /Contents (Call Jane Doe) "
      "/DA (/F1 12 Tf 0 g) /AP << /N {} >> >>",
      pdf_ref(appearance)));
  pdf.page(pdf_stream("BT /F1 12 Tf 72 720 Td (Quarterly report) Tj ET"), font_resources(font),
           "/Annots [" + pdf_ref(annotation) + "]");
  return pdf.file();
}

/// A text field whose value is the name and whose widget's appearance shows it.
std::string name_in_form_field() {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  const int appearance = pdf.add(pdf_stream("/Tx BMC q BT /Helv 12 Tf 2 6 Td (Jane Doe) Tj ET Q EMC",
                                            "/Type /XObject /Subtype /Form /BBox [0 0 200 24] /Resources << /Font "
                                            "<< /Helv " + font.ref() + " >> >>"));
  const int field = pdf.add("");
  const int page = pdf.page(pdf_stream("BT /F1 12 Tf 72 606 Td (Name:) Tj ET"), font_resources(font),
                            "/Annots [" + pdf_ref(field) + "]");
  pdf.set(field, fmt::format("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Jane Doe) /F 4 "
                             "/Rect [150 600 350 624] /P {} /DA (/Helv 12 Tf 0 g) /AP << /N {} >> >>",
                             pdf_ref(page), pdf_ref(appearance)));
  return pdf.file(fmt::format("/AcroForm << /Fields [{}] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv {} >> >> >>",
                              pdf_ref(field), font.ref()));
}

/// The name as the author in the document information and in the XMP metadata, written
/// both as an element and as an attribute.
std::string name_as_author() {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  pdf.page(pdf_stream("BT /F1 12 Tf 72 720 Td (Quarterly report) Tj ET"), font_resources(font));
  const int info = pdf.add("<< /Author (Jane Doe) /Title (Quarterly report) >>");
  const int metadata = pdf.add(pdf_stream(
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" pdf:Author=\"Jane Doe\">"
      "<dc:creator><rdf:Seq><rdf:li>Jane Doe</rdf:li></rdf:Seq></dc:creator>"
      "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>",
      "/Type /Metadata /Subtype /XML"));
  return pdf.file("/Metadata " + pdf_ref(metadata), "/Info " + pdf_ref(info));
}

/// A first revision whose page shows the name, and an update that replaces the page's
/// content with a stream that shows it again beside new text.
std::string name_in_two_revisions() {
  PdfBuilder pdf;
  PdfTextFont font(pdf, PdfFontKind::kHelvetica, "");
  const int page = pdf.page(pdf_stream("BT /F1 12 Tf 72 720 Td (Signed by Jane Doe, director.) Tj ET"),
                            font_resources(font));
  const int content = page + 1;
  return pdf_update(pdf.file(), {{content, pdf_deflated("BT /F1 12 Tf 14 TL 72 720 Td (Signed by Jane Doe, "
                                                        "director.) Tj T* (Approved in the second revision.) Tj ET")}});
}

// ---- refusals and what the model is shown --------------------------------------------------

class PdfTest : public ::testing::Test {
 protected:
  Env engine_env() { return testing::engine_env(home.path(), server.url()); }

  TempDir home;
  TempDir work;
  FakeChatServer server;
};

TEST_F(PdfTest, RefusedFilesAndWhatTheModelIsShown) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;       // the whole answer; empty when a file comes back
    std::string model_text;  // what the model is shown when it is asked
  };
  std::vector<Case> cases = {
      {"a blank page between two with text", three_pages_the_second_blank(), "", "Page one\nPage three"},
      {"a scanned page: an image and no text", scanned_page(), "no extractable text content in file", ""},
      {"damaged after the header", std::string("%PDF-1.7\n\x01\x02garbage\n(((<<"), kParseError, ""},
      {"cut short", helvetica_page("BT /F1 12 Tf 72 720 Td (Cut short) Tj ET").substr(0, 200), kParseError, ""},
  };
  const fs::path corpus = ZERAV_CORPUS_DIR;
  if (fs::exists(corpus / "pdf/encrypted-file.pdf")) {
    cases.push_back({"encrypted, a password needed", read_file(corpus / "pdf/encrypted-file.pdf"),
                     "file is encrypted: PDF is encrypted", ""});
  } else {
    std::printf("skipped the encrypted corpus file: no corpus at %s\n", corpus.c_str());
  }
  if (on_path("qpdf")) {
    const fs::path plain = fs::path(work.path()) / "plain.pdf", locked = fs::path(work.path()) / "locked.pdf";
    write_file(plain, text_page(PdfFontKind::kHelvetica, {kSigned}));
    for (std::string user : {"", "secret"}) {
      const ToolRun encrypt = run(fmt::format("qpdf --encrypt '{}' owner 256 -- '{}' '{}'", user, plain.string(),
                                          locked.string()), work.path());
      ASSERT_EQ(encrypt.status, 0) << encrypt.err;
      cases.push_back({user.empty() ? "encrypted, opens without a password" : "encrypted by qpdf, a password needed",
                       read_file(locked), "file is encrypted: PDF is encrypted", ""});
    }
  } else {
    std::printf("skipped the files encrypted here: qpdf is not on PATH\n");
  }

  DaemonProcess d(engine_env());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t asked = server.request_count();
    const auto answer = upload(d, "pdf", c.bytes);
    if (c.error.empty()) {
      ASSERT_FALSE(answer.error) << *answer.error;
      EXPECT_EQ(answer.bytes, c.bytes);  // nothing found: the upload comes back as it was
      EXPECT_EQ(text_shown_to_model(server), c.model_text);
    } else {
      ASSERT_TRUE(answer.error);
      if (c.error == kParseError) {
        EXPECT_TRUE(answer.error->starts_with(kParseError)) << *answer.error;
        EXPECT_EQ(answer.error->find('\n'), std::string::npos) << *answer.error;
      } else {
        EXPECT_EQ(*answer.error, c.error);
      }
      const std::string logged = fmt::format(" WARN zerav_daemon: File redaction failed error=\"{}\"\n", *answer.error);
      EXPECT_TRUE(d.wait_for_log(logged)) << d.log();
      EXPECT_EQ(server.request_count(), asked) << "a refused file reached the model";
    }
    expect_ping_answers(d);
  }
}

// ---- what comes back -----------------------------------------------------------------------

enum Shown : unsigned {
  kOnPage = 1,     // in the page text pdftotext reads
  kInObjects = 2,  // in a string or stream of the document's objects
};

struct Route {
  std::string name;
  std::string bytes;    // empty: `corpus_file` is read
  Pairs pairs;
  unsigned shown;       // where each replacement must be seen
  std::string corpus_file = {};
};

std::vector<Route> leak_routes(const fs::path& dir) {
  std::vector<Route> routes = {
      {"WinAnsi Helvetica", text_page(PdfFontKind::kHelvetica, {kSigned}), {{"Jane Doe", "[PERSON_1]"}}, kOnPage},
      {"a font re-encoded by /Differences", text_page(PdfFontKind::kDifferences, {kSigned}),
       {{"Jane Doe", "Maria Keller"}}, kOnPage},
      {"a composite font with ToUnicode", text_page(PdfFontKind::kIdentity, {kSigned}),
       {{"Jane Doe", "Maria Keller"}}, kOnPage},
      {"a subset font without the replacement's glyphs", text_page(PdfFontKind::kSubset, {kSigned}),
       {{"Jane Doe", "[PERSON_7]"}}, kOnPage},
      {"kerned pieces of one TJ",
       helvetica_page("BT /F1 12 Tf 72 720 Td [(Signed by J) 30 (ane) -278 (Doe, director.)] TJ ET"),
       {{"Jane Doe", "[PERSON_1]"}}, kOnPage},
      {"two Tj in one text object",
       helvetica_page("BT /F1 12 Tf 72 720 Td (Signed by Ja) Tj (ne Doe, director.) Tj ET"),
       {{"Jane Doe", "[PERSON_1]"}}, kOnPage},
      {"a line break inside the name", text_page(PdfFontKind::kHelvetica, {"Signed by Jane", "Doe, director."}),
       {{"Jane\nDoe", "[PERSON_1]"}}, kOnPage},
      {"a form XObject", name_in_form_xobject(), {{"Jane Doe", "[PERSON_1]"}}, kOnPage},
      {"a form XObject drawn on two pages", name_in_shared_letterhead(), {{"Jane Doe", "[PERSON_1]"}}, kOnPage},
      {"an annotation and its appearance", name_in_annotation(), {{"Jane Doe", "[PERSON_1]"}}, kOnPage | kInObjects},
      {"a form field and its widget", name_in_form_field(), {{"Jane Doe", "[PERSON_1]"}}, kOnPage | kInObjects},
      {"document information and XMP", name_as_author(), {{"Jane Doe", "[PERSON_1]"}}, kInObjects},
      {"two revisions", name_in_two_revisions(), {{"Jane Doe", "[PERSON_1]"}}, kOnPage},
      {"a real document", "", {{"Stet clita kasd gubergren", "Maria Keller"}}, kOnPage,
       "pdf/002-trivial-libre-office-writer.pdf"},
      {"a real form", "", {{"Alice", "Maria"}}, kOnPage | kInObjects, "pdf/libreoffice-form.pdf"},
  };
  // Object streams: the form field's dictionaries packed by qpdf into compressed streams.
  const fs::path plain = dir / "loose.pdf", packed = dir / "packed.pdf";
  write_file(plain, name_in_form_field());
  const ToolRun pack = run(fmt::format("qpdf --object-streams=generate --compress-streams=y '{}' '{}'", plain.string(),
                                   packed.string()), dir);
  EXPECT_EQ(pack.status, 0) << pack.err;
  EXPECT_NE(read_file(packed).find("/ObjStm"), std::string::npos);
  routes.push_back({"compressed object streams", read_file(packed), {{"Jane Doe", "[PERSON_1]"}},
                    kOnPage | kInObjects});
  return routes;
}

// Each place a value can hide in a PDF: extraction hands it to the model, and the
// answered copy is a sound PDF whose readers see the replacement and never the original,
// not even in an earlier revision or an unused object.
TEST_F(PdfTest, EachPlaceAValueHidesComesBackClean) {
  if (!on_path("qpdf pdftotext pdftoppm")) GTEST_SKIP() << "qpdf, pdftotext and pdftoppm are needed on PATH";
  const fs::path dir = work.path();
  const fs::path corpus = ZERAV_CORPUS_DIR;
  for (Route& route : leak_routes(dir)) {
    SCOPED_TRACE(route.name);
    if (!route.corpus_file.empty()) {
      if (!fs::exists(corpus / route.corpus_file)) {
        std::printf("skipped %s: %s is not in the corpus\n", route.name.c_str(), route.corpus_file.c_str());
        continue;
      }
      route.bytes = read_file(corpus / route.corpus_file);
    }
    const std::string name = file_name_of(route.name);
    const Reading before = read_with_tools(route.bytes, dir, name + "-original");
    EXPECT_EQ(before.check, 0) << before.check_text;

    DaemonProcess d(engine_env());  // one per route, so that a route that stalls it leaves the others be
    server.set_default_reply({200, chat_answer(kNothingFound)});
    if (const auto unchanged = upload(d, "look", route.bytes); unchanged.error) {
      ADD_FAILURE() << *unchanged.error;
      continue;
    }
    const std::string shown = text_shown_to_model(server);
    for (const auto& [original, replacement] : route.pairs) {
      EXPECT_NE(shown.find(original), std::string::npos) << original << " is not in what the model is shown:\n"
                                                         << shown;
      if (route.shown & kOnPage) {
        EXPECT_NE(before.page_text.find(collapsed(original)), std::string::npos) << before.page_text;
      }
      if (route.shown & kInObjects) {
        EXPECT_NE(before.objects.find(original), std::string::npos);
      }
    }

    server.set_default_reply({200, chat_answer(operations(route.pairs, shown))});
    const auto answer = upload(d, "pdf", route.bytes);
    if (answer.error) {
      ADD_FAILURE() << *answer.error;
      expect_ping_answers(d);
      continue;
    }
    EXPECT_EQ(answer.header.entities_found, route.pairs.size());
    const Reading after = read_with_tools(answer.bytes, dir, name);
    // Every original passes clean; a warning in the copy means qpdf had to repair what was
    // written, and a less forgiving reader may not.
    EXPECT_EQ(after.check, 0) << after.check_text;
    EXPECT_EQ(after.pages, before.pages);
    EXPECT_EQ(after.render, 0) << after.render_errors;
    if (before.render_errors.empty()) {
      EXPECT_EQ(after.render_errors, "");
    }
    const std::string raw = raw_and_inflated(answer.bytes);
    for (const auto& [original, replacement] : route.pairs) {
      EXPECT_EQ(after.page_text.find(collapsed(original)), std::string::npos) << original << " on a page:\n"
                                                                              << after.page_text;
      EXPECT_EQ(after.objects.find(original), std::string::npos) << original << " in an object";
      EXPECT_EQ(raw.find(original), std::string::npos) << original << " in the file's bytes";
      if (route.shown & kOnPage) {
        EXPECT_NE(after.page_text.find(replacement), std::string::npos) << replacement << " not on a page:\n"
                                                                        << after.page_text;
      }
      if (route.shown & kInObjects) {
        EXPECT_NE(after.objects.find(replacement), std::string::npos) << replacement << " in no object";
      }
    }
    expect_ping_answers(d);
  }
}

// A name in a font whose codes only its embedded program explains: readers show it, the
// rebuild cannot find it in the page's strings, and the check after the rebuild stops
// the file.
TEST_F(PdfTest, AValueTheRebuildCannotReachStopsTheFile) {
  server.set_default_reply({200, chat_answer(operations({{"Jane Doe", "[PERSON_1]"}}, ""))});
  DaemonProcess d(engine_env());
  const auto answer = upload(d, "pdf", text_page(PdfFontKind::kSymbolic, {kSigned}));
  EXPECT_NE(text_shown_to_model(server).find("Jane Doe"), std::string::npos) << text_shown_to_model(server);
  const std::string message = "redaction incomplete: 1 value remains in page_1";
  EXPECT_EQ(answer.error, std::optional<std::string>(message));
  EXPECT_TRUE(d.wait_for_log(fmt::format(" WARN zerav_daemon: File redaction failed error=\"{}\"\n", message), 5s))
      << d.log();
  EXPECT_EQ(d.log().find("Jane"), std::string::npos) << d.log();
  expect_ping_answers(d);
}

}  // namespace
}  // namespace zerav::testing
