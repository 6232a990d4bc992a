/*
 * Builds a DOCX letter and a PDF statement in memory from string literals, and reads such files
 * back by running python3, pdftotext and qpdf as child processes. demo_documents() pairs the bytes
 * of each document with the private values written into it. The reading functions take a path, so
 * the bytes must be on disk first. They share tool_output(), which turns a program that cannot
 * start or ends badly into a ClientError.
 */
#include "tools/client/demo_documents.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "doc/zip_writer.h"
#include "tools/client/daemon_child.h"

namespace zerav {
namespace {

// ---- the letter: a DOCX -------------------------------------------------------------------

constexpr std::string_view kWordNamespaces =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// The text goes into the XML unescaped, so it must not contain an ampersand or a less-than sign.
// Without xml:space="preserve" a word processor may drop the blanks at the ends of a run, and
// "Jane " followed by "Doe" would read as one word.
std::string run(std::string_view text, bool bold = false) {
  return fmt::format(R"(<w:r>{}<w:t xml:space="preserve">{}</w:t></w:r>)", bold ? "<w:rPr><w:b/></w:rPr>" : "",
                     text);
}

std::string paragraph(std::string_view runs) { return fmt::format("<w:p>{}</w:p>", runs); }

std::string word_part(std::string_view root, std::string_view inside) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:{} {}>{}</w:{}>)", root,
                     kWordNamespaces, inside, root);
}

// The parts refer to each other by id: rIdMail and rIdHeader in the body must match the entries in
// word/_rels/document.xml.rels, or the link and the header lose their targets.
std::string letter_docx() {
  const std::string body =
      paragraph(run("Dear Customer Care,")) +
      // The name split over two runs by the bold type of its first word.
      paragraph(run("My name is ") + run("Jane ", true) + run("Doe") +
                run(" and I hold the card 4111 1111 1111 1111 with your bank. It was charged twice on 3 May.")) +
      // The e-mail address only in the link's target.
      paragraph(run("Please ") + R"(<w:hyperlink r:id="rIdMail">)" + run("write to me") + "</w:hyperlink>" +
                run(" once you have looked into it.")) +
      paragraph(run("Sincerely,")) + paragraph(run("Jane Doe")) +
      R"(<w:sectPr><w:headerReference w:type="default" r:id="rIdHeader"/></w:sectPr>)";
  const std::string relationship = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string parts[][2] = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/word/document.xml" )"
       R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
       R"(<Override PartName="/word/header1.xml" )"
       R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type=")" + relationship + R"(officeDocument" Target="word/document.xml"/>)"
       "</Relationships>"},
      {"word/document.xml", word_part("document", "<w:body>" + body + "</w:body>")},
      {"word/_rels/document.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rIdHeader" Type=")" + relationship + R"(header" Target="header1.xml"/>)"
       R"(<Relationship Id="rIdMail" Type=")" + relationship +
           R"(hyperlink" Target="mailto:jane.doe@gmail.com" TargetMode="External"/>)"
       "</Relationships>"},
      // The phone number in the page header.
      {"word/header1.xml", word_part("hdr", paragraph(run("Jane Doe, (415) 867-2209")))},
  };
  ZipWriter zip;
  for (const auto& [name, xml] : parts) {
    if (auto added = zip.add(name, xml, 8); !added) throw std::logic_error(added.error());
  }
  return zip.finish();
}

// ---- the statement: a PDF -------------------------------------------------------------------

// A PDF of `objects`, numbered from 1 in order (1 the catalog), with a cross-reference
// table of their offsets.
std::string pdf_file(const std::vector<std::string>& objects) {
  // The comment line of four bytes above 127 marks the file as binary to transfer tools. With the
  // version line it takes 15 bytes, so object 1 starts at offset 15.
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  // Entry 0 is the head of the free list, which the format requires, so five objects make a table
  // of six entries; /Size in the trailer counts the same way.
  std::string table = fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's number. An
    // entry must be exactly 20 bytes, the blank before the newline included, because readers find
    // it by multiplying.
    table += fmt::format("{:010} 00000 n \n", out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t table_offset = out.size();
  return out + table +
         fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, table_offset);
}

