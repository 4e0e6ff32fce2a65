// The ACL string representation: what the writer writes, what the reader
// takes back, and the errors, with their positions, for what it refuses.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "transport/wire/AclCodec.h"
#include "transport/wire/AclSyntax.h"

#include "support/Aid.h"

namespace vemo::transport::acl {
namespace {

using core::AID;
using lang::acl::ACLMessage;
using ::testing::HasSubstr;

using vemo::testing::aid;

// Sets the content even when it is empty, so withContent("") holds present, empty content, while a
// message that never had setContent() called holds none. The round trip must keep the two apart.
ACLMessage withContent(std::string content) {
  ACLMessage m(ACLMessage::INFORM);
  m.setContent(std::move(content));
  return m;
}

// The values are chosen to need different written forms: "r 1" has a space and cannot be one bare
// word, "-r0" starts like a number, "42" is one, and X-empty has no bytes at all. The sender nests
// resolvers two deep, and the identifiers come both with and without addresses.
ACLMessage everyParameter() {
  ACLMessage m(ACLMessage::QUERY_REF);
  m.setSender(aid("alice@pa", {"http://a.example:7788/acc", "http://a2.example/acc"},
                  {aid("df@pa", {"http://r.example/acc"}, {aid("root@pr")})}));
  m.addReceiver(aid("bob@pb", {"http://b.example:7788/acc"}));
  m.addReceiver(aid("carol@pc"));
  m.addReplyTo(aid("dave@pd", {"http://d.example/acc"}));
  m.setContent("((iota ?x (price car ?x)))");
  m.setLanguage("fipa-sl");
  m.setEncoding("utf-8");
  m.setOntology("cars");
  m.setProtocol("fipa-query");
  m.setConversationId("c-1");
  m.setReplyWith("r 1");
  m.setInReplyTo("-r0");
  m.setReplyBy("20261222T150000000Z");
  m.addUserDefinedParameter("X-Priority", "high");
  m.addUserDefinedParameter("X-count", "42");
  m.addUserDefinedParameter("X-empty", "");
  m.addUserDefinedParameter("x-Spaced", "two words (and parens)");
  return m;
}

// The message is built by a function, so it comes into being inside the test that uses it. `name`
// becomes the test's name suffix, which GoogleTest requires to be unique and made of letters,
// digits and underscores.
struct RoundTripCase {
  const char* name;
  std::function<ACLMessage()> make;
};

class AclRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Compares values rather than text, so encode() may pick any written form that parse() turns back
// into an equal message.
TEST_P(AclRoundTrip, ParseOfEncodeGivesTheSameMessage) {
  const ACLMessage m = GetParam().make();
  const std::string text = encode(m);
  // Cut to 400 bytes because LargeContent encodes to more than a million, which would swamp a
  // failure report.
  SCOPED_TRACE(text.substr(0, 400));
  const ACLMessage back = parse(text);
  EXPECT_EQ(back, m);
  // Checked apart from the equality above, so that absent content coming back as empty content, or
  // the reverse, is reported by itself.
  EXPECT_EQ(back.hasContent(), m.hasContent());
  // Into storage that held another text, the same text.
  std::string reused = "(request :content \"left over\")";
  // This overload must replace what the string held. If it appended, `reused` would still begin
  // with the old request and differ from `text`.
  encode(m, reused);
  EXPECT_EQ(reused, text);
}

// The counter is an int because an 8-bit one would wrap before reaching 256 and never end the
// loop. The result holds the quote, the backslash, NUL and bytes that are not valid UTF-8.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// LargeContent is 1,048,576 letters, a quote and the 256 byte values: 1,048,833 bytes in all, with
// the awkward ones at the far end. Cases whose strings hold a NUL pass an explicit length, as a
// plain literal would stop there.
INSTANTIATE_TEST_SUITE_P(
    Messages, AclRoundTrip,
    ::testing::Values(
        RoundTripCase{"Minimal", [] { return ACLMessage(ACLMessage::AGREE); }},
        RoundTripCase{"EveryParameter", everyParameter},
        RoundTripCase{"AbsentContent",
                      [] {
                        ACLMessage m(ACLMessage::INFORM);
                        m.setProtocol("p");
                        return m;
                      }},
        RoundTripCase{"EmptyContent", [] { return withContent(""); }},
        RoundTripCase{"QuotesAndBackslashes",
                      [] { return withContent(R"(say "hi" \ and \" and \\ end\)"); }},
        RoundTripCase{"LineEndsAndTabs", [] { return withContent("a\nb\r\nc\td\n"); }},
        RoundTripCase{"Utf8", [] { return withContent("grüße, 日本, \xF0\x9F\x98\x80"); }},
        RoundTripCase{"NulAndInvalidUtf8",
                      [] { return withContent(std::string("a\0b\xFF\xC0\x80(\"", 8)); }},
        RoundTripCase{"EveryByte", [] { return withContent(allBytes()); }},
        RoundTripCase{"LargeContent",
                      [] { return withContent(std::string(1 << 20, 'x') + "\"" + allBytes()); }},
        RoundTripCase{"ValuesThatAreNotWords",
                      [] {
                        // Each of these values would be misread if written bare: #5"abc looks like
                        // a counted string of five bytes, :sender like the next parameter's name,
                        // and the ) in a)b would close the message early.
                        ACLMessage m(ACLMessage::REQUEST);
                        m.setLanguage("#5\"abc");
                        m.setOntology(":sender");
                        m.setProtocol("-");
                        m.setConversationId("12ab");
                        m.setReplyWith("@x");
                        m.setInReplyTo("a)b");
                        m.setReplyBy("not a date");
                        m.addUserDefinedParameter("X-bytes", std::string("\0\x01", 2));
                        m.addUserDefinedParameter("X-utf8", "\xC3\xA9t\xC3\xA9");
                        m.addUserDefinedParameter("X-num", "-1.5e+3");
                        return m;
                      }},
        RoundTripCase{"AidWithoutName",
                      [] {
                        ACLMessage m(ACLMessage::CFP);
                        // An identifier with no name must survive the trip both with an address
                        // and, as the default-constructed receiver, with nothing set.
                        m.setSender(aid("", {"http://x/acc"}));
                        m.addReceiver(AID{});
                        return m;
                      }},
        RoundTripCase{"DeepResolvers",
                      [] {
                        // Each pass makes the previous identifier the sole resolver of a new one.
                        // A level adds two parentheses, the identifier's and its sequence's, so
                        // the leaf sits 1 + 2*20 + 1 = 42 deep, still within kMaxNesting.
                        AID a = aid("leaf@p");
                        for (int i = 0; i < 20; ++i) a = aid("r@p", {"http://r"}, {a});
                        ACLMessage m(ACLMessage::INFORM);
                        m.setSender(a);
                        return m;
                      }}),
    [](const auto& p) { return std::string(p.param.name); });

// Relies on the performative codes running without a gap from 0 to PROPAGATE. A message with no
// parameters is the name in parentheses and nothing more, with no trailing space.
TEST(AclEncode, EveryPerformativeByLowerCaseName) {
  for (int code = 0; code <= ACLMessage::PROPAGATE; ++code) {
    const std::string text = encode(ACLMessage(code));
    EXPECT_EQ(text, fmt::format("({})", ACLMessage::performativeName(code)));
    EXPECT_EQ(parse(text).getPerformative(), code);
  }
}

// Pins the exact bytes written, which the round trip cannot do. Printable text with quotes or
// backslashes is quoted and escaped; NUL, 0x7F and invalid UTF-8 switch to a counted form such as
// #2" followed by two raw bytes, with no closing quote because the count marks the end. Words,
// numbers and dates stay bare, and empty content is written as "" so that a value is there to
// read.
TEST(AclEncode, ChoosesTheValueForm) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    std::string protocol;
    std::string expected;
  };
  // The literals holding a NUL carry the s suffix, which keeps their full length; converted from a
  // plain C string they would end at the NUL.
  const Case cases[] = {
      {"a \"q\" \\", "fipa-request", R"((inform :content "a \"q\" \\" :protocol fipa-request))"},
      {"\0x"s, "two words", "(inform :content #2\"\0x :protocol \"two words\")"s},
      {"\xFF", "42", "(inform :content #1\"\xFF :protocol 42)"},
      {"\x7F", "-1.5", "(inform :content #1\"\x7F :protocol -1.5)"},
      {"", "20261222T150000000Z", R"((inform :content "" :protocol 20261222T150000000Z))"},
  };
  for (const auto& c : cases) {
    ACLMessage m = withContent(c.content);
    m.setProtocol(c.protocol);
    EXPECT_EQ(encode(m), c.expected);
  }
}

