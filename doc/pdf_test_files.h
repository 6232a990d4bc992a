// Small PDF files written by the tests, with a correct cross-reference table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

namespace zerav::testing {

/// Objects numbered from 1 (1 is the catalog), then the cross-reference table with each
/// object's real offset, and a trailer naming `trailer_extra` too.
inline std::string pdf_file(const std::vector<std::string>& objects, std::string_view trailer_extra = "") {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R {} >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                     trailer_extra, xref);
  return out;
}

inline std::string stream(std::string_view data, std::string_view dict_extra = "") {
  return fmt::format("<< /Length {} {} >>\nstream\n{}\nendstream", data.size(), dict_extra, data);
}

struct Page {
  std::string text;        // shown in Helvetica; none when empty
  std::string extra = "";  // more entries of the page dictionary
};

/// Catalog 1, page tree 2, font 3, then a page and its content per page; `more` follows,
/// numbered from 4 + 2 * pages.size().
inline std::string text_pdf(const std::vector<Page>& pages, std::string_view catalog_extra = "",
                     const std::vector<std::string>& more = {}, std::string_view trailer_extra = "") {
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  std::vector<std::string> objects = {
      fmt::format("<< /Type /Catalog /Pages 2 0 R {} >>", catalog_extra),
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R {} >>",
        5 + 2 * i, pages[i].extra));
    const std::string& text = pages[i].text;
    objects.push_back(stream(text.empty() ? "" : fmt::format("BT /F1 12 Tf 72 700 Td ({}) Tj ET", text)));
  }
  objects.insert(objects.end(), more.begin(), more.end());
  return pdf_file(objects, trailer_extra);
}

/// A Type1 font program holding glyphs of the given names (empty outlines), its own
/// encoding the `encoding` entries (code, name): the clear part, then the private part
/// encrypted as such programs are.
inline std::string type1_program(const std::vector<std::string>& glyphs,
                                 const std::vector<std::pair<int, std::string>>& encoding) {
  std::string clear = "%!PS-AdobeFont-1.0: Test 001\n/FontName /Test def\n/Encoding 256 array\n"
                      "0 1 255 {1 index exch /.notdef put} for\n";
  for (const auto& [code, name] : encoding) clear += fmt::format("dup {} /{} put\n", code, name);
  clear += "readonly def\ncurrentdict end\ncurrentfile eexec\n";
  std::string secret = "abcd/Private 8 dict dup begin /RD{string currentfile exch readstring pop}executeonly def\n";
  secret += fmt::format("end\n2 index /CharStrings {} dict dup begin\n", glyphs.size());
  for (const std::string& name : glyphs) secret += fmt::format("/{} 4 RD \x01\x02\x03\x04 ND\n", name);
  secret += "end\nend\nreadonly put\nput\ndup /FontName get exch definefont pop\nmark currentfile closefile\n";
  std::uint16_t r = 55665;
  for (char& c : secret) {
    c = static_cast<char>(static_cast<unsigned char>(c) ^ (r >> 8));
    r = static_cast<std::uint16_t>((static_cast<unsigned char>(c) + r) * 52845u + 22719u);
  }
  return clear + secret;
}

/// `data` compressed for /FlateDecode.
inline std::string deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
            Z_BEST_SPEED);
  out.resize(size);
  return out;
}

/// One page showing `shown` in Helvetica, its content compressed: catalog 1, page tree 2,
/// font 3, page 4, content 5; `more` follows from 6.
inline std::string compressed_text_pdf(std::string_view shown, std::string_view catalog_extra = "",
                                       const std::vector<std::string>& more = {}) {
  std::vector<std::string> objects = {
      fmt::format("<< /Type /Catalog /Pages 2 0 R {} >>", catalog_extra), "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
      stream(deflate(fmt::format("BT /F1 12 Tf 72 700 Td ({}) Tj ET", shown)), "/Filter /FlateDecode")};
  objects.insert(objects.end(), more.begin(), more.end());
  return pdf_file(objects);
}

}  // namespace zerav::testing
