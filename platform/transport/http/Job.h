// One message on its way to the receivers of one destination, encoded for
// the wire: what the outbox queues and a client connection sends.
//
// A value moved between threads as a whole; never shared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/http/Address.h"
#include "vemo/core/AID.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::transport::http {

struct Job {
  // The destination: its receivers' addresses, joined, and those parsed.
  std::string key;
  std::shared_ptr<const std::vector<Url>> urls;
  // The POST's Content-Type and body.
  std::string contentType;
  std::string body;
  // What to fail back when it cannot be delivered.
  std::unique_ptr<lang::acl::ACLMessage> msg;
  std::vector<core::AID> receivers;
  // Bytes it holds of the bound on all queued messages.
  std::size_t bytes = 0;
  // When a held message fails back (platform clock; with a delivery timeout).
  std::int64_t expires = 0;
  // Sent once more already after a reused connection failed.
  bool retried = false;
};

}  // namespace vemo::transport::http
