// The wire codec alone, on one thread: a message as the transport benchmark
// sends it (sender and receiver with one address each, a short content),
// encoded for the wire and decoded back (also into storage reused, as a
// server connection decodes); `allocs` counts the heap
// allocations one operation makes.
//
// Run on one core:  taskset -c 9 build/bin/vemo_wire_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "transport/wire/AclCodec.h"
#include "transport/wire/Envelope.h"
#include "transport/wire/Message.h"
#include "transport/wire/Multipart.h"

namespace {

// Every allocation of this program is counted.
[[maybe_unused]] const bool counting = (vemo::bench::countAllocations(true), true);

using vemo::core::AID;
using vemo::lang::acl::ACLMessage;
namespace wire = vemo::transport::wire;

AID aid(const std::string& local, int port) {
  AID a(local + "@127.0.0.1:" + std::to_string(port) + "/VEMO", true);
  a.addAddresses("http://127.0.0.1:" + std::to_string(port) + "/acc");
  return a;
}

ACLMessage sample() {
  ACLMessage m(ACLMessage::INFORM);
  m.setSender(aid("s0", 40001));
  m.addReceiver(aid("sink", 40002));
  m.setContent("a message of about forty bytes, #");
  return m;
}

vemo::transport::envelope::ReceivedStamp stamp() {
  vemo::transport::envelope::ReceivedStamp s;
  s.by = "http://127.0.0.1:40001/acc";
  s.id = "0123456789abcdef-1";
  return s;
}

void perOperation(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(vemo::bench::allocationsCounted() - before),
                         benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EncodeMessage(benchmark::State& state) {
  const ACLMessage m = sample();
  const std::vector<AID>& to = m.getReceivers();
  const std::uint64_t before = vemo::bench::allocationsCounted();
  for (auto _ : state) {
    auto encoded = wire::encodeMessage(m, to, {}, stamp());
    benchmark::DoNotOptimize(encoded.body.data());
  }
  perOperation(state, before);
}
BENCHMARK(BM_EncodeMessage);

void BM_DecodeMessage(benchmark::State& state) {
  const ACLMessage m = sample();
  const auto encoded = wire::encodeMessage(m, m.getReceivers(), {}, stamp());
  state.counters["body_bytes"] = static_cast<double>(encoded.body.size());
  const std::uint64_t before = vemo::bench::allocationsCounted();
  for (auto _ : state) {
    auto decoded = wire::decodeMessage(encoded.contentType, encoded.body);
    benchmark::DoNotOptimize(decoded.receivers.data());
  }
  perOperation(state, before);
}
BENCHMARK(BM_DecodeMessage);

// As a server connection decodes one request after another: into storage
// kept from the one before.
void BM_DecodeMessageReused(benchmark::State& state) {
  const ACLMessage m = sample();
  const auto encoded = wire::encodeMessage(m, m.getReceivers(), {}, stamp());
  wire::DecodedMessage decoded;
  wire::decodeMessage(encoded.contentType, encoded.body, decoded);
  const std::uint64_t before = vemo::bench::allocationsCounted();
  for (auto _ : state) {
    wire::decodeMessage(encoded.contentType, encoded.body, decoded);
    // The server hands the message and its receivers on, as here.
    auto message = std::move(decoded.message);
    auto receivers = std::move(decoded.receivers);
    benchmark::DoNotOptimize(receivers.data());
    benchmark::DoNotOptimize(message.get());
  }
  perOperation(state, before);
}
BENCHMARK(BM_DecodeMessageReused);

// The three stages of a decode on their own, on the same message: the
// multipart split, the envelope read into storage reused, and the ACL text
// read with the envelope's identifiers known (their forms too).
void BM_DecodeStageMultipart(benchmark::State& state) {
  const ACLMessage m = sample();
  const auto encoded = wire::encodeMessage(m, m.getReceivers(), {}, stamp());
  const std::uint64_t before = vemo::bench::allocationsCounted();
  for (auto _ : state) {
    const auto parts = vemo::transport::multipart::decodeMessage(encoded.contentType, encoded.body);
    benchmark::DoNotOptimize(parts.payload.data());
  }
  perOperation(state, before);
}
BENCHMARK(BM_DecodeStageMultipart);

void BM_DecodeStageEnvelope(benchmark::State& state) {
  const ACLMessage m = sample();
  const auto encoded = wire::encodeMessage(m, m.getReceivers(), {}, stamp());
  const auto parts = vemo::transport::multipart::decodeMessage(encoded.contentType, encoded.body);
  vemo::transport::envelope::Envelope env;
  vemo::transport::envelope::parse(parts.envelope, env);
  const std::uint64_t before = vemo::bench::allocationsCounted();
  for (auto _ : state) {
    vemo::transport::envelope::parse(parts.envelope, env);
    benchmark::DoNotOptimize(env.to.data());
  }
  perOperation(state, before);
}
BENCHMARK(BM_DecodeStageEnvelope);

void BM_DecodeStageAcl(benchmark::State& state) {
  const ACLMessage m = sample();
  const auto encoded = wire::encodeMessage(m, m.getReceivers(), {}, stamp());
  const auto parts = vemo::transport::multipart::decodeMessage(encoded.contentType, encoded.body);
  const auto env = vemo::transport::envelope::parse(parts.envelope);
  // As decodeMessage makes them known: the lists, and the first of each
  // with its form.
  vemo::transport::acl::KnownIdentifiers known;
  if (env.from) known.add(std::span(&*env.from, 1));
  known.add(env.intendedReceiver);
  known.add(env.to);
  std::string forms[3];
  const AID* firsts[] = {env.from ? &*env.from : nullptr,
                         env.intendedReceiver.empty() ? nullptr : &env.intendedReceiver.front(),
                         env.to.empty() ? nullptr : &env.to.front()};
  for (std::size_t i = 0; i < 3; ++i) {
    if (firsts[i] == nullptr) continue;
    vemo::transport::acl::writeForm(*firsts[i], forms[i]);
    known.addForm(*firsts[i], forms[i]);
  }
  const std::uint64_t before = vemo::bench::allocationsCounted();
  for (auto _ : state) {
    auto message = vemo::transport::acl::parse(parts.payload, &known);
    benchmark::DoNotOptimize(message.getReceivers().data());
  }
  perOperation(state, before);
}
BENCHMARK(BM_DecodeStageAcl);

}  // namespace

BENCHMARK_MAIN();
