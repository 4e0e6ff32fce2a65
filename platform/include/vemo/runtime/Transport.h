// The seam between the platform and the transport that carries messages to
// other platforms; the transport sees the platform as a TransportHost.
//
// Threading: `send` from any thread; the rest from the controlling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::runtime {

class TransportHost;

class VEMO_EXPORT Transport {
 public:
  virtual ~Transport();

  // The addresses (URLs) at which this platform is reached; agents carry
  // them in their identifiers. Fixed once `start` has returned.
  virtual std::vector<std::string> localAddresses() const = 0;

  // Starts listening and sending; `host` (the platform) outlives the
  // transport's use.
  virtual void start(TransportHost& host) = 0;
  // Stops; messages still queued fail back to their senders.
  virtual void stop() = 0;
  // Waits at most `millis` for the messages already handed over to be
  // sent or failed back.
  virtual void flush(std::int64_t millis) { static_cast<void>(millis); }

  // Takes `msg` for `receivers`, all on the one other platform `platform`.
  // Thread-safe and never blocks. A message that cannot be delivered comes
  // back through TransportHost::failBack, once per message; one passed on
  // to another thread is announced first by TransportHost::handingOff.
  virtual void send(std::unique_ptr<lang::acl::ACLMessage> msg, std::vector<core::AID> receivers,
                    std::string platform) = 0;
};

}  // namespace vemo::runtime
