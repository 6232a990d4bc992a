/*
 * Checks walk_xml through visitors that record what they are handed. Trace turns each callback
 * into text, and trace() returns that log or the error, so whole documents can be compared with
 * plain strings. Two tests keep string views past the callback that delivered them and read them
 * later, which checks lifetimes as well as contents. The last two pin the error texts and both
 * sides of the nesting limit.
 */
#include "doc/xml_events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace zerav {
namespace {

// Writes each event with the raw input bytes of its ranges, so a wrong offset shows up
// as wrong text: S<name>{tag} attr=value{raw value}, T"text"{raw}, C"comment"{raw},
// E<name>{tag}; an end
// with an empty range prints its position instead.
class Trace : public XmlVisitor {
 public:
  explicit Trace(std::string_view input) : input_(input) {}
  std::string log;

  void on_start(const XmlStart& s) override {
    log += fmt::format("S{}{{{}}}", s.local, raw(s.begin, s.end));
    for (const auto& a : s.attributes) {
      // The resolved value stands beside its source bytes, and the range leaves out the quotes:
      // x="1" prints x=1{1}.
      log += fmt::format(" {}={}{{{}}}", a.name, a.value, raw(a.value_begin, a.value_end));
    }
    if (s.self_closing) log += " /";
    log += "\n";
  }
  void on_end(const XmlEnd& e) override {
    // A self-closing tag has no end tag to quote, so the offset is printed: in <a><b/></a> the
    // child ends at 3 + 4 = 7.
    if (e.begin == e.end) {
      log += fmt::format("E{}@{}\n", e.local, e.begin);
    } else {
      log += fmt::format("E{}{{{}}}\n", e.local, raw(e.begin, e.end));
    }
  }
  void on_text(const XmlText& t) override {
    log += fmt::format("T\"{}\"{{{}}}\n", t.text, raw(t.begin, t.end));
  }
  void on_comment(const XmlText& c) override {
    log += fmt::format("C\"{}\"{{{}}}\n", c.text, raw(c.begin, c.end));
  }

