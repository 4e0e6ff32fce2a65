// The ring agent on a hand-driven platform: exact trace lines, the order of
// output and sends at start, hops, the counter, and the forwarder across
// clock wraps and steps back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/SampleAgent3.h"
#include "support/ManualPlatform.h"
#include "vemo/runtime/Transport.h"

namespace Torvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vemo::core::AID;
using vemo::lang::acl::ACLMessage;
using vemo::runtime::ManualClock;
using vemo::runtime::Platform;
using vemo::runtime::PlatformOptions;

// Trace lines and sends to other platforms, in one sequence, each with the
// clock reading at which it happened.
struct Event {
  std::int64_t at;
  std::string what;
};

// Holds a reference to the clock, which must outlive it. The mutex covers adding and reading, so
// the log can be filled from a worker thread.
class Log {
 public:
  explicit Log(const ManualClock& clock) : clock_(clock) {}
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    // The clock is read under the lock, so the stamp belongs to the event's place in the sequence.
    events_.push_back({clock_.nowMillis(), std::move(what)});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can go through it without holding the lock.
    return events_;
  }
  std::vector<std::string> lines(std::string_view prefix = "") const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      // Matches at position 0 alone; the default empty prefix lets all lines through.
      if (e.what.rfind(prefix, 0) == 0) out.push_back(e.what);
    }
    return out;
  }

 private:
  const ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class LogSink final : public vemo::runtime::TraceSink {
 public:
  explicit LogSink(Log& log) : log_(log) {}
  // The parts of a call are joined first, so one trace line becomes one event.
  void write(std::initializer_list<std::string_view> parts) override {
    std::string line;
    for (auto p : parts) line += p;
    log_.add(line);
  }

 private:
  Log& log_;
};

// Takes messages to other platforms and records them instead of sending.
class RecordingTransport final : public vemo::runtime::Transport {
 public:
  explicit RecordingTransport(Log& log) : log_(log) {}
  // This address ends up on the sender of messages that leave the platform, as the token test
  // below checks.
  std::vector<std::string> localAddresses() const override { return {"http://test.invalid:1/acc"}; }
  void start(vemo::runtime::TransportHost&) override {}
  void stop() override {}
  // Logs the performative as its number, then the receivers' names run together, then the content.
  void send(std::unique_ptr<ACLMessage> msg, std::vector<AID> receivers, std::string) override {
    std::string to;
    for (const auto& r : receivers) to += r.getName();
    log_.add("send " + std::to_string(msg->getPerformative()) + " " + to + " " + msg->getContent());
    // Comes after the log line, which still reads the message; from here on `sent` owns it.
    sent.push_back(std::move(msg));
  }
  std::vector<std::unique_ptr<ACLMessage>> sent;

 private:
  Log& log_;
};

