// Boost.Asio and Boost.Beast for the admin server: the transport's headers
// (tcp_stream and the writer among them, their warnings silenced) under
// the same short names in this namespace.
#pragma once

#include "transport/http/Beast.h"

namespace vemo::admin {
namespace asio = transport::http::asio;
namespace beast = transport::http::beast;
namespace bhttp = transport::http::bhttp;
using transport::http::error_code;
using transport::http::tcp;
}  // namespace vemo::admin
