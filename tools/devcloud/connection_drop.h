// Closing one connection of the HTTP server from inside its handler, which the server library
// does not offer: the socket is found by the ports of the request.
#pragma once

namespace devcloud::detail {

// Shuts down the server's socket whose local port is `local_port` and whose peer port is
// `remote_port`, so that the client sees the connection end before any byte of a reply.
// The server still owns the socket and closes it when its write fails. False when no such
// socket was found.
bool drop_connection(int local_port, int remote_port);

}  // namespace devcloud::detail
