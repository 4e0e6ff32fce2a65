// The seam between the platform and the transport that carries messages to
// other platforms.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::runtime {

class Platform;

class VEMO_EXPORT Transport {
 public:
  virtual ~Transport();

  // The addresses (URLs) at which this platform is reached; agents carry
  // them in their identifiers. Fixed once `start` has returned.
  virtual std::vector<std::string> localAddresses() const = 0;

  // Starts listening and sending; `platform` outlives the transport's use.
  virtual void start(Platform& platform) = 0;
  // Stops; messages still queued fail back to their senders.
  virtual void stop() = 0;

  // Takes `msg` for `receivers`, all on the one other platform `platform`.
  // Thread-safe and never blocks. A message that cannot be delivered comes
  // back through Platform::failBack, once per receiver.
  virtual void send(std::unique_ptr<lang::acl::ACLMessage> msg, std::vector<core::AID> receivers,
                    std::string platform) = 0;
};

}  // namespace vemo::runtime