// Pins the order of an identifier's parts (name, addresses, resolvers), that empty lists are left
// out, as for bob@pb, and that receivers form a set while addresses and resolvers form sequences.
TEST(AclEncode, AidsAndSets) {
  ACLMessage m(ACLMessage::INFORM);
  m.setSender(aid("alice@pa", {"http://a:1/acc"}, {aid("r@pa")}));
  m.addReceiver(aid("bob@pb"));
  EXPECT_EQ(encode(m),
            "(inform :sender (agent-identifier :name alice@pa :addresses (sequence "
            "http://a:1/acc) :resolvers (sequence (agent-identifier :name r@pa))) :receiver "
            "(set (agent-identifier :name bob@pb)))");
}

// Neither UNKNOWN nor 99 has a performative name to write, so encode() throws instead of producing
// text that parse() would refuse.
TEST(AclEncode, RefusesWhatCannotBeWritten) {
  EXPECT_THROW(encode(ACLMessage(ACLMessage::UNKNOWN)), std::invalid_argument);
  EXPECT_THROW(encode(ACLMessage(99)), std::invalid_argument);
  // Some of these keys cannot stand as one bare word. "content" and "Reply-To" could, but they
  // match standard parameters, whose names are read in any case, so they would come back as those
  // parameters instead of user-defined ones.
  for (const char* key : {"", "X-a b", "X-(", "content", "Reply-To", "X-\"q"}) {
    ACLMessage m(ACLMessage::INFORM);
    // Stands outside EXPECT_THROW on purpose: a message accepts any of these keys, and the refusal
    // must come from encode().
    m.addUserDefinedParameter(key, "v");
    EXPECT_THROW(encode(m), std::invalid_argument) << "key '" << key << "'";
  }
}