std::string statement_pdf() {
  // Each BT resets the text position, so each Td here counts from the page's lower left corner. In
  // the TJ array, 20 moves the second string left by 20/1000 of the 11 point size, 0.22 points:
  // the name looks whole on the page while its letters are not adjacent in the bytes.
  const std::string content =
      "BT /F1 16 Tf 72 720 Td (Account statement) Tj ET\n"
      // The name kerned: its letters in two strings of one TJ array.
      "BT /F1 11 Tf 72 690 Td (Account holder: Ms. ) Tj [(Ja) 20 (ne Doe)] TJ ET\n"
      "BT /F1 11 Tf 72 672 Td (IBAN DE89 3704 0044 0532 0130 00) Tj ET\n"
      "BT /F1 11 Tf 72 654 Td (3 May: card 4111 1111 1111 1111 charged twice, 249.00 EUR each) Tj ET\n"
      "BT /F1 11 Tf 72 636 Td (Questions? Call \\(415\\) 867-2209.) Tj ET\n";
  // Position decides the object number, so moving an entry breaks references such as 5 0 R, the
  // page's content. /Length is measured from `content`, whose last newline belongs to the stream.
  return pdf_file({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
  });
}

// ---- the readers ------------------------------------------------------------------------------

constexpr std::string_view kOfficeReader = R"(
import sys, zipfile, xml.etree.ElementTree as ET
sys.stdout.reconfigure(encoding='utf-8')
mode, path = sys.argv[1:]
archive = zipfile.ZipFile(path)
if archive.testzip() is not None: sys.exit('a damaged entry')
for name in archive.namelist():
    if not name.endswith(('.xml', '.rels')): continue
    root = ET.fromstring(archive.read(name))
    lines = [''.join(t.text or '' for t in p.iter() if t.tag.endswith('}t'))
             for p in root.iter() if p.tag.endswith('}p')]
    if mode == 'everything':
        lines += [s for e in root.iter() for s in (*e.attrib.values(), e.text, e.tail) if s]
    else:
        lines += ['link: ' + r.get('Target') for r in root.iter() if r.get('TargetMode') == 'External']
    lines = [line for line in lines if line.strip()]
    if lines: print(name, *lines, sep='\n  ')
)";

// Runs `program` and returns what it wrote to standard output; its errors go to ours.
std::expected<std::string, ClientError> tool_output(const std::string& program, const std::vector<std::string>& args) {
  // Input is closed so that a child reading it sees its end. Output is drained before wait(),
  // because a child that fills the pipe would block and never exit.
  auto child = DaemonChild::start(program, args);
  if (!child) return std::unexpected(child.error());
  child->close_input();
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->output_fd(), buffer, sizeof buffer)) != 0;) {
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (!status->success()) {
    return std::unexpected(ClientError{fmt::format("{} {}{}", program,
                                                   status->signaled ? "was killed by signal " : "exited with status ",
                                                   status->value)});
  }
  return out;
}

}  // namespace

// The values are typed again here, not taken from the builders, so a change to a private value in
// the letter or the statement needs the same change in its list. They view string literals and so
// outlive the document.
std::vector<DemoDocument> demo_documents() {
  return {
      {"complaint-letter.docx", DocumentKind::kOffice,
       "the name split over two runs, the phone number in the page header, the e-mail address in a link target",
       letter_docx(),
       {"Jane Doe", "4111 1111 1111 1111", "(415) 867-2209", "jane.doe@gmail.com"}},
      {"bank-statement.pdf", DocumentKind::kPdf, "the name kerned apart in a TJ array: [(Ja) 20 (ne Doe)] TJ",
       statement_pdf(),
       {"Jane Doe", "DE89 3704 0044 0532 0130 00", "4111 1111 1111 1111", "(415) 867-2209"}},
  };
}

// With -c, sys.argv[1:] holds exactly the mode and the path, which the script unpacks into two
// names. It joins the text of a paragraph's runs, so the split name comes out as "Jane Doe". For a
// damaged archive it calls sys.exit with a message, which gives status 1.
std::expected<std::string, ClientError> read_office_text(const std::filesystem::path& file, OfficeReading reading) {
  return tool_output("python3", {"-c", std::string(kOfficeReader),
                                 reading == OfficeReading::kShown ? "shown" : "everything", file.string()});
}

std::expected<std::string, ClientError> read_pdf_text(const std::filesystem::path& file) {
  return tool_output("pdftotext", {file.string(), "-"});
}

// qpdf exits with 3 when it finds only warnings, so those fail the check as well; the report it
// prints is dropped.
std::expected<void, ClientError> check_pdf(const std::filesystem::path& file) {
  auto checked = tool_output("qpdf", {"--check", file.string()});
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace zerav
