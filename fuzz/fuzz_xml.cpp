// One XML part: the expat walk with its byte ranges checked, the readers of word-processing
// and presentation parts, and the rewrite of a part with the fixed pairs.
#include "doc/office_parts.h"
#include "doc/xml_events.h"
#include "fuzz/fuzz_support.h"

using namespace zerav;

namespace {

// Holds every offset an event reports against the size of the text being walked. The size is fixed
// at construction, so each text needs its own instance.
class RangeCheck : public XmlVisitor {
 public:
  explicit RangeCheck(std::size_t size) : size_(size) {}
  void on_start(const XmlStart& e) override {
    range(e.begin, e.end);
    for (const XmlAttribute& a : e.attributes) range(a.value_begin, a.value_end);
  }
  void on_end(const XmlEnd& e) override { range(e.begin, e.end); }
  void on_text(const XmlText& e) override { range(e.begin, e.end); }
  void on_comment(const XmlText& e) override { range(e.begin, e.end); }

 private:
  void range(std::size_t begin, std::size_t end) const {
    // Ends are exclusive: an empty range, or one that ends at size_, passes.
    fuzz::check(begin <= end && end <= size_, "an event's range lies outside the input");
  }
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml = fuzz::bytes(data, size);
  RangeCheck ranges(xml.size());
  if (!walk_xml(xml, ranges)) return 0;
  // The same bytes are tried as a body, a slide and a header. The part names are fixed and need
  // not suit the content.
  if (const auto body = docx_body_units(xml)) extra_units(xml, "word/document.xml", *body);
  if (const auto slide = pptx_slide_units(xml, "ppt/slides/slide1.xml")) extra_units(xml, "ppt/slides/slide1.xml", *slide);
  part_units(xml, "word/header1.xml");
  visible_strings(xml);
  // Built once, on the first input that gets this far, and shared by later ones, as the pairs
  // never change.
  static const TextReplacer replacer(fuzz::pairs());
  std::size_t replaced = 0;
  const auto rewritten = rewrite_xml_part(xml, replacer, replaced);
  if (!rewritten) return 0;
  if (replaced == 0) fuzz::check(*rewritten == xml, "a part without a match changed");
  // Replacements can change the length ("Alice Wong" to "Nora Park" is one byte shorter), so the
  // new ranges are checked against the new size.
  RangeCheck again(rewritten->size());
  fuzz::check(walk_xml(*rewritten, again).has_value(), "a rewritten part is no longer XML");
  return 0;
}