TEST(AclParse, SampleFromTheTransportNotes) {
  const ACLMessage m = parse(R"((inform
  :sender   (agent-identifier :name alice@pa :addresses (sequence http://a.example:7788/acc))
  :receiver (set (agent-identifier :name bob@pb :addresses (sequence http://b.example:7788/acc)))
  :content  "text with \"quotes\""
  :conversation-id c-1))");
  EXPECT_EQ(m.getPerformative(), ACLMessage::INFORM);
  EXPECT_EQ(m.getSender(), aid("alice@pa", {"http://a.example:7788/acc"}));
  ASSERT_EQ(m.getReceivers().size(), 1u);
  EXPECT_EQ(m.getReceivers()[0], aid("bob@pb", {"http://b.example:7788/acc"}));
  EXPECT_EQ(m.getContent(), R"(text with "quotes")");
  EXPECT_EQ(m.getConversationId(), "c-1");
}

// An expression is copied byte for byte, so its end is found by counting parentheses. The ) inside
// "x)" and the one among the three counted bytes of #3"a)b must not count, or the content would
// end too soon.
TEST(AclParse, ExpressionContentIsKeptAsWritten) {
  const std::string content =
      R"acl(((action (agent-identifier :name ams@pa) (send-message "x)" #3"a)b)) (internal-error "connection refused")))acl";
  const ACLMessage m = parse("(failure :content " + content + " :in-reply-to r1)");
  EXPECT_EQ(m.getContent(), content);
  EXPECT_EQ(m.getInReplyTo(), "r1");
}

// Form feeds and vertical tabs separate tokens too, and no space is needed where a parenthesis, a
// quote or a colon already marks the boundary, as in "x":Conversation-ID.
TEST(AclParse, KeywordsAnyCaseAndAnyWhiteSpace) {
  const ACLMessage m = parse(
      "\r\n\t(Query-IF\f:SENDER(Agent-Identifier\v:NAME a@p :ADDRESSES(SEQUENCE u1 u2))"
      ":Receiver\n(SET (AGENT-IDENTIFIER :Name b@p))\t:Reply-To (Set(agent-identifier :name "
      "c@p)):CONTENT\"x\":Conversation-ID\tc )\n\n");
  EXPECT_EQ(m.getPerformative(), ACLMessage::QUERY_IF);
  EXPECT_EQ(m.getSender(), aid("a@p", {"u1", "u2"}));
  EXPECT_EQ(m.getReceivers(), std::vector<AID>{aid("b@p")});
  EXPECT_EQ(m.getReplyTo(), std::vector<AID>{aid("c@p")});
  EXPECT_EQ(m.getContent(), "x");
  EXPECT_EQ(m.getConversationId(), "c");
}

