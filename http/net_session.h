// Ranged reads of one file from one source, as the P2SP engine pulls blocks: from a
// download server over HTTP, or from a peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class INetSession {
 public:
  virtual ~INetSession() = default;
  // Places up to min(room, count) bytes of the file, starting at `offset`, into
  // `buffer`. With `keepReading` set, an open session goes on reading where the last
  // call stopped and `offset` matters only for the first call; without it the
  // session opens anew at `offset`. Returns the count, 0 or less on failure.
  virtual int Read(const std::string& fileId, char* buffer, int room, int64_t offset, int count,
                   bool keepReading) = 0;
  // Once `*stop` is set, a read that waits for its source ends soon with a failure
  // instead of waiting out its time-outs. The flag outlives the session.
  virtual void SetStopFlag(const std::atomic<bool>* stop) { (void)stop; }
};
