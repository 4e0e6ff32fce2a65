// A whole message to its POST body and back: what one side writes, the
// other reads as the same message for the same receivers.
#include "transport/wire/Message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/wire/AclCodec.h"
#include "transport/wire/Envelope.h"
#include "transport/wire/Multipart.h"

namespace vemo::transport::wire {
namespace {

using core::AID;
using lang::acl::ACLMessage;
using ::testing::HasSubstr;
using ::testing::StartsWith;

AID aid(const std::string& name, const std::string& address = {}) {
  AID a(name, true);
  // Without an address the AID carries a name alone, which several tests below rely on.
  if (!address.empty()) a.addAddresses(address);
  return a;
}

TEST(WireMessage, RoundTripsAsTheSameMessageForTheSameReceivers) {
  std::vector<ACLMessage> messages;
  {
    ACLMessage m(ACLMessage::INFORM);
    m.setSender(aid("alice@pa", "http://a.example:7788/acc"));
    m.addReceiver(aid("bob@pb", "http://b.example:7788/acc"));
    m.setContent("plain");
    messages.push_back(m);
  }
  {
    ACLMessage m(ACLMessage::REQUEST);
    m.setSender(aid("alice@pa"));
    m.addReceiver(aid("bob@pb"));
    m.addReceiver(aid("carol@pb"));
    // Characters that the ACL text has to quote or carry through unchanged. The space after \x01
    // matters: a hex escape takes in every hex digit that follows, so a "b" directly behind it
    // would become part of the character.
    m.setContent("quotes \" and \\ and \r\n lines, ümlauts, \x01 bytes");
    m.setConversationId("c-1");
    m.addUserDefinedParameter("X-Trace", "t 1");
    messages.push_back(m);
  }
  for (const auto& m : messages) {
    const auto receivers = m.getReceivers();
    // The date is fixed so that it can be compared after decoding.
    const EncodedMessage encoded = encodeMessage(m, receivers, "20261222T150000000Z");
    EXPECT_THAT(encoded.contentType, StartsWith("multipart/mixed"));
    const DecodedMessage decoded = decodeMessage(encoded.contentType, encoded.body);
    EXPECT_EQ(*decoded.message, m);
    EXPECT_EQ(decoded.receivers, receivers);
    EXPECT_EQ(decoded.envelope.date, "20261222T150000000Z");
    EXPECT_EQ(decoded.envelope.aclRepresentation, acl::kRepresentation);
    // The payload length counts the ACL text alone, not the multipart body around it.
    EXPECT_EQ(decoded.envelope.payloadLength, acl::encode(m).size());
  }
}

TEST(WireMessage, WithoutADateItStampsTheCurrentTime) {
  ACLMessage m(ACLMessage::INFORM);
  m.addReceiver(aid("bob@pb"));
  // The clock is read on both sides of the encoding. The comparisons at the end allow equality,
  // since all three readings can fall within the same millisecond.
  const std::string before = wireDate();
  const auto decoded = [&] {
    const auto e = encodeMessage(m, m.getReceivers());
    return decodeMessage(e.contentType, e.body);
  }();
  const std::string after = wireDate();
  // "YYYYMMDDThhmmssmmmZ", between the clock's readings before and after
  // (in this form, text order is time order).
  const std::string& date = decoded.envelope.date;
  // Eight date digits, T, nine time digits down to the millisecond and Z make 19 characters, which
  // puts T at index 8 and Z at index 18.
  ASSERT_EQ(date.size(), 19u);
  for (std::size_t i = 0; i < date.size(); ++i) {
    // The null character marks a position where any digit will do.
    const char expected = i == 8 ? 'T' : i == 18 ? 'Z' : '\0';
    if (expected != '\0') {
      EXPECT_EQ(date[i], expected) << date;
    } else {
      EXPECT_TRUE(date[i] >= '0' && date[i] <= '9') << date;
    }
  }
  EXPECT_LE(before, date);
  EXPECT_LE(date, after);
}

// A body built by hand from an envelope and ACL text.
EncodedMessage body(const envelope::Envelope& env, const std::string& acl) {
  // This goes around the message encoder, so a test can pair an envelope with ACL text that is cut
  // short or says something different.
  auto b = multipart::encodeMessage(envelope::encode(env), acl);
  return {b.contentType, b.body};
}

// Decoded one after another into the same storage, as a connection does,
// each message reads as it does alone: nothing of the one before stays
// (stamps, comments, user-defined entries, from, either receiver list),
// also after one that failed.
TEST(WireMessage, DecodedIntoReusedStorageEachReadsAsItDoesAlone) {
  // Variant 0 fills many optional fields, variant 1 has a single stamp with most entries blank,
  // and any other number gives just a receiver and the representation. A value left over from a
  // fuller envelope therefore shows up in a sparser one.
  const auto envelopeOf = [](int variant) {
    envelope::Envelope env;
    env.to = {aid("bob@pb", "http://b/acc")};
    env.aclRepresentation = std::string(acl::kRepresentation);
    if (variant == 0) {
      env.from = aid("alice@pa", "http://a/acc");
      env.comments = "first";
      env.date = "20261222T150000000Z";
      env.payloadEncoding = "US-ASCII";
      env.encrypted = {"none"};
      env.intendedReceiver = {aid("carol@pb", "http://b/acc"), aid("bob@pb", "http://b/acc")};
      env.received = {{"http://a/acc", "", "20261222T150000000Z", "id-1", ""},
                      {"http://c/acc", "http://a/acc", "", "id-2", "via"}};
      env.userDefined = {{"X-one", "1"}};
    } else if (variant == 1) {
      env.received = {{"http://d/acc", "", "", "id-3", ""}};
    }
    return env;
  };
  ACLMessage m(ACLMessage::INFORM);
  m.setSender(aid("alice@pa", "http://a/acc"));
  m.addReceiver(aid("bob@pb", "http://b/acc"));
  m.setContent("hi");
  const std::string acl = acl::encode(m);
  std::vector<EncodedMessage> bodies;
  // The order goes from full to sparse, back to full, then to the barest and to the single stamp,
  // so fields have to be cleared as well as filled again.
  for (const int variant : {0, 1, 0, 2, 1}) bodies.push_back(body(envelopeOf(variant), acl));
  // The ACL text breaks off after a parameter name, while the envelope around it is the full
  // variant 0.
  const EncodedMessage broken = body(envelopeOf(0), "(inform :sender");
  DecodedMessage reused;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 3 is variant 2, the barest envelope. Failing on a full one just before it gives
    // leftovers the best chance to show.
    if (i == 3) {
      EXPECT_ANY_THROW(decodeMessage(broken.contentType, broken.body, reused));
    }
    // Decoding into fresh storage gives the reference that the reused storage is compared with.
    const DecodedMessage alone = decodeMessage(bodies[i].contentType, bodies[i].body);
    decodeMessage(bodies[i].contentType, bodies[i].body, reused);
    EXPECT_EQ(reused.envelope, alone.envelope);
    EXPECT_EQ(*reused.message, *alone.message);
    EXPECT_EQ(reused.receivers, alone.receivers);
    // The server takes the message and its receivers away each time.
    const std::unique_ptr<ACLMessage> taken = std::move(reused.message);
    const std::vector<AID> receivers = std::move(reused.receivers);
    // Moving the pointer out left the reused storage with a null message, so the next round has to
    // cope with that. The assertion guards the dereference below.
    ASSERT_NE(taken, nullptr);
    // The ACL text is the same for each variant, so the message must equal m whatever the envelope
    // held.
    EXPECT_EQ(*taken, m);
    EXPECT_FALSE(receivers.empty());
  }
}

TEST(WireMessage, ASenderWithoutAddressIsReachedAtTheEnvelopesFrom) {
  envelope::Envelope env;
  env.to = {aid("bob@pb")};
  env.from = aid("alice@pa", "http://a.example:7788/acc");
  // The ACL text names the sender without any address, and the envelope's from has the same name,
  // so its address is taken over.
  const auto b = body(env, "(inform :sender (agent-identifier :name alice@pa))");
  const auto decoded = decodeMessage(b.contentType, b.body);
  EXPECT_EQ(decoded.message->getSender().getAddressesArray(),
            std::vector<std::string>{"http://a.example:7788/acc"});

  // Not when `from` names someone else.
  env.from = aid("mallory@pm", "http://m.example/acc");
  // The ACL text is unchanged and only the name in from differs, so the sender has to stay without
  // an address.
  const auto other = body(env, "(inform :sender (agent-identifier :name alice@pa))");
  EXPECT_TRUE(decodeMessage(other.contentType, other.body)
                  .message->getSender()
                  .getAddressesArray()
                  .empty());
}

TEST(WireMessage, RepliesToAMessageFromOutsideGoToOneAddressOnly) {
  envelope::Envelope env;
  env.to = {aid("bob@pb")};
  // The sender lists three addresses and the reply-to agent two. Just the first of each is kept,
  // so a reply cannot be directed to the loopback ports listed behind them.
  const auto b = body(env,
                      "(inform :sender (agent-identifier :name alice@pa :addresses (sequence "
                      "http://a.example/acc http://127.0.0.1:22/x http://127.0.0.1:25/y)) "
                      ":reply-to (set (agent-identifier :name carol@pc :addresses (sequence "
                      "http://c.example/acc http://127.0.0.1:80/z))))");
  const auto decoded = decodeMessage(b.contentType, b.body);
  EXPECT_EQ(decoded.message->getSender().getAddressesArray(),
            std::vector<std::string>{"http://a.example/acc"});
  // The size is asserted first because the next check indexes element 0.
  ASSERT_EQ(decoded.message->getReplyTo().size(), 1u);
  EXPECT_EQ(decoded.message->getReplyTo()[0].getAddressesArray(),
            std::vector<std::string>{"http://c.example/acc"});
}

TEST(WireMessage, TheSendersStampCarriesTheMessagesId) {
  ACLMessage m(ACLMessage::INFORM);
  m.addReceiver(aid("bob@pb"));
  // The stamp's date is left unset on purpose: the last check of this test expects it to be filled
  // with the date given for the message.
  envelope::ReceivedStamp stamp;
  stamp.by = "http://a.example:7788/acc";
  stamp.id = "m-42";
  const auto e = encodeMessage(m, m.getReceivers(), "20261222T150000000Z", stamp);
  const auto decoded = decodeMessage(e.contentType, e.body);
  ASSERT_EQ(decoded.envelope.received.size(), 1u);
  EXPECT_EQ(decoded.envelope.received[0].by, "http://a.example:7788/acc");
  EXPECT_EQ(decoded.envelope.received[0].id, "m-42");
  EXPECT_EQ(decoded.envelope.received[0].date, "20261222T150000000Z");
}

TEST(WireMessage, DeliversToTheIntendedReceiversWhenNamed) {
  envelope::Envelope env;
  env.to = {aid("bob@pb"), aid("carol@pb")};
  env.intendedReceiver = {aid("carol@pb")};
  const auto b = body(env, "(inform)");
  // The intended receivers replace the to list instead of adding to it, so bob is left out. The
  // ACL text names no receiver at all; the result comes from the envelope.
  EXPECT_EQ(decodeMessage(b.contentType, b.body).receivers, std::vector<AID>{aid("carol@pb")});
}

TEST(WireMessage, RefusesWhatCannotBeDelivered) {
  struct Case {
    std::string what;
    std::string contentType;
    std::string body;
    std::string error;
  };
  envelope::Envelope toBob;
  toBob.to = {aid("bob@pb")};
  envelope::Envelope nobody;
  // Copied from the deliverable envelope so that the representation is the one thing that differs,
  // and the refusal can be put down to it.
  envelope::Envelope otherRep = toBob;
  otherRep.aclRepresentation = "fipa.acl.rep.xml.std";
  const auto ok = body(toBob, "(inform)");
  const auto none = body(nobody, "(inform)");
  const auto xml = body(otherRep, "(inform)");
  // The same text as the accepted case without its closing parenthesis.
  const auto bad = body(toBob, "(inform");
  const std::vector<Case> cases = {
      {"not multipart", "text/plain", "x", "multipart"},
      {"no receiver", none.contentType, none.body, "the envelope names no receiver"},
      {"other representation", xml.contentType, xml.body,
       "acl-representation fipa.acl.rep.xml.std is not supported"},
      {"bad ACL", bad.contentType, bad.body, "ACL parse error"},
  };
  // A try block is used because the text of the error is checked too, not just that something is
  // thrown. Each case looks for a fragment, so the message may say more around it.
  for (const auto& c : cases) {
    try {
      (void)decodeMessage(c.contentType, c.body);
      ADD_FAILURE() << c.what << ": decoded";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.what;
    }
  }
  // The control case: built the same way with a receiver and complete ACL text, it decodes, so the
  // refusals above come from what each case changed.
  EXPECT_NO_THROW((void)decodeMessage(ok.contentType, ok.body));
}

TEST(WireMessage, AMessageThatCannotBeWrittenThrows) {
  ACLMessage m(ACLMessage::INFORM);
  // The space is what makes this key unwritable, as ACL text separates its parts by blanks;
  // X-Trace in the round trip above passes.
  m.addUserDefinedParameter("bad key", "v");
  // The error comes from the encoding itself, so the caller gets no half-written body to send.
  EXPECT_THROW((void)encodeMessage(m, {aid("bob@pb")}), std::invalid_argument);
}

}  // namespace
}  // namespace vemo::transport::wire