// These are forms the reader takes although encode() writes others: a lone identifier where a set
// is expected, a set of addresses instead of a sequence, an unknown parameter inside an
// identifier, which is dropped, and a backslash before an ordinary letter, which is kept as it
// stands.
TEST(AclParse, LenientValueForms) {
  const ACLMessage m = parse(
      "(inform :content #5\"a\"b\\c :language 3.14 :reply-by 20261222T150000000Z "
      ":ontology \"back\\slash \\n\" :protocol (p (q r)) "
      ":receiver (agent-identifier :name solo@p :X-extra \"ignored\" :addresses (set u))"
      ":X-Key v1 :x-key v2 :X-Key v3 :priority (urgent) :content \"last\")");
  EXPECT_EQ(m.getContent(), "last");  // a repeated parameter keeps its last value
  EXPECT_EQ(m.getLanguage(), "3.14");
  EXPECT_EQ(m.getReplyBy(), "20261222T150000000Z");
  EXPECT_EQ(m.getOntology(), "back\\slash \\n");
  EXPECT_EQ(m.getProtocol(), "(p (q r))");
  EXPECT_EQ(m.getReceivers(), std::vector<AID>{aid("solo@p", {"u"})});
  using Params = std::vector<std::pair<std::string, std::string>>;
  // User-defined names are compared with case, so X-Key and x-key are two parameters. The second
  // X-Key replaces v1 with v3 but keeps the first one's place. An unknown name without the X-
  // prefix, such as priority, is kept here as well.
  EXPECT_EQ(m.getAllUserDefinedParameters(),
            (Params{{"X-Key", "v3"}, {"x-key", "v2"}, {"priority", "(urgent)"}}));
}

TEST(AclParse, EmptyQuotedContentIsPresentAbsentIsNot) {
  const ACLMessage empty = parse(R"((inform :content ""))");
  EXPECT_TRUE(empty.hasContent());
  EXPECT_EQ(empty.getContent(), "");
  // The counted form with length 0 has nothing after its quote but the message's closing
  // parenthesis, and still counts as present content.
  const ACLMessage zeroBytes = parse(R"((inform :content #0"))");
  EXPECT_TRUE(zeroBytes.hasContent());
  EXPECT_FALSE(parse("(inform :language sl)").hasContent());
}

// `reason` need only be part of the error's reason, while `offset` is exact: a byte index into
// `input`, counted from 0.
struct BadCase {
  const char* name;
  std::string input;
  const char* reason;
  std::size_t offset;
};

class AclMalformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(AclMalformed, ThrowsWithReasonAndOffset) {
  const BadCase& c = GetParam();
  // A try block instead of EXPECT_THROW, because the caught error's reason and offset are
  // examined. FAIL() keeps input that parses from passing unnoticed.
  try {
    parse(c.input);
    FAIL() << "parsed: " << c.input;
  } catch (const ParseError& e) {
    EXPECT_THAT(e.reason(), HasSubstr(c.reason));
    EXPECT_EQ(e.offset(), c.offset) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(fmt::format("at byte {}", c.offset)));
  }
}

// The message's own parenthesis counts as a level, so nested(63) is 64 deep and accepted, and
// nested(64) is 65 deep and refused.
std::string nested(int depth) {
  return "(inform :content " + std::string(static_cast<std::size_t>(depth), '(') +
         std::string(static_cast<std::size_t>(depth), ')') + ")";
}

// The innermost identifier lies 2 * levels + 2 parentheses deep: 62 for 30 levels, which must
// parse, and 82 for 40, which must not.
std::string nestedResolvers(int levels) {
  std::string s = "(agent-identifier :name leaf)";
  for (int i = 0; i < levels; ++i) s = "(agent-identifier :name r :resolvers (sequence " + s + "))";
  return "(inform :sender " + s + ")";
}

// Where the n-th '(' of `s` is: the first one past the nesting limit.
std::size_t nthOpen(const std::string& s, int n) {
  // npos + 1 wraps to 0, so the first search starts at the beginning. The n-th '(' is also the one
  // at depth n only because both nesting helpers open all their parentheses before closing any.
  // `s` must hold at least n of them, or the search starts over.
  std::size_t at = std::string::npos;
  for (int i = 0; i < n; ++i) at = s.find('(', at + 1);
  return at;
}

