// The XML envelope: round trips, what the writer writes and refuses, the
// reader's lenient forms, later params blocks, and who the receivers are.
#include "transport/wire/Envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/Aid.h"

namespace vemo::transport::envelope {
namespace {

using core::AID;
using ::testing::HasSubstr;

using vemo::testing::aid;

// The index is text, so that tests can also write ones the reader must refuse, such as "one", "-1"
// or a value past 64 bits. Nothing is escaped, since the body is markup.
std::string params(const std::string& index, const std::string& body) {
  return "<params index=\"" + index + "\">" + body + "</params>";
}

std::string doc(const std::string& inner) { return "<envelope>" + inner + "</envelope>"; }

// Holds values that a careless writer or reader would change. A field left out here keeps its
// default and goes untested by the round trip, so a new field of Envelope needs a value here.
Envelope everyField() {
  Envelope e;
  e.to = {aid("bob@pb", {"http://b.example:7788/acc", "http://b2/acc"}), aid("carol@pc")};
  e.from = aid("alice@pa", {"http://a.example/acc"}, {aid("df@pa", {}, {aid("root@pr")})});
  // The blanks at both ends must survive, so comments are not trimmed as names are. XML reads a
  // bare CR LF as one line feed, so the carriage return comes back only if it is written as a
  // character reference.
  e.comments = " <a & b> \"q\" 'x'\r\nline\ttab ";
  e.aclRepresentation = "fipa.acl.rep.string.std";
  e.payloadLength = 142;
  e.payloadEncoding = "US-ASCII";
  e.date = "20261222T150000000Z";
  e.encrypted = {"none", "rot13"};
  e.intendedReceiver = {aid("bob@pb")};
  e.received = {{"http://b.example/acc", "http://a.example/acc", "20261222T150000001Z", "id-1",
                 "fipa.mts.mtp.http.std"},
                {"http://c/acc", "", "", "", ""}};
  // The key is written as an attribute, where a plain quote would end the value and XML turns a
  // plain tab into a space. The second value is nothing but blanks, which a reader that drops
  // blank text would lose.
  e.userDefined = {{"X-key", "value with <markup> & \"quotes\""}, {"a\"b\t", " \r\n "}};
  return e;
}

TEST(EnvelopeRoundTrip, ParseOfEncodeGivesTheSameEnvelope) {
  struct Case {
    const char* name;
    Envelope env;
  };
  Envelope fromWithoutName;
  // An identifier that is present but has no name differs from an absent one, which the Empty case
  // covers, so it must still be written.
  fromWithoutName.from = AID{};
  Envelope maxLength;
  // 18446744073709551615, which a detour through a signed or floating-point number would change.
  maxLength.payloadLength = UINT64_MAX;
  Envelope utf8;
  utf8.comments = "grüße 日本";
  utf8.to = {aid("ünï@p")};
  const Case cases[] = {
      {"Empty", Envelope{}},
      {"EveryField", everyField()},
      {"FromWithoutName", fromWithoutName},
      {"MaxPayloadLength", maxLength},
      {"Utf8", utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = encode(c.env);
    EXPECT_EQ(parse(xml), c.env) << xml;
  }
}

TEST(EnvelopeEncode, WritesOneParamsBlockWithEscapes) {
  Envelope e;
  e.to = {aid("a&b@p")};
  e.comments = "1 < 2";
  e.received = {{"http://x/?a=\"1\"", "", "", "", ""}};
  const std::string xml = encode(e);
  EXPECT_THAT(xml, HasSubstr("<envelope><params index=\"1\">"));
  // The closing tag directly follows the name: an identifier without addresses or resolvers gets
  // no empty elements for them.
  EXPECT_THAT(xml,
              HasSubstr("<to><agent-identifier><name>a&amp;b@p</name></agent-identifier></to>"));
  EXPECT_THAT(xml, HasSubstr("<comments>1 &lt; 2</comments>"));
  EXPECT_THAT(xml, HasSubstr("<received-by value=\"http://x/?a=&quot;1&quot;\"/>"));
  // Looks for a second block from one past the first. Were there no first one, npos + 1 would wrap
  // to 0 and this check would pass, which the check for index 1 above rules out.
  EXPECT_EQ(xml.find("<params", xml.find("<params") + 1), std::string::npos);
}

// XML 1.0 has no form for these characters, not even a character reference, so encode has to
// throw: a conforming reader would reject the envelope.
TEST(EnvelopeEncode, RefusesControlCharacters) {
  Envelope e;
  e.comments = std::string("a\x01", 2);
  EXPECT_THROW(encode(e), std::invalid_argument);
  Envelope nul;
  // The length 3 keeps the nul and the b. Built from the bare literal, the string would end after
  // the a and leave nothing to refuse.
  nul.to = {aid(std::string("a\0b", 3))};
  EXPECT_THROW(encode(nul), std::invalid_argument);
}

TEST(EnvelopeParse, SampleFromTheTransportNotes) {
  const Envelope e = parse(R"(<?xml version="1.0"?>
<envelope><params index="1">
  <to><agent-identifier><name>bob@pb</name><addresses><url>http://b.example:7788/acc</url></addresses></agent-identifier></to>
  <from><agent-identifier><name>alice@pa</name><addresses><url>http://a.example:7788/acc</url></addresses></agent-identifier></from>
  <acl-representation>fipa.acl.rep.string.std</acl-representation>
  <payload-length>142</payload-length>
  <date>20261222T150000000Z</date>
  <intended-receiver><agent-identifier><name>bob@pb</name></agent-identifier></intended-receiver>
</params></envelope>)");
  EXPECT_EQ(e.to, std::vector<AID>{aid("bob@pb", {"http://b.example:7788/acc"})});
  EXPECT_EQ(e.from, aid("alice@pa", {"http://a.example:7788/acc"}));
  EXPECT_EQ(e.aclRepresentation, "fipa.acl.rep.string.std");
  EXPECT_EQ(e.payloadLength, 142u);
  EXPECT_EQ(e.date, "20261222T150000000Z");
  EXPECT_EQ(e.intendedReceiver, std::vector<AID>{aid("bob@pb")});
  EXPECT_TRUE(e.received.empty());
}

// What a later block does depends on the field: to and encrypted are replaced as whole lists, a
// field it does not hold stays, received stamps add up, and user-defined pairs are merged by key.
TEST(EnvelopeParse, LaterIndexOverridesWhatItSets) {
  // Listed out of order on purpose: index 10 sorts after 2 (numerically).
  const Envelope e = parse(doc(
      params("10",
             "<to><agent-identifier><name>late@p</name></agent-identifier></to>"
             "<received><received-by value=\"http://second\"/></received>"
             "<encrypted>e2</encrypted><user-defined href=\"k\">new</user-defined>") +
      params(
          "2",
          "<to><agent-identifier><name>a@p</name></agent-identifier></to>"
          "<to><agent-identifier><name>b@p</name></agent-identifier></to>"
          "<date>20260101T000000000Z</date><comments>kept</comments>"
          "<received><received-by value=\"http://first\"/></received>"
          "<encrypted>e1</encrypted><encrypted>e1b</encrypted>"
          "<user-defined href=\"k\">old</user-defined><user-defined href=\"j\">j</user-defined>")));
  // The single to of block 10 removes both a@p and b@p. Were the indexes compared as text, "10"
  // would come before "2" and those two would be left instead.
  EXPECT_EQ(e.to, std::vector<AID>{aid("late@p")});
  EXPECT_EQ(e.date, "20260101T000000000Z");
  EXPECT_EQ(e.comments, "kept");
  EXPECT_EQ(e.encrypted, std::vector<std::string>{"e2"});
  // Stamps are appended in index order: the one of block 10 stands first in the XML and still
  // comes last here.
  ASSERT_EQ(e.received.size(), 2u);
  EXPECT_EQ(e.received[0].by, "http://first");
  EXPECT_EQ(e.received[1].by, "http://second");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The new value of k takes the old one's place, so k stays ahead of j and is not listed twice.
  EXPECT_EQ(e.userDefined, (Pairs{{"k", "new"}, {"j", "j"}}));
}

// Takes many liberties in one document: a byte order mark, other letter case, blanks around
// values, values as text or as an attribute, and unknown elements. None of them may change or fail
// the result.
TEST(EnvelopeParse, LenientForms) {
  const Envelope e = parse(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n"
      "<Envelope><PARAMS index=\" 1 \"><To>\n  <agent-identifier>\n"
      "    <name> bob@pb </name><addresses><url> http://u1 </url><url href=\"http://u2\"/>"
      "</addresses><resolvers><agent-identifier><name>r@p</name></agent-identifier></resolvers>"
      "<user-defined href=\"x\">ignored</user-defined></agent-identifier></To>"
      "<received><received-by>http://by-text</received-by>"
      "<received-date value=\"20261222T150000000Z\"/><received-id>  id7 </received-id>"
      "<received-via value=\"fipa.mts.mtp.http.std\"/></received>"
      "<comments><![CDATA[<raw> & ]]>tail</comments><unknown>skipped</unknown>"
      "<payload-length>\n 7 \n</payload-length></PARAMS></Envelope>");
  EXPECT_EQ(e.to, std::vector<AID>{aid("bob@pb", {"http://u1", "http://u2"}, {aid("r@p")})});
  ASSERT_EQ(e.received.size(), 1u);
  EXPECT_EQ(e.received[0], (ReceivedStamp{"http://by-text", "", "20261222T150000000Z", "id7",
                                          "fipa.mts.mtp.http.std"}));
  // The CDATA part and the plain text after it are joined into one value, and the markup inside
  // CDATA stays literal.
  EXPECT_EQ(e.comments, "<raw> & tail");
  EXPECT_EQ(e.payloadLength, 7u);
}

TEST(EnvelopeParse, EntitiesOtherThanBuiltInsAreNotExpanded) {
  // &#65; is A and &#x42;, 66 in decimal, is B. &foo; has no declaration and comes back as typed
  // instead of failing the parse.
  const Envelope e = parse(doc(params("1", "<comments>&lt;&amp;&#65;&#x42;&foo;&#13;</comments>")));
  EXPECT_EQ(e.comments, "<&AB&foo;\r");
}

// An intended receiver that reads as the one at its place in `to` is a
// copy of it (sharing its address list); any difference makes it one of
// its own, as written. Both readers, the plain one and the full one.
TEST(EnvelopeParse, IntendedReceiversEqualToToShareItsIdentifiers) {
  // One address is text and the other an href attribute, while the spaced case below writes both
  // as text in two addresses blocks: the match has to be on what is read, not on the XML.
  const std::string bob =
      "<agent-identifier><name>bob@pb</name><addresses><url>http://b1/acc</url>"
      "<url href=\"http://b2/acc\"/></addresses></agent-identifier>";
  struct Case {
    const char* what;
    std::string intended;
    AID expected;
    bool shared;
  };
  // The cases that are not shared differ from bob in one respect each. In "another name" and "a
  // resolver" the address list is still equal, yet it must not be shared, since the identifier as
  // a whole is another one.
  const Case cases[] = {
      {"the same", bob, aid("bob@pb", {"http://b1/acc", "http://b2/acc"}), true},
      {"the same, spaced",
       "<agent-identifier><addresses><url> http://b1/acc </url></addresses><name> bob@pb "
       "</name><addresses><url>http://b2/acc</url></addresses></agent-identifier>",
       aid("bob@pb", {"http://b1/acc", "http://b2/acc"}), true},
      {"another name",
       "<agent-identifier><name>bob@pc</name><addresses><url>http://b1/acc</url>"
       "<url>http://b2/acc</url></addresses></agent-identifier>",
       aid("bob@pc", {"http://b1/acc", "http://b2/acc"}), false},
      {"one address fewer",
       "<agent-identifier><name>bob@pb</name><addresses><url>http://b1/acc</url>"
       "</addresses></agent-identifier>",
       aid("bob@pb", {"http://b1/acc"}), false},
      {"one address more",
       "<agent-identifier><name>bob@pb</name><addresses><url>http://b1/acc</url>"
       "<url>http://b2/acc</url><url>http://b3/acc</url></addresses></agent-identifier>",
       aid("bob@pb", {"http://b1/acc", "http://b2/acc", "http://b3/acc"}), false},
      {"addresses swapped",
       "<agent-identifier><name>bob@pb</name><addresses><url>http://b2/acc</url>"
       "<url>http://b1/acc</url></addresses></agent-identifier>",
       aid("bob@pb", {"http://b2/acc", "http://b1/acc"}), false},
      {"a resolver",
       "<agent-identifier><name>bob@pb</name><addresses><url>http://b1/acc</url>"
       "<url>http://b2/acc</url></addresses><resolvers><agent-identifier><name>df@pb</name>"
       "</agent-identifier></resolvers></agent-identifier>",
       aid("bob@pb", {"http://b1/acc", "http://b2/acc"}, {aid("df@pb")}), false},
      {"no name",
       "<agent-identifier><addresses><url>http://b1/acc</url><url>http://b2/acc</url>"
       "</addresses></agent-identifier>",
       aid("", {"http://b1/acc", "http://b2/acc"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string xml = doc(params(
        "1", "<to>" + bob + "</to><intended-receiver>" + c.intended + "</intended-receiver>"));
    for (const bool full : {false, true}) {
      const Envelope e = full ? parseFull(xml) : parse(xml);
      ASSERT_EQ(e.to.size(), 1U);
      ASSERT_EQ(e.intendedReceiver.size(), 1U);
      EXPECT_EQ(e.intendedReceiver.front(), c.expected);
      // Compares where the lists live, not what they hold: equal copies would pass the check above
      // but fail this one.
      EXPECT_EQ(
          &e.intendedReceiver.front().getAddressesArray() == &e.to.front().getAddressesArray(),
          c.shared);
    }
  }
}

// Identifiers read lately are reused for the next envelopes on the thread:
// only one that reads the same is, whatever came between.
TEST(EnvelopeParse, LaterEnvelopesReuseOnlyIdentifiersThatReadTheSame) {
  const auto from = [](const std::string& inner) {
    return doc(params("1", "<from><agent-identifier>" + inner + "</agent-identifier></from>"));
  };
  const std::string alice = "<name>alice@pa</name><addresses><url>http://a/acc</url></addresses>";
  struct Case {
    const char* what;
    std::string inner;
    AID expected;
  };
  // The order counts: the cases run one after another on one thread, so a wrongly remembered
  // identifier would show in a later case. Alice comes back at the end, after her variants, and
  // must be unchanged. In "a later name" the last of two names wins.
  const Case cases[] = {
      {"alice", alice, aid("alice@pa", {"http://a/acc"})},
      {"another address", "<name>alice@pa</name><addresses><url>http://a2/acc</url></addresses>",
       aid("alice@pa", {"http://a2/acc"})},
      {"no address", "<name>alice@pa</name>", aid("alice@pa")},
      {"a resolver",
       alice + "<resolvers><agent-identifier><name>df@pa</name></agent-identifier>"
               "</resolvers>",
       aid("alice@pa", {"http://a/acc"}, {aid("df@pa")})},
      {"a later name", alice + "<name>bob@pa</name>", aid("bob@pa", {"http://a/acc"})},
      {"its name later", "<addresses><url>http://a/acc</url></addresses><name>alice@pa</name>",
       aid("alice@pa", {"http://a/acc"})},
      {"alice again", alice, aid("alice@pa", {"http://a/acc"})},
  };
  for (const bool full : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Envelope e = full ? parseFull(from(c.inner)) : parse(from(c.inner));
      ASSERT_TRUE(e.from.has_value());
      EXPECT_EQ(*e.from, c.expected);
      // Checked on their own, so that a wrongly reused identifier shows whether or not == on
      // identifiers looks at resolvers.
      EXPECT_EQ(e.from->getResolversArray(), c.expected.getResolversArray());
    }
  }
  // Read twice, the same identifier shares its records.
  const Envelope first = parse(from(alice));
  const Envelope second = parse(from(alice));
  // Both envelopes are still alive here, so equal pointers mean one shared list and not freed
  // memory used again.
  EXPECT_EQ(&first.from->getAddressesArray(), &second.from->getAddressesArray());
}

TEST(EnvelopeDelivery, IntendedReceiverWinsOverTo) {
  Envelope e;
  e.to = {aid("to@p")};
  EXPECT_EQ(deliveryReceivers(e), e.to);
  // The two intended receivers are the whole answer: to@p is not added to them.
  e.intendedReceiver = {aid("ir1@p"), aid("ir2@p")};
  EXPECT_EQ(deliveryReceivers(e), e.intendedReceiver);
}

// The name becomes part of the test's name. The reason is a piece of the expected message, so a
// case that fails for another cause than the one it is meant for is noticed.
struct BadCase {
  const char* name;
  std::string xml;
  const char* reason;
};

class EnvelopeMalformed : public ::testing::TestWithParam<BadCase> {};

// Catches the error itself because the message has to be checked too. An exception of another type
// passes the catch, and googletest reports it as a failure.
TEST_P(EnvelopeMalformed, Throws) {
  try {
    parse(GetParam().xml);
    FAIL() << "parsed: " << GetParam().xml;
  } catch (const ParseError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().reason));
    EXPECT_THAT(e.what(), ::testing::StartsWith("envelope: "));
  }
}

// Nests identifiers through their resolvers, two elements per level, inside envelope, params and
// to. deep(40) thus reaches 3 + 2 * 40 = 83, past the limit of 64.
std::string deep(int levels) {
  std::string open;
  std::string close;
  for (int i = 0; i < levels; ++i) {
    open += "<agent-identifier><resolvers>";
    close = "</resolvers></agent-identifier>" + close;
  }
  return doc(params("1", "<to>" + open + close + "</to>"));
}

// googletest wants the names the lambda returns to be unique and free of blanks and punctuation.
// IndexOverflow is 2^64, one more than 64 bits hold. TooLarge has a comment of exactly
// kMaxEnvelopeBytes, so the tags around it push the document over. The cases with a DOCTYPE must
// fail on it, before an entity is expanded.
INSTANTIATE_TEST_SUITE_P(
    Inputs, EnvelopeMalformed,
    ::testing::Values(
        BadCase{"Doctype", "<!DOCTYPE envelope>" + doc(params("1", "")), "document type"},
        BadCase{"EntityDeclarations",
                "<?xml version=\"1.0\"?><!DOCTYPE envelope [<!ENTITY a \"aaaa\"><!ENTITY b "
                "\"&a;&a;&a;&a;\">]>" +
                    doc(params("1", "<comments>&b;</comments>")),
                "document type"},
        BadCase{"ExternalEntity",
                "<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                    doc(params("1", "<comments>&x;</comments>")),
                "document type"},
        BadCase{"EntityOutsideDoctype", doc("<!ENTITY x \"y\">" + params("1", "")),
                "malformed XML"},
        BadCase{"NotXml", "(inform)", "malformed XML"},
        BadCase{"Unclosed", "<envelope><params index=\"1\">", "malformed XML"},
        BadCase{"Empty", "", "malformed XML"},
        BadCase{"WrongRoot", "<envelop>" + params("1", "") + "</envelop>", "root element"},
        BadCase{"TwoRoots", doc(params("1", "")) + "<envelope/>", "more than one root"},
        BadCase{"NoParams", doc(""), "no params"},
        BadCase{"IndexNotANumber", doc(params("one", "")), "params index 'one' is not a number"},
        BadCase{"IndexNegative", doc(params("-1", "")), "not a number"},
        BadCase{"IndexMissing", doc("<params/>"), "without an index"},
        BadCase{"IndexOverflow", doc(params("18446744073709551616", "")), "too large"},
        BadCase{"PayloadLengthNotANumber", doc(params("1", "<payload-length>12a</payload-length>")),
                "not a number"},
        BadCase{"PayloadLengthEmpty", doc(params("1", "<payload-length/>")),
                "payload-length is empty"},
        BadCase{"FromWithoutAid", doc(params("1", "<from><name>x</name></from>")),
                "from holds no agent-identifier"},
        BadCase{"NestedTooDeep", deep(40), "nested deeper than 64"},
        BadCase{
            "TooLarge",
            doc(params("1", "<comments>" + std::string(kMaxEnvelopeBytes, 'x') + "</comments>")),
            "exceeds the limit"}),
    [](const auto& p) { return std::string(p.param.name); });

// The counterpart of NestedTooDeep, against a limit that bites too early. It also shows that
// identifiers without names and an empty resolvers element are accepted.
TEST(EnvelopeParse, NestingUpToTheLimitIsAccepted) {
  // envelope, params, to, then two levels per resolver: 3 + 2 * 30 + name.
  EXPECT_NO_THROW(parse(deep(30)));
}

}  // namespace
}  // namespace vemo::transport::envelope
