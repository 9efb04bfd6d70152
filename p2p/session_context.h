// What a session to a peer and an accept service need of the client that made them,
// copied when they are made: the client's addresses as the server knows them, where
// to bind, and (for serving) the engine's shared files. They never call back into the
// client, so the client may end them from any of its threads.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/shared_files.h"
#include "platform/udp_socket.h"

struct P2PSessionContext {
  platform::UdpEndpoint server;               // the rendezvous server
  platform::Ipv4Address bindAddress = 0;      // 0: the system picks
  std::string publicIp;                       // this client's, as the server saw it
  std::string localIp;                        // the address it reaches the server from
  uint32_t acceptIdleMs = 180000;             // an accept service ends after this silence
  ISharedFiles* sharedFiles = nullptr;        // what an accept service serves; not owned
};