// The names differ by number, since a repeated one would replace its value and not add to the
// count.
std::string manyUserParams(std::size_t n) {
  std::string s = "(inform";
  for (std::size_t i = 0; i < n; ++i) s += fmt::format(" :X-{} v", i);
  return s + ")";
}

// The offset points at the start of the offending token, or at the end of the input when something
// is missing there: in `(inform :content "abc)` the opening quote is byte 17. For
// TooManyUserParams it is the colon of the first parameter past the limit. The text with one
// parameter fewer ends in ')' where the longer text has a space, so its size is the index just
// after that space.
INSTANTIATE_TEST_SUITE_P(
    Inputs, AclMalformed,
    ::testing::Values(
        BadCase{"Empty", "", "expected '(' to start message", 0},
        BadCase{"NoParenthesis", "  inform", "expected '(' to start message", 2},
        BadCase{"MissingPerformative", "( :content x)", "missing performative", 2},
        BadCase{"UnknownPerformative", "(gossip :content x)", "unknown performative 'gossip'", 1},
        BadCase{"UnterminatedString", "(inform :content \"abc)", "unterminated string", 17},
        BadCase{"ByteLengthPastEnd", "(inform :content #10\"abc)", "longer than the input", 17},
        BadCase{"ByteLengthHuge", "(inform :content #99999999999999999999999\"x)",
                "longer than the input", 17},
        BadCase{"ByteLengthWithoutQuote", "(inform :content #3abc)", "expected '\"'", 19},
        BadCase{"MissingClosingParen", "(inform :content x", "missing ')'", 18},
        BadCase{"UnbalancedExpression", "(inform :content (a (b)", "unbalanced parentheses", 17},
        BadCase{"ContentNestedTooDeep", nested(64), "nesting too deep",
                nthOpen(nested(64), kMaxNesting + 1)},
        BadCase{"ResolversNestedTooDeep", nestedResolvers(40), "nesting too deep",
                nthOpen(nestedResolvers(40), kMaxNesting + 1)},
        BadCase{"MissingValue", "(inform :content :language sl)", "missing value for content", 17},
        BadCase{"MissingValueAtEnd", "(inform :content)", "missing value for content", 16},
        BadCase{"EmptyParameterName", "(inform : x)", "empty parameter name", 9},
        BadCase{"ValueWithoutName", "(inform x)", "expected ':parameter'", 8},
        BadCase{"TrailingData", "(inform) (inform)", "unexpected data after the message", 9},
        BadCase{"SenderNotAnAid", "(inform :sender alice)", "expected '(' to start", 16},
        BadCase{"SenderWrongHead", "(inform :sender (aid :name a))", "expected agent-identifier",
                17},
        BadCase{"ReceiverNotASet", "(inform :receiver (list a))", "expected set or sequence", 19},
        BadCase{"AidAsWrittenUnterminated",
                "(inform :sender (agent-identifier :name a :addresses (sequence u)",
                "unterminated agent-identifier", 65},
        BadCase{"AidAsWrittenWithoutName",
                "(inform :sender (agent-identifier :name :addresses (sequence u)))",
                "missing value for name", 40},
        BadCase{"ControlByte", std::string("(inform :content \x01)"), "unexpected byte 0x01", 17},
        BadCase{"TooManyUserParams", manyUserParams(kMaxUserDefined + 1),
                "too many user-defined parameters", manyUserParams(kMaxUserDefined).size()}),
    [](const auto& p) { return std::string(p.param.name); });

// The accepting side of the limits tested above. If kMaxNesting changes, the fixed depths 63 and
// 64 must move with it, while the user-parameter counts follow their constant by themselves.
TEST(AclParse, NestingUpToTheLimitIsAccepted) {
  EXPECT_EQ(parse(nested(63)).getContent(), std::string(63, '(') + std::string(63, ')'));
  EXPECT_NO_THROW(parse(nestedResolvers(30)));
  EXPECT_EQ(parse(manyUserParams(kMaxUserDefined)).getAllUserDefinedParameters().size(),
            kMaxUserDefined);
}

