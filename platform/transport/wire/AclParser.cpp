// Reading an ACL message in the string representation (see AclCodec.h).
#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transport/wire/AclCodec.h"
#include "transport/wire/AclSyntax.h"

namespace vemo::transport::acl {
namespace {

using core::AID;
using lang::acl::ACLMessage;
using namespace syntax;

// ---- Parsing --------------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view in, const KnownIdentifiers* known) noexcept : in_(in), known_(known) {}

  // Single use: reading starts at pos_ 0 and nothing rewinds it for a second message.
  ACLMessage message();

 private:
  // Being [[noreturn]], it lets functions that return a value, such as expression(), end in a call
  // to it.
  [[noreturn]] void fail(std::string reason, std::size_t at) const {
    throw ParseError(std::move(reason), at);
  }

  bool atEnd() const noexcept { return pos_ >= in_.size(); }
  // Needs !atEnd(); callers test that first or rely on closes(), which throws at the end of the
  // input.
  char peek() const noexcept { return in_[pos_]; }
  bool nextIsDigit() const noexcept { return pos_ + 1 < in_.size() && isDigit(in_[pos_ + 1]); }

  void skipSpace() noexcept {
    while (!atEnd() && isSpace(peek())) ++pos_;
  }

  // Consumes '(' opening nesting level `depth`.
  void open(int depth, std::string_view what) {
    // The depth passed is the level this parenthesis opens, so 64 is accepted and 65 is not. The
    // recursion between aid() and aidSequence() passes through here at every step, which also
    // bounds the call stack.
    skipSpace();
    if (atEnd() || peek() != '(') fail(fmt::format("expected '(' to start {}", what), pos_);
    if (depth > kMaxNesting) fail("nesting too deep", pos_);
    ++pos_;
  }

  std::string_view bareToken() noexcept {
    const std::size_t start = pos_;
    pos_ = bareTokenEnd(in_, pos_);
    return in_.substr(start, pos_ - start);
  }

  // Skips white space; true when ')' follows (and consumes it).
  bool closes(std::string_view what) {
    skipSpace();
    if (atEnd()) fail(fmt::format("unterminated {}: missing ')'", what), pos_);
    // On false, pos_ is left on a byte that is neither white space nor ')', so paramName() or a
    // value reader can peek at once.
    if (peek() != ')') return false;
    ++pos_;
    return true;
  }

  // ":name" of the next parameter.
  std::string_view paramName(std::string_view what) {
    if (peek() != ':') fail(fmt::format("expected ':parameter' in {}", what), pos_);
    ++pos_;
    const std::string_view key = bareToken();
    if (key.empty()) fail("empty parameter name", pos_);
    return key;
  }

  std::string value(int depth, std::string_view what);
  std::string_view valueView(int depth, std::string_view what);
  std::string quoted();
  void skipQuoted();
  std::string_view byteLength();
  std::string_view expression(int depth);
  AID aid(int depth);
  std::string_view plainWord() noexcept;
  bool aidAsWritten(int depth, AID& out);
  AID build(std::string_view name, std::size_t first, std::size_t end, std::vector<AID> resolvers);
  template <typename Add>
  void aidSequence(int depth, std::string_view what, Add&& add);
  template <typename Add>
  void aidSetOrOne(int depth, std::string_view what, Add&& add);
  void urlSequence(int depth);
  void sequenceHead(int depth, std::string_view what);

