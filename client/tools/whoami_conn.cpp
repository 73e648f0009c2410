/*
 * Sends a request through the wrapped connection and takes the reply on a subject derived from the
 * request's own.
 */
#include "client/tools/whoami_conn.h"

#include "client/tools/inbox_conn.h"

namespace vesk::tools {

utils::Result<busrpc::Msg> WhoAmIConn::Request(const std::string& subject, std::string_view data,
                                               busrpc::Duration timeout) {
  return RequestWithInbox(*Conn, subject, subject + ".reply", data, timeout);
}

}  // namespace vesk::tools