struct Ring {
  // The member order matters: the log refers to the clock, the sink to the log and the platform's
  // options to `diagnostics`, so the platform is declared last, built last and destroyed first.
  explicit Ring(std::int64_t start = 1'000'000, bool withTransport = false)
      : clock(std::make_shared<ManualClock>(start)),
        log(*clock),
        platform(options(), clock, std::make_shared<LogSink>(log)) {
    if (withTransport) {
      transport = std::make_shared<RecordingTransport>(log);
      // Set before any agent starts, since setup already sends the ping and perhaps a token.
      platform.setTransport(transport);
    }
  }
  PlatformOptions options() {
    PlatformOptions o;
    o.name = "P";
    // A single worker, so that the order of trace lines can be compared exactly.
    o.threads = 1;
    // Captures `this`, so a Ring must stay where it was built.
    o.diagnostics = [this](std::string_view line) { diagnostics.emplace_back(line); };
    return o;
  }
  SampleAgent3& add(const std::string& name, std::vector<std::string> args) {
    auto list = std::make_shared<vemo::core::Arguments>();
    for (auto& a : args) list->emplace_back(std::move(a));
    // The cast holds because the agent passed in on this line is a SampleAgent3 and addAgent
    // returns that agent.
    return static_cast<SampleAgent3&>(
        platform.addAgent(name, std::make_unique<SampleAgent3>(), std::move(list)));
  }
  // A closed ring a1, a2, a3 and back to a1, in which a1 alone launches a token.
  void three(const std::string& block) {
    add("a1", {"first=true", "next=a2", "block=" + block});
    add("a2", {"next=a3", "block=" + block});
    add("a3", {"next=a1", "block=" + block});
  }
  void start() { platform.startAgents(); }
  // Relative to the present clock reading, so runs can follow each other and also go on after the
  // clock was set.
  void runFor(std::int64_t ms) { platform.runUntil(clock->nowMillis() + ms, *clock); }
  // A token from `from` with this content, straight into `to`'s queue.
  void inject(const std::string& from, const std::string& to, const std::string& content) {
    auto m = std::make_unique<ACLMessage>(ACLMessage::PROPAGATE);
    m->setSender(AID(from + "@P", true));
    m->addReceiver(AID(to + "@P", true));
    m->setContent(content);
    platform.deliver(std::move(m));
  }
  std::vector<Event> hops() const {
    std::vector<Event> out;
    for (const auto& e : log.events()) {
      // Send lines contain " >>[" and receive lines " << [", so a hop is counted once, at its
      // sender.
      if (e.what.find(" >>[") != std::string::npos) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock;
  Log log;
  std::vector<std::string> diagnostics;
  std::shared_ptr<RecordingTransport> transport;
  Platform platform;
};

// What an agent gets back for its start-up ping when the platform has no transport: the ping goes
// to another platform, so the ams answers with this failure.
const std::string kPingFailure =
    "((action (agent-identifier :name ams@P) (send-message :receiver (set (agent-identifier :name "
    "pingAgent@localhost:1099/VEMO)))) (internal-error \"platform unreachable: localhost:1099/VEMO "
    "(this host has no transport)\"))";

TEST(Ring, ThreeAgentsTraceEveryHopWithTheCounterRisingByOne) {
  Ring r;
  r.three("300");
  r.start();
  r.runFor(5000);
  const auto lines = r.log.lines();
  // Guards the fixed positions read below.
  ASSERT_GE(lines.size(), 9u);
  // The launch of the token appears between the start lines of a1 and a2, so an agent's setup is
  // complete before the next agent's begins.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              ElementsAre("Starting agent: a1", "a1 >>[a2]=0", "Starting agent: a2"));
  for (const std::string name : {"a1", "a2", "a3"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), name + " << [ams]=" + kPingFailure), 1)
        << name;
  }
  // Every other line is a hop: a receive right after its send, counter +1.
  std::vector<std::string> hops;
  for (const auto& l : lines) {
    // Drops the start lines and the ping failures, which fall between hops at places this test
    // does not fix.
    if (l.find("[ams]") == std::string::npos && l.rfind("Starting", 0) != 0) hops.push_back(l);
  }
  const char* names[] = {"a1", "a2", "a3"};
  // Walks over send and receive pairs; a last send whose receive has not happened yet is left out.
  // At i = 6, n is 3, so the pair must be a1 to a2 with counter 3, the start of the second round.
  for (std::size_t i = 0; i + 1 < hops.size(); i += 2) {
    const std::size_t n = i / 2;
    const std::string from = names[n % 3];
    const std::string to = names[(n + 1) % 3];
    EXPECT_EQ(hops[i], from + " >>[" + to + "]=" + std::to_string(n));
    EXPECT_EQ(hops[i + 1], to + " << [" + from + "]=" + std::to_string(n));
  }
  EXPECT_GE(hops.size(), 8u);
}

TEST(Ring, AHopTakesAtMostTheCyclePeriodPlusHalfASecond) {
  for (const int block : {300, 1000, 5000}) {
    Ring r;
    r.three(std::to_string(block));
    r.start();
    // With hops of at most block + 500 ms this leaves time for about twenty, twice what is asked
    // below. For block 300 the bound is 800 ms and the run 16 s.
    r.runFor(20 * (block + 500));
    const auto hops = r.hops();
    ASSERT_GE(hops.size(), 10u) << block;
    for (std::size_t i = 1; i < hops.size(); ++i) {
      EXPECT_LE(hops[i].at - hops[i - 1].at, block + 500) << hops[i].what;
    }
  }
}

TEST(Ring, WithoutBlockTheCycleIsFiveSeconds) {
  Ring r;
  r.add("a2", {"next=a1"});
  r.start();
  r.runFor(10);  // past the forwarder's first run
  r.inject("a1", "a2", "0");
  // Takes the run to 4990 ms after the start, just short of five seconds. The next 20 ms cross
  // that point, and the token goes out with 0 + 1.
  r.runFor(4980);
  EXPECT_THAT(r.log.lines("a2 >>"), ::testing::IsEmpty());
  r.runFor(20);
  EXPECT_THAT(r.log.lines("a2 >>"), ElementsAre("a2 >>[a1]=1"));
}