  std::string_view in_;
  std::size_t pos_ = 0;
  const KnownIdentifiers* known_;
  // The identifiers' names and addresses as read, before they are built:
  // views into the input, or into `unescaped_` for quoted text with
  // escapes. `addresses_` is a stack: an identifier's resolvers push and
  // pop theirs above its own.
  // Both hold what a message has in the usual case without an allocation
  // (an empty list allocates nothing, where a deque allocates at once).
  boost::container::small_vector<std::string_view, 8> addresses_;
  std::list<std::string> unescaped_;
};

ACLMessage Parser::message() {
  open(1, "message");
  skipSpace();
  const std::size_t perfAt = pos_;
  const std::string_view perf = bareToken();
  if (perf.empty() || perf.front() == ':') fail("missing performative", perfAt);
  const int code = ACLMessage::performativeCode(perf);
  if (code == ACLMessage::UNKNOWN) fail(fmt::format("unknown performative '{}'", perf), perfAt);

  ACLMessage msg(code);
  std::vector<std::pair<std::string, std::string>> user;
  std::unordered_map<std::string, std::size_t> userIndex;
  while (!closes("message")) {
    const std::size_t keyAt = pos_;
    const std::string_view key = paramName("message");
    switch (lookupParam(key)) {
      case Param::kSender:
        msg.setSender(aid(2));
        break;
      case Param::kReceiver:
        msg.clearAllReceiver();
        aidSetOrOne(2, "receiver", [&](AID r) { msg.addReceiver(std::move(r)); });
        break;
      case Param::kReplyTo:
        msg.clearAllReplyTo();
        aidSetOrOne(2, "reply-to", [&](AID r) { msg.addReplyTo(std::move(r)); });
        break;
      case Param::kContent:
        msg.setContent(value(1, "content"));
        break;
      case Param::kLanguage:
        msg.setLanguage(value(1, "language"));
        break;
      case Param::kEncoding:
        msg.setEncoding(value(1, "encoding"));
        break;
      case Param::kOntology:
        msg.setOntology(value(1, "ontology"));
        break;
      case Param::kProtocol:
        msg.setProtocol(value(1, "protocol"));
        break;
      case Param::kConversationId:
        msg.setConversationId(value(1, "conversation-id"));
        break;
      case Param::kReplyWith:
        msg.setReplyWith(value(1, "reply-with"));
        break;
      case Param::kInReplyTo:
        msg.setInReplyTo(value(1, "in-reply-to"));
        break;
      case Param::kReplyBy:
        msg.setReplyBy(value(1, "reply-by"));
        break;
      case Param::kOther: {
        std::string v = value(1, key);
        auto [it, added] = userIndex.try_emplace(std::string(key), user.size());
        if (added) {
          if (user.size() >= kMaxUserDefined) fail("too many user-defined parameters", keyAt);
          user.emplace_back(key, std::move(v));
        } else {
          user[it->second].second = std::move(v);
        }
        break;
      }
    }
  }
  skipSpace();
  if (!atEnd()) fail("unexpected data after the message", pos_);
  for (auto& [k, v] : user) msg.addUserDefinedParameter(std::move(k), std::move(v));
  return msg;
}

// Any value, as text. `depth` is the nesting level the value sits in.
std::string Parser::value(int depth, std::string_view what) {
  skipSpace();
  if (!atEnd() && peek() == '"') {
    // Without escapes, the text between the quotes as it stands, copied
    // once at its size.
    const std::size_t stop = findQuoteOrBackslash(in_, pos_ + 1);
    if (stop != std::string_view::npos && in_[stop] == '"') {
      std::string text(in_.substr(pos_ + 1, stop - pos_ - 1));
      pos_ = stop + 1;
      return text;
    }
    return quoted();
  }
  return std::string(valueView(depth, what));
}

// The same as a view: into the input, unless it is a quoted string with
// escapes (then into `unescaped_`).
std::string_view Parser::valueView(int depth, std::string_view what) {
  skipSpace();
  if (atEnd()) fail(fmt::format("missing value for {}", what), pos_);
  const char c = peek();
  if (c == '"') {
    const std::size_t stop = findQuoteOrBackslash(in_, pos_ + 1);
    if (stop != std::string_view::npos && in_[stop] == '"') {
      const std::string_view text = in_.substr(pos_ + 1, stop - pos_ - 1);
      pos_ = stop + 1;
      return text;
    }
    return unescaped_.emplace_back(quoted());
  }
  if (c == '#' && nextIsDigit()) return byteLength();
  if (c == '(') return expression(depth);
  if (c == ')' || c == ':') fail(fmt::format("missing value for {}", what), pos_);
  if (!isBareChar(c)) {
    fail(fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(c)), pos_);
  }
  return bareToken();
}

std::string Parser::quoted() {
  const std::size_t start = pos_++;
  std::string out;
  while (true) {
    const std::size_t stop = findQuoteOrBackslash(in_, pos_);
    if (stop == std::string_view::npos) fail("unterminated string", start);
    out.append(in_.substr(pos_, stop - pos_));
    pos_ = stop + 1;
    if (in_[stop] == '"') return out;
    // A backslash escapes a quote or a backslash; before anything else it
    // is itself.
    if (!atEnd() && (peek() == '"' || peek() == '\\')) {
      out += peek();
      ++pos_;
    } else {
      out += '\\';
    }
  }
}