 private:
  // Offsets count bytes and the end is exclusive, hence the length e - b. A begin past the input
  // makes substr throw, which fails the test.
  std::string_view raw(std::size_t b, std::size_t e) const { return input_.substr(b, e - b); }
  std::string_view input_;
};

std::string trace(std::string_view xml) {
  Trace t(xml);
  auto r = walk_xml(xml, t);
  if (!r) return "error: " + r.error();
  return t.log;
}

TEST(XmlEvents, ReportsEventsWithTheirRawRanges) {
  struct Case {
    const char* what;
    std::string_view xml;
    std::string_view events;
  };
  const Case cases[] = {
      {"attributes, quotes, references in values",
       R"(<a x="1" y='&amp;2'>hi</a>)",
       "Sa{<a x=\"1\" y='&amp;2'>} x=1{1} y=&2{&amp;2}\nT\"hi\"{hi}\nEa{</a>}\n"},
      {"spaces around = and a > inside a value",
       R"(<a x = "1>2" />)",
       "Sa{<a x = \"1>2\" />} x=1>2{1>2} /\nEa@15\n"},
      {"self-closing child: its end has an empty range at the tag's end",
       "<a><b/></a>",
       "Sa{<a>}\nSb{<b/>} /\nEb@7\nEa{</a>}\n"},
      {"references and CDATA merge into one text",
       "<a>x &lt; <![CDATA[<y>]]>&#65;&#x42;</a>",
       "Sa{<a>}\nT\"x < <y>AB\"{x &lt; <![CDATA[<y>]]>&#65;&#x42;}\nEa{</a>}\n"},
      {"a comment or instruction splits the text, so no markup is inside a text range",
       "<a>x<!--c\r\n-->y<?p q?>z</a>",
       "Sa{<a>}\nT\"x\"{x}\nC\"c\n\"{c\r\n}\nT\"y\"{y}\nT\"z\"{z}\nEa{</a>}\n"},
      {"prefixes: local names, names as written",
       R"(<?xml version="1.0"?><w:p xmlns:w="u"><w:t xml:space="preserve"> a</w:t></w:p>)",
       "Sp{<w:p xmlns:w=\"u\">} xmlns:w=u{u}\nSt{<w:t xml:space=\"preserve\">} xml:space=preserve{preserve}\n"
       "T\" a\"{ a}\nEt{</w:t>}\nEp{</w:p>}\n"},
      {"line ends are normalised in text, the raw range keeps them",
       "<a>x\r\ny\xC3\xA9</a>",
       "Sa{<a>}\nT\"x\ny\xC3\xA9\"{x\r\ny\xC3\xA9}\nEa{</a>}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace(c.xml), c.events) << c.what;
}

TEST(XmlEvents, NamesStayValidAfterTheCallback) {
  struct Keep : XmlVisitor {
    std::vector<std::string_view> names;
    // Stores the view itself; a copy would pass even if the memory behind the name were reused.
    void on_start(const XmlStart& s) override { names.push_back(s.name); }
  } keep;
  const std::string xml = "<r:a xmlns:r=\"u\"><r:bb/></r:a>";
  ASSERT_TRUE(walk_xml(xml, keep));
  EXPECT_EQ(keep.names, (std::vector<std::string_view>{"r:a", "r:bb"}));
}

// Values that needed resolving live in the walker until their element ends, while the
// elements inside it come and go.
TEST(XmlEvents, AttributeValuesStayValidUntilTheirElementEnds) {
  struct Keep : XmlVisitor {
    // One entry for each open element, innermost last: on_start pushes and on_end pops, for
    // self-closing elements too.
    std::vector<std::vector<std::string_view>> open;
    std::vector<std::string> at_end;
    void on_start(const XmlStart& s) override {
      open.emplace_back();
      for (const auto& a : s.attributes) open.back().push_back(a.value);
    }
    void on_end(const XmlEnd& e) override {
      std::string values(e.local);
      // The views are read only now, after the children have come and gone: those of a are read
      // after b and c have ended.
      for (std::string_view v : open.back()) values += fmt::format(" [{}]", v);
      at_end.push_back(values);
      open.pop_back();
    }
  } keep;
  const std::string xml = "<a x='&lt;1' y='2'><b z='&amp;3\t'/><c w='4&#9;\r\n5'>t</c></a>";
  ASSERT_TRUE(walk_xml(xml, keep));
  // Inner elements end first, so a comes last. A literal tab or a CR LF pair in a value becomes
  // one space, while a tab written as a character reference stays a tab.
  EXPECT_EQ(keep.at_end, (std::vector<std::string>{"b [&3 ]", "c [4\t 5]", "a [<1] [2]"}));
}

// Well-formed for any depth above zero, so only the depth can cause a refusal: 2 gives
// <a><a></a></a>.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<a>";
  for (std::size_t i = 0; i < depth; ++i) s += "</a>";
  return s;
}

TEST(XmlEvents, RefusesDangerousAndMalformedInput) {
  // Each entity after a repeats the one before it ten times: a is 10 bytes, b 100, and i would be
  // 10^9.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">"
      "]><l>&i;</l>";
  struct Case {
    const char* what;
    // Owns its text, because nested() returns a temporary that a view would outlive.
    std::string xml;
    std::string_view error;
  };
  // Columns count from 1. The mismatched </a> is reported at column 3, where its name starts, and
  // the unclosed 9-byte input at column 10, just past its end.
  const Case cases[] = {
      {"billion laughs", laughs, "DOCTYPE is not allowed"},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
       "DOCTYPE is not allowed"},
      {"external DTD", "<!DOCTYPE a SYSTEM \"http://127.0.0.1/a.dtd\"><a/>", "DOCTYPE is not allowed"},
      {"entity never declared", "<a>&x;</a>", "undefined entity at line 1 column 4"},
      {"100,000 levels", nested(100'000), "elements nested deeper than 256"},
      {"one level too deep", nested(kMaxXmlDepth + 1), "elements nested deeper than 256"},
      {"mismatched tag", "<a>\n<b>\n</a>", "mismatched tag at line 3 column 3"},
      {"bad token", "<a>\n  <\x01/></a>", "not well-formed (invalid token) at line 2 column 4"},
      {"not UTF-8", "<a>\xFF</a>", "not well-formed (invalid token) at line 1 column 4"},
      {"unclosed", "<a>secret", "no element found at line 1 column 10"},
      {"empty", "", "no element found at line 1 column 1"},
      {"two roots", "<a/><b/>", "junk after document element at line 1 column 5"},
      {"duplicate attribute", "<a x='1' x='2'/>", "duplicate attribute at line 1 column 10"},
  };
  for (const auto& c : cases) {
    Trace t(c.xml);
    const auto r = walk_xml(c.xml, t);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(XmlEvents, AcceptsTheDeepestAllowedNesting) {
  XmlVisitor ignore;
  // Exactly the limit passes while kMaxXmlDepth + 1 is refused above, which fixes the boundary.
  EXPECT_TRUE(walk_xml(nested(kMaxXmlDepth), ignore));
}

}  // namespace
}  // namespace zerav