TEST(Ring, TheForwarderAddsOneWrappingIn32Bits) {
  const struct {
    // The largest 32-bit value wraps to the smallest, and a leading plus sign is accepted but not
    // written back.
    std::string in, out;
  } cases[] = {{"41", "42"}, {"-5", "-4"}, {"0", "1"}, {"-1", "0"}, {"2147483647", "-2147483648"},
               {"+7", "8"}};
  for (const auto& c : cases) {
    Ring r;
    r.add("a2", {"next=a3", "block=1000"});
    // The long cycle keeps a3 from sending the token back during the run, so a2 forwards exactly
    // once.
    r.add("a3", {"next=a2", "block=100000"});
    r.start();
    r.inject("a1", "a2", c.in);
    // Covers a2's cycle of 1000 ms and up to 500 ms more for a message to be collected.
    r.runFor(1500);
    EXPECT_THAT(r.log.lines("a2 >>"), ElementsAre("a2 >>[a3]=" + c.out)) << c.in;
    // The first line is the failure of a3's own ping; the token with the raised counter follows
    // it.
    EXPECT_THAT(r.log.lines("a3 << "),
                ElementsAre(HasSubstr("a3 << [ams]="), "a3 << [a2]=" + c.out));
  }
}

TEST(Ring, ANonNumericTokenLeavesTheRingIsReportedAndTheAgentGoesOn) {
  Ring r;
  r.add("a2", {"next=a3", "block=1000"});
  r.add("a3", {"next=a2", "block=100000"});
  r.start();
  r.inject("a1", "a2", "abc");
  // Nearly three cycles, yet just one diagnostic is expected: the bad token is dropped at the
  // first failure and not tried again.
  r.runFor(3000);
  // Receiving does not look at the content, so the token is traced as it came; the failure comes
  // later, when the forwarder adds one.
  EXPECT_THAT(r.log.lines("a2 << [a1]"), ElementsAre("a2 << [a1]=abc"));
  EXPECT_THAT(r.log.lines("a2 >>"), ::testing::IsEmpty());
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_THAT(r.diagnostics[0], HasSubstr("agent a2"));
  EXPECT_THAT(r.diagnostics[0], HasSubstr("timeoutBehaviour"));
  EXPECT_THAT(r.diagnostics[0], HasSubstr("\"abc\""));
  r.inject("a1", "a2", "5");
  r.runFor(3000);
  // The same agent takes a new token and forwards it, so the failure did not end its behaviours.
  EXPECT_THAT(r.log.lines("a2 >>"), ElementsAre("a2 >>[a3]=6"));
}

TEST(Ring, ASecondTokenReplacesAnUnforwardedFirst) {
  Ring r;
  r.add("a2", {"next=a3", "block=5000"});
  r.add("a3", {"next=a2", "block=100000"});
  r.start();
  // Past the forwarder's first run, so both tokens arrive within one five-second cycle.
  r.runFor(10);
  r.inject("a1", "a2", "10");
  r.inject("a1", "a2", "20");
  r.runFor(6000);
  EXPECT_THAT(r.log.lines("a2 << [a1]"), ElementsAre("a2 << [a1]=10", "a2 << [a1]=20"));
  // Both tokens are traced on receipt, but the agent holds one at a time: the second overwrites
  // the first, and 20 + 1 goes out.
  EXPECT_THAT(r.log.lines("a2 >>"), ElementsAre("a2 >>[a3]=21"));
}

TEST(Ring, TheForwardedTokenIsTheReceivedMessageWithOnlySenderReceiversAndContentChanged) {
  Ring r(1'000'000, true);
  r.add("a2", {"next=b@Q", "next-address=http://q.invalid:1/acc", "block=1000"});
  r.start();
  auto m = std::make_unique<ACLMessage>(ACLMessage::PROPAGATE);
  m->setSender(AID("a1@P", true));
  m->addReceiver(AID("a2@P", true));
  m->addReplyTo(AID("someone@P", true));
  m->setContent("41");
  m->setLanguage("lang");
  m->setOntology("onto");
  m->setProtocol("proto");
  m->setConversationId("conv");
  m->setReplyWith("rw");
  m->setInReplyTo("irt");
  m->setEncoding("enc");
  m->setReplyBy("20261222T150000000Z");
  m->addUserDefinedParameter("X-hop", "yes");
  // Copied before the message is given away to deliver.
  ACLMessage expected = *m;
  r.platform.deliver(std::move(m));
  r.runFor(1500);
  ASSERT_EQ(r.transport->sent.size(), 2u);  // the ping, then the token
  const ACLMessage& out = *r.transport->sent[1];
  // Sender and receiver are taken over from the result and the content is set to 41 + 1, so the
  // comparison covers all the other fields. The lines after it check the two ends by themselves.
  expected.setSender(out.getSender());
  expected.clearAllReceiver();
  expected.addReceiver(out.getReceivers().at(0));
  expected.setContent("42");
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.getSender().getName(), "a2@P");
  // The sender leaves with the transport's local address, so that the next platform can answer.
  EXPECT_THAT(out.getSender().getAddressesArray(), ElementsAre("http://test.invalid:1/acc"));
  EXPECT_EQ(out.getReceivers().at(0).getName(), "b@Q");
  // The successor's address comes from the next-address argument.
  EXPECT_THAT(out.getReceivers().at(0).getAddressesArray(), ElementsAre("http://q.invalid:1/acc"));
}

