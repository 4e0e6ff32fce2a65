// The envelope's fast path: the plain reader takes the documents in their
// plainest form and declines the rest, and whichever path reads a
// document, the envelope (or the error) is the same.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transport/wire/Envelope.h"
#include "transport/wire/PlainXml.h"

namespace vemo::transport::envelope {
namespace {

// An envelope whose innermost user-defined element is at `depth` (the
// root's is 1), with `leaf` inside it.
std::string nested(int depth, std::string_view leaf) {
  // The root and params take depths 1 and 2, so the loop adds depth minus 2 elements: nested(4,
  // leaf) has two, at 3 and 4, and puts the leaf at 5.
  std::string out = "<envelope><params index=\"1\">";
  for (int i = 2; i < depth; ++i) out += "<user-defined>";
  out += leaf;
  for (int i = 2; i < depth; ++i) out += "</user-defined>";
  return out + "</params></envelope>";
}

// Mixes what the plain reader must still take: both kinds of quotes, a space before the end of an
// empty element, and text with spaces around it. The two user-defined entries share a key, once as
// href and once as name. Several cases edit this text by searching for pieces of it, so a change
// here can break them.
const std::string kPlain =
    "<?xml version=\"1.0\"?>\n<envelope><params index=\"1\">\n"
    "<to><agent-identifier><name>bob@pb</name><addresses><url>http://b:7788/acc</url>"
    "</addresses></agent-identifier></to>\n"
    "<from><agent-identifier><name> alice@pa </name></agent-identifier></from>\n"
    "<comments>  two  spaces  </comments>\n<acl-representation>fipa.acl.rep.string.std"
    "</acl-representation>\n<payload-length>12</payload-length>\n"
    "<received><received-by value='http://b:7788/acc'/><received-id value=\"7\" /></received>\n"
    "<user-defined href=\"k\">v</user-defined><user-defined name=\"k\">w</user-defined>\n"
    "</params></envelope>\n";

// The last field is about the form only, not about whether the document is a proper envelope: one
// with another root element is still taken.
struct Case {
  std::string name;
  std::string xml;
  bool plain;  // the plain reader takes it
};

std::vector<Case> cases() {
  // Replaces the first occurrence in a fresh copy. The piece must be in the text, since replace
  // throws std::out_of_range when find gives npos.
  auto with = [](std::string_view from, std::string_view to) {
    std::string s = kPlain;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Cutting 12 characters removes the root's end tag and the line end after it. In the case that
  // is not ASCII, the literal is split because the b after the escape would be read as another hex
  // digit. In the deep cases text counts as a level below its element, so the leaf's element may
  // be at most one level above the limit.
  return {
      {"plain", kPlain, true},
      {"no declaration", kPlain.substr(kPlain.find('\n') + 1), true},
      {"declared UTF-8", with("version=\"1.0\"", "version=\"1.0\" encoding=\"UTF-8\""), true},
      {"declared Latin-1", with("version=\"1.0\"", "version=\"1.0\" encoding=\"ISO-8859-1\""),
       false},
      {"reference", with("bob@pb", "bob&amp;x@pb"), false},
      {"character reference", with("bob@pb", "b&#111;b@pb"), false},
      {"comment", with("<to>", "<to><!-- c -->"), false},
      {"CDATA", with("bob@pb", "<![CDATA[bob@pb]]>"), false},
      {"carriage return", with("\n<to>", "\r\n<to>"), false},
      {"document type", "<!DOCTYPE envelope>" + kPlain.substr(kPlain.find('\n') + 1), false},
      {"processing instruction", with("<to>", "<?pi x?><to>"), false},
      {"text beside elements", with("<to>", "text<to>"), false},
      {"not ASCII",
       with("bob@pb",
            "b\xc3\xb6"
            "b@pb"),
       false},
      {"mismatched tag", with("</to>", "</too>"), false},
      {"space before an end tag's bracket", with("</to>", "</to >"), false},
      {"unclosed", kPlain.substr(0, kPlain.size() - 12), false},
      {"two roots", kPlain + "<envelope/>", false},
      {"unquoted attribute", with("value='http://b:7788/acc'", "value=x"), false},
      {"params without index", with("index=\"1\"", "x=\"1\""), true},
      {"no params", "<envelope/>", true},
      {"other root", "<message><params index=\"1\"/></message>", true},
      {"names in any case",
       "<ENVELOPE><Params index=\"1\"><TO><Agent-Identifier><Name>bob@pb</Name>"
       "</Agent-Identifier></TO></Params></ENVELOPE>",
       true},
      // nested(d, leaf): the innermost user-defined at depth d, the leaf below.
      {"deep, text at the limit", nested(kMaxDepth - 2, "<x>t</x>"), true},
      {"deep, text past the limit", nested(kMaxDepth - 1, "<x>t</x>"), false},
      {"deep, an element past the limit", nested(kMaxDepth, "<x/>"), false},
  };
}

// What parsing a document gives: the envelope, or the error's text.
struct Outcome {
  // Empty when parsing failed; the error text is then set instead.
  std::optional<Envelope> envelope;
  std::string error;
};

template <typename Parse>
Outcome outcome(Parse&& parse, const std::string& xml) {
  // Catches only ParseError, so any other exception fails the test rather than passing for a
  // result.
  try {
    return {parse(xml), {}};
  } catch (const ParseError& e) {
    return {std::nullopt, e.what()};
  }
}

TEST(EnvelopeFastPath, ThePlainReaderTakesOnlyThePlainestForm) {
  // One tree serves all the cases, so each document is read into what the one before left there,
  // including those that were declined.
  xml::PlainTree tree;
  for (const auto& c : cases()) {
    EXPECT_EQ(xml::readPlain(c.xml, kMaxDepth, tree), c.plain) << c.name;
  }
}

TEST(EnvelopeFastPath, BothPathsReadEveryDocumentAlike) {
  for (const auto& c : cases()) {
    // Goes through every case, declined ones too, so it also covers what parse does after the
    // plain reader gives up. Comparing the error texts means a bad document must be reported in
    // the same words on both paths.
    const Outcome fast = outcome([](const std::string& x) { return parse(x); }, c.xml);
    const Outcome full = outcome([](const std::string& x) { return parseFull(x); }, c.xml);
    EXPECT_EQ(fast.envelope, full.envelope) << c.name;
    EXPECT_EQ(fast.error, full.error) << c.name;
  }
}

TEST(EnvelopeFastPath, APlainDocumentReadsAsWritten) {
  const Envelope env = parse(kPlain);
  ASSERT_EQ(env.to.size(), 1u);
  EXPECT_EQ(env.to[0].getName(), "bob@pb");
  EXPECT_EQ(env.to[0].getAddressesArray(), std::vector<std::string>{"http://b:7788/acc"});
  ASSERT_TRUE(env.from.has_value());
  // The spaces around the name are dropped, while those in the comments below are kept.
  EXPECT_EQ(env.from->getName(), "alice@pa");
  EXPECT_EQ(env.comments, "  two  spaces  ");
  EXPECT_EQ(env.payloadLength, 12u);
  ASSERT_EQ(env.received.size(), 1u);
  EXPECT_EQ(env.received[0].by, "http://b:7788/acc");
  EXPECT_EQ(env.received[0].id, "7");
  // Both entries have the key k, so they become one, and the later value stays.
  ASSERT_EQ(env.userDefined.size(), 1u);
  EXPECT_EQ(env.userDefined[0].second, "w");
}

}  // namespace
}  // namespace vemo::transport::envelope
