// Ranged reads of one file from one source, as the P2SP engine pulls blocks: from a
// download server over HTTP, or from a peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// What one read found: bytes, the end of the data (the source has no more from this
// offset), or a failure (nothing usable arrived: time-out, refused, broken answer).
struct NetRead {
  // kSourceUnusable: the source answered, but can never serve this file in ranges (a
  // server that ignores range requests): it is of no use for the rest of the download.
  enum class Status { kData, kEndOfData, kFailed, kSourceUnusable };
  Status status = Status::kFailed;
  int count = 0;  // bytes placed in the buffer; 0 unless kData

  static NetRead Data(int count) { return {Status::kData, count}; }
  static NetRead EndOfData() { return {Status::kEndOfData, 0}; }
  static NetRead Failed() { return {Status::kFailed, 0}; }
  static NetRead Unusable() { return {Status::kSourceUnusable, 0}; }
  // From a receive that returns the count, 0 at the end and a negative on failure.
  static NetRead FromCount(int count) {
    return count > 0 ? Data(count) : count == 0 ? EndOfData() : Failed();
  }
  bool HasData() const { return status == Status::kData; }
};

class INetSession {
 public:
  virtual ~INetSession() = default;
  // Places up to min(room, count) bytes of the file, starting at `offset`, into
  // `buffer`. With `keepReading` set, an open session goes on reading where the last
  // call stopped and `offset` matters only for the first call; without it the
  // session opens anew at `offset`. The count read (at least 1), the end of the data,
  // or a failure.
  virtual NetRead Read(const std::string& fileId, char* buffer, int room, int64_t offset, int count,
                   bool keepReading) = 0;
  // Once `*stop` is set, a read that waits for its source ends soon with a failure
  // instead of waiting out its time-outs. The flag outlives the session.
  virtual void SetStopFlag(const std::atomic<bool>* stop) { (void)stop; }
  // The caller expects to go on reading in order, after the range it reads now, up to
  // `end` (exclusive): a session that keeps requests in flight may ask for those bytes
  // early, so its pipe does not drain where one read ends and the next begins. Only a
  // hint: the next read may still start elsewhere, and bytes asked early are then
  // dropped.
  virtual void AllowReadAhead(int64_t end) { (void)end; }
};