TEST(Ring, OutsideTextCannotForgeOrBreakTraceLines) {
  Ring r;
  r.add("a2", {"next=a3"});
  r.start();
  // Line breaks, an escape byte and a byte that is not UTF-8, in the sender's name as well as in
  // the content.
  r.inject("x]=1\nStarting agent: evil", "a2", "x\nStarting agent: evil\r\x1b[2J\xff");
  // Longer than the 500 ms between two runs of the collector, so the message has been received.
  r.runFor(600);
  EXPECT_THAT(r.log.lines("a2 << [x"),
              ElementsAre("a2 << [x]=1\\nStarting agent: evil]=x\\nStarting agent: "
                          "evil\\r\\x1b[2J\\xff"));
  // The start of a line is what marks an agent's start, and just the real one has it.
  EXPECT_THAT(r.log.lines("Starting agent: "), ElementsAre("Starting agent: a2"));
}

TEST(Ring, SetupTracesPingsAndLaunchesTheTokenInThatOrder) {
  Ring r(1'000'000, true);
  // The flag is read without regard to case: a1 launches a token as a3 does, while a2, which has
  // no such argument, only pings.
  r.add("a1", {"first=TRUE", "next=b@Q"});
  r.add("a2", {"next=b@Q"});
  r.add("a3", {"first=true", "next=b@Q"});
  r.start();
  r.runFor(1);
  // Within one agent the order is start line, ping, trace of the token, then its send. The trace
  // shows the successor as "b", without its platform, while the message goes to b@Q.
  EXPECT_THAT(r.log.lines(),
              ElementsAre("Starting agent: a1", "send 13 pingAgent@localhost:1099/VEMO ping",
                          "a1 >>[b]=0", "send 21 b@Q 0",  //
                          "Starting agent: a2", "send 13 pingAgent@localhost:1099/VEMO ping",
                          "Starting agent: a3", "send 13 pingAgent@localhost:1099/VEMO ping",
                          "a3 >>[b]=0", "send 21 b@Q 0"));
  const ACLMessage& ping = *r.transport->sent[0];
  EXPECT_EQ(ping.getSender().getName(), "a1@P");
  EXPECT_THAT(ping.getReceivers().at(0).getAddressesArray(),
              ElementsAre("http://localhost:7788/acc"));
}

TEST(Ring, StartUpFailuresNameTheAgentAndTheProblemAndLeaveOthersRunning) {
  // Each set of arguments breaks start-up in a different way: a value that cannot be read, no
  // successor, a ring size without a number, and an argument without an equals sign.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  } cases[] = {
      {{"next=a1", "block=abc"}, {"bad", "block", "abc"}},
      {{"next=a1", "first=maybe"}, {"bad", "first", "maybe"}},
      {{"block=100"}, {"bad", "next", "ring"}},
      {{"ring=3"}, {"bad", "number"}},
      {{"ring=3", "noequals"}, {"bad", "noequals"}},
  };
  for (const auto& c : cases) {
    Ring r;
    // A healthy agent that is its own successor, there to show that the failure beside it does no
    // harm.
    r.add("a1", {"first=true", "next=a1", "block=300"});
    r.add("bad", c.args);
    r.start();
    r.runFor(3000);
    ASSERT_EQ(r.diagnostics.size(), 1u) << c.args[0];
    for (const auto& word : c.mentions) EXPECT_THAT(r.diagnostics[0], HasSubstr(word));
    // The failed agent neither pings nor forwards. Its start line is still written, because that
    // comes before the arguments are read.
    EXPECT_THAT(r.log.lines("bad"), ::testing::IsEmpty());
    EXPECT_THAT(r.log.lines("Starting agent: bad"), ElementsAre("Starting agent: bad"));
    // With hops of at most 300 + 500 ms, sends are due by 0, 800, 1600 and 2400 ms, so four fit
    // into the 3000 ms run.
    EXPECT_GE(r.log.lines("a1 >>[a1]").size(), 4u);
  }
}

