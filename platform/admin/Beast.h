// Boost.Asio and Boost.Beast for the admin server: the transport's set of
// headers (with their warnings silenced), the two more the server uses, and
// the same short names in this namespace.
#pragma once

#include "transport/http/Beast.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

namespace vemo::admin {
namespace asio = transport::http::asio;
namespace beast = transport::http::beast;
namespace bhttp = transport::http::bhttp;
using transport::http::error_code;
using transport::http::tcp;
}  // namespace vemo::admin
