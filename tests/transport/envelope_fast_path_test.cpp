// The envelope's fast path: the plain reader takes the documents in their
// plainest form and declines the rest, and whichever path reads a
// document, the envelope (or the error) is the same.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/wire/Envelope.h"
#include "transport/wire/PlainXml.h"

namespace vemo::transport::envelope {
namespace {

using core::AID;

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

// Envelopes as encode() writes them are read in one pass; near misses of
// that layout go to the tree. Every one reads as the full parser reads it,
// and the written ones as the envelope written.
TEST(EnvelopeFastPath, TheLayoutEncodeWritesAndItsNearMissesReadAlike) {
  AID bob("bob@pb", true);
  bob.addAddresses("http://b:7788/acc");
  bob.addAddresses("http://b2:7788/acc");
  const AID carol("carol@pc", true);
  std::vector<Envelope> written(4);
  written[0].to = {bob};
  written[1].to = {bob, carol};
  written[1].from = carol;
  written[1].comments = " kept as written ";
  written[1].aclRepresentation = "fipa.acl.rep.string.std";
  written[1].payloadLength = 12;
  written[1].payloadEncoding = "US-ASCII";
  written[1].date = "20261224T151500000Z";
  written[1].encrypted = {"a", "b"};
  written[1].intendedReceiver = {carol, bob};
  written[1].received = {{"http://b:7788/acc", "", "", "7", ""},
                         {"http://c:7788/acc", "http://b", "20261224T151500000Z", "8", "http"}};
  written[1].userDefined = {{"k", "v"}, {"", " w "}};
  written[2].to = {carol};
  written[2].intendedReceiver = {carol};
  written[2].received = {{"", "", "", "", ""}};
  written[3].to = {AID()};
  std::vector<std::pair<std::string, std::string>> documents;
  for (const Envelope& env : written) {
    const std::string xml = encode(env);
    EXPECT_EQ(parse(xml), env) << xml;
    documents.emplace_back("as written", xml);
  }
  const std::string full = encode(written[1]);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = full;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  AID resolved("r@pr", true);
  resolved.addResolvers(carol);
  Envelope withResolvers = written[0];
  withResolvers.to.push_back(resolved);
  documents.insert(
      documents.end(),
      {{"resolvers", encode(withResolvers)},
       {"padded texts", with(">http://b2:7788/acc<", "> http://b2:7788/acc\t<")},
       {"tag in another case", with("<from>", "<FROM>")},
       {"fields out of order", with("<comments>", "<date>x</date>\n<comments>")},
       {"stamp fields out of order",
        with("<received-by value=\"http://c:7788/acc\"/>", "") + "<received-by value=\"c\"/>"},
       {"no line end", with("</to>\n", "</to>")},
       {"white space", with("<name>bob@pb</name>", "<name>bob@pb</name> ")},
       {"empty to", with("<to><agent-identifier>", "<to></to>\n<to><agent-identifier>")},
       {"a second params", with("</params>", "</params><params index=\"0\"/>")},
       {"a reference", with("bob@pb", "b&#111;b@pb")},
       {"not a number", with("<payload-length>12", "<payload-length>1x2")},
       {"too large", with("<payload-length>12", "<payload-length>99999999999999999999")},
       {"user-defined again",
        with("</params>", "<user-defined href=\"k\">z</user-defined>\n</params>")},
       {"from without identifier",
        with("<from><agent-identifier><name>carol@pc</name></agent-identifier>", "<from>")},
       {"trailing text", full + "x"},
       {"cut short", full.substr(0, full.size() - 10)}});
  // Bytes the plain reader does not take, in texts and attribute values,
  // at every place of the sixteen that are looked at together.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const char* bad : {"\x01", "\x7f", "\xc3\xb6", "&amp;", "<"}) {
      std::string text(40, 'c');
      text.replace(at, 1, bad);
      documents.emplace_back("text", with(" kept as written ", text));
      documents.emplace_back("attribute", with("http://c:7788/acc", text));
    }
    std::string tabbed(40, 'c');
    tabbed[at] = '\t';
    documents.emplace_back("tab", with(" kept as written ", tabbed));
    documents.emplace_back("tab in attribute", with("http://c:7788/acc", tabbed));
  }
  // More user-defined entries than the one pass merges by a search.
  std::string many = full;
  for (std::size_t n = 0; n < 20; ++n) {
    many.insert(many.find("</params>"), "<user-defined href=\"k" + std::to_string(n % 17) + "\">v" +
                                            std::to_string(n) + "</user-defined>\n");
  }
  documents.emplace_back("many user-defined", many);
  for (const auto& [name, xml] : documents) {
    const Outcome fast = outcome([](const std::string& x) { return parse(x); }, xml);
    const Outcome tree = outcome([](const std::string& x) { return parseFull(x); }, xml);
    EXPECT_EQ(fast.envelope, tree.envelope) << name << "\n" << xml;
    EXPECT_EQ(fast.error, tree.error) << name << "\n" << xml;
  }
}

// An identifier read once is kept, and taken whole the next time it stands
// exactly as encode() writes it; near misses of that form, and identifiers
// whose form would not read back as they are, are read field by field.
// Each document, read twice (so that the second finds what the first
// kept), reads as the full parser reads it.
TEST(EnvelopeFastPath, KeptIdentifiersAndTheirNearMissesReadAlike) {
  AID dave("dave@pd", true);
  dave.addAddresses("http://d:1/acc");
  dave.addAddresses("http://d:2/acc");
  Envelope env;
  env.to = {dave};
  env.from = dave;
  env.intendedReceiver = {dave};
  const std::string xml = encode(env);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = xml;
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  const std::string documents[] = {
      xml,
      with("<url>http://d:2/acc</url>", ""),
      with("</addresses>", "<url>http://d:3/acc</url></addresses>"),
      with("<addresses><url>http://d:1/acc</url><url>http://d:2/acc</url></addresses>", ""),
      with("<name>dave@pd</name>", "<name>dave@pd </name>"),
      with("<name>dave@pd</name>", "<name>dave@pdx</name>"),
      with("</addresses></agent-identifier>",
           "</addresses><resolvers><agent-identifier><name>r@pr</name></agent-identifier>"
           "</resolvers></agent-identifier>"),
      // Kept from a reference, then given as the raw byte the plain reader
      // refuses.
      with("dave@pd", "d&amp;ve@pd"),
      with("dave@pd", "d&ve@pd"),
      with("dave@pd", "d&#1;ve@pd"),
      with("dave@pd", "d\x01ve@pd"),
      with("dave@pd", "d\tve@pd"),
  };
  for (const std::string& doc : documents) {
    for (int round = 0; round < 2; ++round) {
      const Outcome fast = outcome([](const std::string& x) { return parse(x); }, doc);
      const Outcome tree = outcome([](const std::string& x) { return parseFull(x); }, doc);
      EXPECT_EQ(fast.envelope, tree.envelope) << round << "\n" << doc;
      EXPECT_EQ(fast.error, tree.error) << round << "\n" << doc;
    }
  }
  const Envelope again = parse(xml);
  EXPECT_EQ(again, env);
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
