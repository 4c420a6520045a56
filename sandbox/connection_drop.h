#pragma once

#include <httplib.h>

namespace sandbox {

// httplib does not hand handlers their socket, so connections are found
// among the process's open descriptors by their pair of ports and shut down
// from outside. Whatever httplib then tries to read or write fails and it
// closes the connection.

// Shuts down the connection `req` arrived on, so the client sees the
// connection closed with no answer at all. Returns false when the socket
// could not be found.
bool drop_connection(const httplib::Request& req);

// Shuts down every connection accepted on `local_port`. Used when stopping:
// a client idling on a keep-alive connection would otherwise hold a worker
// thread, and so the exit, until the keep-alive time-out.
void drop_all_connections(int local_port);

}  // namespace sandbox