// An identifier the text names as one of the known ones is a copy of it
// (sharing its address list); any difference in name, addresses or
// resolvers makes it one of its own, as written. The same whether the
// known ones come with their forms as written (taken whole where the text
// holds one exactly) or not.
TEST(AclParse, TakesKnownIdentifiersOnlyWhenEqual) {
  const std::vector<AID> known = {aid("alice@pa", {"http://a.example/acc"}),
                                  aid("bob@pb", {"http://b1/acc", "http://b2/acc"}),
                                  aid("q\"uote@pq", {"http://q/acc"})};
  KnownIdentifiers listOnly;
  listOnly.add(known);
  KnownIdentifiers withForms;
  withForms.add(known);
  // Given its full size before the loop, so no string passed to addForm() moves afterwards.
  std::vector<std::string> forms(known.size());
  for (std::size_t i = 0; i < known.size(); ++i) {
    // A form is the exact text of an identifier as encode() writes it. The third name needs
    // quoting and gets an empty one, so it can be recognised only by comparing its parts, yet a
    // case below still expects it to be shared.
    writeForm(known[i], forms[i]);
    withForms.addForm(known[i], forms[i]);
  }
  EXPECT_EQ(forms[0],
            "(agent-identifier :name alice@pa :addresses (sequence http://a.example/acc))");
  EXPECT_TRUE(forms[2].empty()) << "a quoted name has no form";
  struct Case {
    const char* sender;
    AID expected;
    const AID* shared;  // the known one it is a copy of, or null
  };
  // Different spelling with equal value must share: quoted, counted (#8" before the eight bytes of
  // alice@pa), or with an earlier :name or :addresses overridden by a later one. Different value
  // must not: bob's two addresses swapped, or one of them left out, give a new identifier. In the
  // last case # without a digit after it is just part of a bare name.
  const Case cases[] = {
      {"(agent-identifier :name alice@pa :addresses (sequence http://a.example/acc))", known[0],
       &known[0]},
      {"(agent-identifier :name \"alice@pa\" :addresses (sequence \"http://a.example/acc\"))",
       known[0], &known[0]},
      {"(agent-identifier :name #8\"alice@pa :addresses (sequence http://a.example/acc))", known[0],
       &known[0]},
      {"(agent-identifier :addresses (sequence http://x/acc) :name alice@pa "
       ":addresses (sequence http://a.example/acc))",
       known[0], &known[0]},
      {"(agent-identifier :name alice@pa)", aid("alice@pa"), nullptr},
      {"(agent-identifier :name alice@pa :addresses (sequence http://other/acc))",
       aid("alice@pa", {"http://other/acc"}), nullptr},
      {"(agent-identifier :name alice@pb :addresses (sequence http://a.example/acc))",
       aid("alice@pb", {"http://a.example/acc"}), nullptr},
      {"(agent-identifier :name alice@pa :addresses (sequence http://a.example/acc) "
       ":resolvers (sequence (agent-identifier :name df@pa)))",
       aid("alice@pa", {"http://a.example/acc"}, {aid("df@pa")}), nullptr},
      {"(agent-identifier :name bob@pb :addresses (sequence http://b1/acc http://b2/acc))",
       known[1], &known[1]},
      {"(agent-identifier :name bob@pb :addresses (sequence http://b2/acc http://b1/acc))",
       aid("bob@pb", {"http://b2/acc", "http://b1/acc"}), nullptr},
      {"(agent-identifier :name bob@pb :addresses (sequence http://b1/acc))",
       aid("bob@pb", {"http://b1/acc"}), nullptr},
      {"(agent-identifier :name \"q\\\"uote@pq\" :addresses (sequence http://q/acc))", known[2],
       &known[2]},
      // Near misses of the form encode() writes (read by comparing it whole)
      // read as that form does.
      {"(agent-identifier :name bob@pb :addresses (sequence http://b1/acc http://b2/acc) )",
       known[1], &known[1]},
      {"(agent-identifier :name bob@pb :addresses (sequence  http://b1/acc http://b2/acc))",
       known[1], &known[1]},
      {"(AGENT-IDENTIFIER :name bob@pb :addresses (set http://b1/acc http://b2/acc))", known[1],
       &known[1]},
      {"(agent-identifier :name bob@pb :addresses (sequence http://b1/acc #13\"http://b2/acc))",
       known[1], &known[1]},
      {"(agent-identifier :name x :name bob@pb :addresses (sequence http://b1/acc http://b2/acc))",
       known[1], &known[1]},
      {"(agent-identifier :name bob@pb :addresses (sequence))", aid("bob@pb"), nullptr},
      {"(agent-identifier :name #x@pb)", aid("#x@pb"), nullptr},
  };
  for (const KnownIdentifiers* list : {&listOnly, &withForms}) {
    SCOPED_TRACE(list == &withForms ? "with forms" : "without forms");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sender);
      // The same text serves as sender and as receiver, so both places that read identifiers are
      // covered, the second one inside a set.
      const ACLMessage m =
          parse(fmt::format("(inform :sender {} :receiver (set {}))", c.sender, c.sender), list);
      EXPECT_EQ(m.getSender(), c.expected);
      ASSERT_EQ(m.getReceivers().size(), 1U);
      EXPECT_EQ(m.getReceivers().front(), c.expected);
      const AID* sharedWith = nullptr;
      for (const AID& k : known) {
        // Compares the addresses of the two lists in memory, not their contents: an equal but
        // separately built list would pass the value checks above and be caught here.
        if (&m.getSender().getAddressesArray() == &k.getAddressesArray()) sharedWith = &k;
      }
      EXPECT_EQ(sharedWith, c.shared);
      // Without known identifiers, the same text reads as the same value.
      EXPECT_EQ(parse(fmt::format("(inform :sender {})", c.sender)).getSender(), c.expected);
    }
  }
}