void Parser::skipQuoted() {
  const std::size_t start = pos_++;
  while (true) {
    const std::size_t stop = findQuoteOrBackslash(in_, pos_);
    if (stop == std::string_view::npos) fail("unterminated string", start);
    pos_ = stop + 1;
    if (in_[stop] == '"') return;
    if (!atEnd() && (peek() == '"' || peek() == '\\')) ++pos_;
  }
}

// #N" followed by exactly N bytes.
std::string_view Parser::byteLength() {
  // The caller has checked that a digit follows the '#'.
  const std::size_t start = pos_++;
  std::uint64_t n = 0;
  while (!atEnd() && isDigit(peek())) {
    n = n * 10 + static_cast<std::uint64_t>(peek() - '0');
    // Checked at each digit, so n is no larger than the input before it is multiplied again and a
    // long run of digits cannot wrap it around.
    if (n > in_.size()) fail("byte-length string longer than the input", start);
    ++pos_;
  }
  if (atEnd() || peek() != '"') fail("expected '\"' after the byte count", pos_);
  ++pos_;
  // The check in the loop was against the whole input; this one is against what remains after the
  // quote. There is no closing quote: #5"hello takes 8 bytes in all, and the five may include
  // quotes or parentheses.
  if (n > in_.size() - pos_) fail("byte-length string longer than the input", start);
  const std::string_view bytes = in_.substr(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return bytes;
}

// A parenthesised expression, returned as written. Strings inside it may
// hold parentheses; they do not count.
std::string_view Parser::expression(int depth) {
  const std::size_t start = pos_;
  int level = 0;
  // True where a new token may begin. A '#' inside a word is an ordinary byte: in (a#3"x") the "x"
  // is read as a quoted string, not as a count of three bytes.
  bool tokenStart = true;
  while (!atEnd()) {
    const char c = peek();
    if (c == '(') {
      // Iterative, so nesting costs no stack, but it keeps the same limit as open(): in a value at
      // level 1 the first parenthesis counts as level 2.
      if (depth + level + 1 > kMaxNesting) fail("nesting too deep", pos_);
      ++level;
      ++pos_;
      tokenStart = true;
    } else if (c == ')') {
      ++pos_;
      if (--level == 0) return in_.substr(start, pos_ - start);
      tokenStart = true;
    } else if (c == '"') {
      skipQuoted();
      tokenStart = true;
    } else if (c == '#' && tokenStart && nextIsDigit()) {
      // Called only to step over the bytes, which may hold unbalanced parentheses or quotes.
      byteLength();
      tokenStart = true;
    } else {
      tokenStart = isSpace(c);
      ++pos_;
    }
  }
  fail("unbalanced parentheses: missing ')'", start);
}

// A word as encode() writes a plain name or URL: a bare token that valueView
// would read as one (not a byte-length string, not a parameter name).
std::string_view Parser::plainWord() noexcept {
  if (atEnd() || !isBareChar(peek()) || peek() == '#' || peek() == ':') return {};
  return bareToken();
}

// An identifier exactly as encode() writes one without resolvers:
// "(agent-identifier :name N :addresses (sequence U...))", the addresses
// optional, each name and URL a plain word. Read by comparing the fixed
// text whole, as aid() would read it; anything else (nothing is consumed
// then) is left to aid().
bool Parser::aidAsWritten(int depth, AID& out) {
  constexpr std::string_view kHead = "(agent-identifier :name ";
  constexpr std::string_view kAddresses = " :addresses (sequence";
  if (depth + 1 > kMaxNesting) return false;
  const std::size_t start = pos_;
  const std::size_t first = addresses_.size();
  const auto decline = [&] {
    pos_ = start;
    addresses_.resize(first);
    return false;
  };
  skipSpace();
  if (in_.substr(pos_, kHead.size()) != kHead) return decline();
  pos_ += kHead.size();
  const std::string_view name = plainWord();
  if (name.empty()) return decline();
  if (in_.substr(pos_, kAddresses.size()) == kAddresses) {
    pos_ += kAddresses.size();
    while (!atEnd() && peek() == ' ') {
      ++pos_;
      const std::string_view url = plainWord();
      if (url.empty()) return decline();
      addresses_.push_back(url);
    }
    if (atEnd() || peek() != ')') return decline();
    ++pos_;
  }
  if (atEnd() || peek() != ')') return decline();
  ++pos_;
  out = build(name, first, addresses_.size(), {});
  addresses_.resize(first);
  return true;
}

// The identifier named `name` at addresses_[first, end) with `resolvers`:
// a copy of a known one when one is the same.
AID Parser::build(std::string_view name, std::size_t first, std::size_t end,
                  std::vector<AID> resolvers) {
  const std::span<const std::string_view> addresses(addresses_.data() + first, end - first);
  const AID* known =
      known_ != nullptr && resolvers.empty() ? known_->find(name, addresses) : nullptr;
  if (known != nullptr) return *known;
  AID id;
  id.setName(std::string(name));
  for (const auto a : addresses) id.addAddresses(std::string(a));
  for (auto& r : resolvers) id.addResolvers(std::move(r));
  return id;
}

AID Parser::aid(int depth) {
  // One of the known identifiers, written exactly as its form: a copy of
  // it, which reading its words would give too.
  if (known_ != nullptr && depth + 1 <= kMaxNesting) {
    skipSpace();
    std::size_t length = 0;
    if (const AID* known = known_->findForm(in_.substr(pos_), length)) {
      pos_ += length;
      return *known;
    }
  }
  if (AID fast; aidAsWritten(depth, fast)) return fast;
  open(depth, "agent-identifier");
  skipSpace();
  const std::size_t headAt = pos_;
  if (!equalsIgnoreCase(bareToken(), "agent-identifier")) {
    fail("expected agent-identifier", headAt);
  }
  std::string_view name;
  const std::size_t first = addresses_.size();
  std::size_t end = first;
  std::vector<AID> resolvers;
  while (!closes("agent-identifier")) {
    const std::string_view key = paramName("agent-identifier");
    if (equalsIgnoreCase(key, "name")) {
      name = valueView(depth, "name");
    } else if (equalsIgnoreCase(key, "addresses")) {
      addresses_.resize(first);
      urlSequence(depth + 1);
      end = addresses_.size();
    } else if (equalsIgnoreCase(key, "resolvers")) {
      resolvers.clear();
      aidSequence(depth + 1, "resolvers", [&](AID r) { resolvers.push_back(std::move(r)); });
    } else {
      value(depth, key);
    }
  }
  AID id = build(name, first, end, std::move(resolvers));
  addresses_.resize(first);
  return id;
}

// "(set" or "(sequence"; either is accepted wherever one is expected.
void Parser::sequenceHead(int depth, std::string_view what) {
  open(depth, what);
  skipSpace();
  const std::size_t headAt = pos_;
  const std::string_view head = bareToken();
  if (!equalsIgnoreCase(head, "set") && !equalsIgnoreCase(head, "sequence")) {
    fail(fmt::format("expected set or sequence for {}", what), headAt);
  }
}

// Calls add(aid) for each identifier of the sequence, in order.
template <typename Add>
void Parser::aidSequence(int depth, std::string_view what, Add&& add) {
  sequenceHead(depth, what);
  while (!closes(what)) add(aid(depth + 1));
}

// A (set AID...) or, leniently, a single agent-identifier: each to add(),
// straight into the message's list.
template <typename Add>
void Parser::aidSetOrOne(int depth, std::string_view what, Add&& add) {
  skipSpace();
  const std::size_t save = pos_;
  if (!atEnd() && peek() == '(') {
    ++pos_;
    skipSpace();
    const bool single = equalsIgnoreCase(bareToken(), "agent-identifier");
    pos_ = save;
    if (single) {
      add(aid(depth));
      return;
    }
  }
  aidSequence(depth, what, add);
}

// Pushes the addresses read onto `addresses_`.
void Parser::urlSequence(int depth) {
  sequenceHead(depth, "addresses");
  while (!closes("addresses")) addresses_.push_back(valueView(depth, "addresses"));
}

}  // namespace

ACLMessage parse(std::string_view text, const KnownIdentifiers* known) {
  // The parser and its views end with this statement; value() and aid() have by then copied the
  // text they pass on into strings.
  return Parser(text, known).message();
}

}  // namespace vemo::transport::acl
