// What devgate does to sockets that httplib keeps to itself. httplib hands no socket to its
// handlers and listens with a backlog of 5, so both are found among the process's descriptors.
#pragma once

#include <string>

namespace devgate {

// Ends the connection from `remote_ip`:`remote_port` to local port `local_port`, under the
// request being handled: with a reset (RST) when `abort`, else with an orderly close (FIN). The
// request has been read, so nothing unread forces a reset. False when no such socket is found.
bool end_connection(const std::string& remote_ip, int remote_port, int local_port, bool abort);

// Raises the backlog of every listening socket to SOMAXCONN.
void raise_backlog();

}  // namespace devgate
