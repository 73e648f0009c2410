#pragma once
// What an upgrade handler gets: the request as read, and the connection
// itself. Only the web-socket bridge includes this (it pulls in Beast).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "client/logger/logger.h"
#include "http/server.h"

namespace vesk::http {

struct UpgradeRequest {
  boost::beast::http::request<boost::beast::http::string_body>& Message;
  boost::asio::ip::tcp::socket& Socket;
  // Bytes read past the request (a client may send early frames).
  boost::beast::flat_buffer& Buffer;
  // The request's own view (Vars, Query, Ctx; Ctx ends when the server's
  // shut-down limit passes).
  Request& Parsed;
  // The socket's own context (not running): the handler may run it.
  boost::asio::io_context& Ioc;
};

}  // namespace vesk::http