// A bare token's end is found sixteen bytes at a time and the last few one
// by one: every byte value, at every place in and around those blocks,
// ends a token exactly where the byte-by-byte class says it does.
TEST(AclSyntax, BareTokenEndsWhereTheCharacterClassSays) {
  // At 17 'a's, a space as the stop byte gives 17, while 'b' is itself bare, so the token runs on
  // through "tail" to the end at 22. Lengths up to 44 put the stop byte in the first block, in the
  // second and in the remainder.
  for (unsigned stopByte = 0; stopByte < 256; ++stopByte) {
    const char stop = static_cast<char>(stopByte);
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(at, 'a');
      // A byte with its top bit set, placed ahead of the stop byte, would end the token early if
      // bytes were compared as signed values.
      if (at > 3) text[at / 2] = '\xC3';  // bytes from 0x80 up are bare
      text += stop;
      text += "tail";
      const std::size_t expected = syntax::isBareChar(stop) ? text.size() : at;
      EXPECT_EQ(syntax::bareTokenEnd(text, 0), expected) << stopByte << " at " << at;
      // Starting on the stop byte itself gives an empty token, whose end is its start, unless that
      // byte is bare.
      EXPECT_EQ(syntax::bareTokenEnd(text, at), syntax::isBareChar(stop) ? text.size() : at)
          << stopByte << " from " << at;
    }
  }
}

// Seeded random messages drawn from an alphabet rich in the characters the
// codec treats specially.
TEST(AclRoundTripRandom, SeededMessages) {
  // The fixed seed makes a failure repeatable with the same build. Another standard library may
  // draw different messages, since the distributions and the order in which arguments are
  // evaluated are not fixed by the language.
  std::mt19937 rng(12345);
  using namespace std::string_literals;
  // The s suffix keeps the NUL that ends the alphabet, which would otherwise be lost.
  const std::string alphabet = "aZ09 \t\r\n()\"\\#:@-+.T;\xC3\xA9\xFF\x80\0"s;
  // Lengths run from 0 to maxLen, so empty names, addresses and values turn up too.
  auto str = [&](std::size_t maxLen) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, maxLen)(rng), ' ');
    for (auto& ch : s)
      ch = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    // Yields 0 to 21, each of which must be a code that encode() accepts.
    ACLMessage m(static_cast<int>(rng() % 22));
    if (rng() % 2) m.setSender(aid(str(8), {str(8)}, {aid(str(4))}));
    if (rng() % 2) m.addReceiver(aid(str(8)));
    if (rng() % 2) m.setContent(str(30));
    m.setLanguage(str(6));
    m.setReplyBy(rng() % 2 ? "20261222T150000000Z" : str(6));
    // The key is well formed on purpose and just the value is random, because encode() throws on a
    // key it cannot write.
    m.addUserDefinedParameter("X-" + std::to_string(i), str(10));
    const std::string text = encode(m);
    ASSERT_EQ(parse(text), m) << text;
  }
}

}  // namespace
}  // namespace vemo::transport::acl
