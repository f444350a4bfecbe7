/*
 * Forwards an in-memory stream to http::ServeConn, so mem_stream.h needs only a forward-declared
 * Server.
 */
#include "testing/mem_stream.h"

#include "http/serve_conn.h"

namespace zelvora::testing {

void ServeMemStream(http::Server& server, MemStream stream, std::string remote_addr) {
  http::ServeConn(server, std::move(stream), std::move(remote_addr));
}

}  // namespace zelvora::testing