TEST(Ring, ANonTextArgumentIsAStartUpFailure) {
  Ring r;
  auto args = std::make_shared<vemo::core::Arguments>();
  args->emplace_back(std::string("next=a1"));
  // An int among the arguments; the message counts from one, so this is argument 2.
  args->emplace_back(42);
  r.platform.addAgent("odd", std::make_unique<SampleAgent3>(), args);
  r.start();
  r.runFor(10);
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_THAT(r.diagnostics[0], HasSubstr("odd"));
  EXPECT_THAT(r.diagnostics[0], HasSubstr("argument 2 is not text"));
  EXPECT_THAT(r.log.lines(), ElementsAre("Starting agent: odd"));
}

TEST(Ring, ASelfSuccessorCountsUpOnePerHop) {
  Ring r;
  r.add("solo", {"first=true", "next=solo", "block=200"});
  r.start();
  r.runFor(5000);
  const auto sends = r.log.lines("solo >>");
  ASSERT_GE(sends.size(), 5u);
  // The token is launched with 0 and gains one on each pass through the agent, so the counter
  // equals the index of the send.
  for (std::size_t i = 0; i < sends.size(); ++i)
    EXPECT_EQ(sends[i], "solo >>[solo]=" + std::to_string(i));
}

// The clock as the forwarder sees it: low 32 bits of milliseconds. Around
// each of these events the ring must keep circling with no hop delayed by
// more than one extra cycle period, and the forwarder must not spin.
TEST(Ring, KeepsCirclingAcrossClockWrapsAndStepsBack) {
  constexpr std::int64_t kBlock = 2000;
  constexpr std::int64_t k2e31 = std::int64_t{1} << 31;
  constexpr std::int64_t k2e32 = std::int64_t{1} << 32;
  const struct {
    const char* what;
    // The first two cases start 7 s before the boundary, so the clock crosses it early in the 30 s
    // run.
    std::int64_t start;
    std::int64_t jumpAfter;  // ms into the run; 0 for none
    std::int64_t jumpTo;     // offset from the clock reading at the jump
  } cases[] = {
      {"low 32 bits pass INT32_MAX", k2e31 - 7000, 0, 0},
      {"low 32 bits pass 2^32", k2e32 - 7000, 0, 0},
      {"clock set back by less than a period", 1'000'000, 9000, -1500},
      {"clock set back by more than a period", 1'000'000, 9000, -60'000},
      {"clock set back by a few ms", 1'000'000, 9000, -150},
      {"clock jumps to just before the next 2^32 wrap of dueTime", 1'000'000, 9000,
       k2e32 - 9000 - 1500},
  };
  for (const auto& c : cases) {
    Ring r(c.start);
    r.three(std::to_string(kBlock));
    r.start();
    if (c.jumpAfter != 0) {
      r.runFor(c.jumpAfter);
      r.clock->set(r.clock->nowMillis() + c.jumpTo);
    }
    // Read after the jump, so that the difference below covers the 30 s run alone.
    const auto stepsBefore = r.platform.lateness().steps;
    r.runFor(30'000);
    const auto hops = r.hops();
    EXPECT_GE(hops.size(), 8u) << c.what;
    // Hop intervals measured on steady time: the log stamps raw clock
    // readings, so skip the interval that spans a jump.
    std::int64_t worst = 0;
    for (std::size_t i = 1; i < hops.size(); ++i) {
      const std::int64_t d = hops[i].at - hops[i - 1].at;
      // A step back can make the difference negative, and the jump forward makes it far larger
      // than 20 s; neither says how long a hop took.
      if (d < 0 || d > 10 * kBlock) continue;
      worst = std::max(worst, d);
    }
    // The usual period, one extra period and the collector's 500 ms: 4500 ms at most.
    EXPECT_LE(worst, 2 * kBlock + 500) << c.what;
    // Three agents, two behaviours each, over 30 s: collectors every 500 ms,
    // forwarders about every period. A spinning forwarder would run
    // thousands of times.
    const auto steps = r.platform.lateness().steps - stepsBefore;
    // Per agent 60 collector runs, 150 forwarder runs where about 15 are expected, and 10 to
    // spare, which makes 660 for all three. The margin is wide, but a spinning forwarder would
    // still exceed it.
    EXPECT_LT(steps, 3u * (30'000 / 500 + 30'000 / 200 + 10)) << c.what;
    EXPECT_TRUE(r.diagnostics.empty()) << c.what;
  }
}

}  // namespace
}  // namespace Torvane
