// What a transport may ask of the platform it carries messages for.
//
// Threading: every member may be called from any thread, at any time
// between the transport's start() and the end of its stop().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/lang/acl/ACLMessage.h"
#include "vemo/runtime/Clock.h"

namespace vemo::runtime {

class TransportHost {
 public:
  virtual ~TransportHost() = default;
  virtual const std::string& platformName() const noexcept = 0;
  virtual const core::AID& amsAID() const noexcept = 0;
  virtual bool isLocal(const core::AID& aid) const noexcept = 0;
  // A message that came from another host, for these receivers (the
  // envelope's): local ones get it in their queues; each that cannot
  // (no such agent, queue full) is failed back to the sender with the same
  // reasons as local delivery uses, and those of other platforms in one
  // failure message.
  virtual void deliverInbound(std::unique_ptr<lang::acl::ACLMessage> msg,
                              std::vector<core::AID> receivers) = 0;
  // Tells the sender of `failed` that it could not reach `receiver`: a
  // failure message from "ams" naming the reason.
  virtual void failBack(const lang::acl::ACLMessage& failed, const core::AID& receiver,
                        std::string_view reason) = 0;
  // False once the platform has begun to stop: messages from other hosts
  // are then refused (503), since no agent would read them.
  virtual bool acceptsInbound() const noexcept = 0;
  // The same for several receivers with one reason: one failure message
  // naming them all.
  virtual void failBack(const lang::acl::ACLMessage& failed,
                        const std::vector<core::AID>& receivers, std::string_view reason) = 0;
  virtual void report(std::string_view line) = 0;  // one diagnostic line
  // Called on the sending thread before a message taken by
  // Transport::send goes on to a thread of the transport's own: what the
  // sending thread traced so far then comes first, also before the lines
  // of whatever an answer causes. A message failed back at once needs no
  // call: the failure goes through the platform's delivery, which keeps
  // that order itself.
  virtual void handingOff() {}
  // For the transport's own thread, which delivers messages in bursts:
  // from holdWakes(true) on, an agent thread that a delivery from this
  // thread gives work to while it sleeps is woken only at the next
  // releaseWakes() (the work itself is queued at once), each thread once
  // for all the messages since. holdWakes(false) releases them and ends
  // the hold. holdWakes(true) returns whether the calling thread is bound
  // to one core, in which case a release runs the rounds of agent threads
  // bound there too rather than waking them (cheap enough to do often).
  virtual bool holdWakes(bool /*on*/) noexcept { return false; }
  virtual void releaseWakes() noexcept {}
  virtual Clock& clock() noexcept = 0;
};

}  // namespace vemo::runtime
