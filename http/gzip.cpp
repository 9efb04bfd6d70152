/*
 * Unpacks gzip data either from one file into another, through zlib's gzFile reader, or from a
 * memory buffer into a vector, through an inflate stream set to gzip window bits. Both move the
 * data in 16384-byte pieces and count the output as it grows. Each stops with a logged failure as
 * soon as the count passes the caller's limit, before the whole output exists. The file path
 * reports success only when every read, the write and both closes succeeded. The memory path hands
 * over its result only when the stream reached its end.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <climits>
#include <cstdio>

#include "common/log4c.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// Size of one read or inflate step in bytes, and of the stack buffer in both functions.
constexpr unsigned kChunk = 16384;
// inflateInit2 window bits for a gzip wrapper only.
constexpr int kGzipWindowBits = 31;

}  // namespace

bool DepressFileWithGzip(const std::string& source, const std::string& destination,
                         bool deleteSource, uint64_t maxOutput) {
  // When source and destination are the same file, opening the destination with "wb" would
  // truncate the input, so the packed bytes are first moved to "<source>.tmp".
  std::string packed = source;
  if (source == destination) {
    packed = source + ".tmp";
    if (!platform::RenameFile(source, packed)) {
      LogEvent("[ERROR]: MoveFile('%s','%s') failed!Error code:%d.", source.c_str(), packed.c_str(),
               platform::LastError());
      return false;
    }
  }
  // A failure here returns before the destination is opened, so an existing destination stays
  // untouched; after a rename the packed file is left under its .tmp name.
  gzFile in = gzopen(packed.c_str(), "rb");
  if (in == nullptr) {
    LogEvent("[ERROR]: gzopen('%s') failed!", packed.c_str());
    return false;
  }
  std::FILE* out = std::fopen(destination.c_str(), "wb");
  if (out == nullptr) {
    LogEvent("[ERROR]: fopen('%s') failed!", destination.c_str());
    gzclose(in);
    return false;
  }
  bool ok = true;
  bool tooLarge = false;
  uint64_t written = 0;
  unsigned char buffer[kChunk];
  // gzread returns up to 16384 unpacked bytes per pass, 0 at the end of the input and a negative
  // count on a damaged or unreadable stream.
  for (;;) {
    int read = gzread(in, buffer, kChunk);
    if (read < 0) {
      int code = 0;
      LogEvent("[ERROR]: gzread(%s) failed,Error code:%s.", packed.c_str(), gzerror(in, &code));
      ok = false;
      break;
    }
    if (read == 0) break;
    // The limit is checked before the piece is written, so the destination never holds more than
    // maxOutput bytes. With maxOutput 20000, the first 16384-byte piece is written; the second
    // brings the count to 32768 and stops the loop.
    written += static_cast<uint64_t>(read);
    if (written > maxOutput) {
      LogEvent("[ERROR]: gzread(%s) unpacks to more than %lluB,stop unpacking.", packed.c_str(),
               static_cast<unsigned long long>(maxOutput));
      ok = false;
      tooLarge = true;
      break;
    }
    if (std::fwrite(buffer, 1, static_cast<size_t>(read), out) != static_cast<size_t>(read)) {
      LogEvent("[ERROR]: fwrite('%s') failed!", destination.c_str());
      ok = false;
      break;
    }
  }
  // A failed close loses buffered bytes (fclose) or reports a damaged stream (gzclose):
  // either way the unpacked file is not whole.
  if (std::fclose(out) != 0) {
    LogEvent("[ERROR]: fclose('%s') failed!", destination.c_str());
    ok = false;
  }
  if (gzclose(in) != Z_OK) {
    LogEvent("[ERROR]: gzclose('%s') failed!", packed.c_str());
    ok = false;
  }
  // A bomb's output is of no use and may be large: it does not stay on the disk.
  if (tooLarge) platform::RemoveFile(destination);
  if (!ok) return false;
  // A source that cannot be deleted is only logged, because the destination is already complete;
  // the call still succeeds.
  if (deleteSource && !platform::RemoveFile(packed)) {
    LogEvent("[ERROR]: DeleteFile('%s') failed!", packed.c_str());
  }
  return true;
}

// Input longer than UINT_MAX bytes is fed to zlib in slices, because avail_in is an unsigned int.
bool InflateGzip(const unsigned char* data, size_t length, std::vector<unsigned char>& out,
                 uint64_t maxOutput) {
  z_stream stream{};
  // Window bits 31 accept only a gzip wrapper, so zlib-wrapped or raw deflate data fails in
  // inflate.
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return false;
  std::vector<unsigned char> produced;
  unsigned char chunk[kChunk];
  int result = Z_OK;
  size_t left = length;
  const unsigned char* next = data;
  while (result != Z_STREAM_END) {
    // A new slice is handed over only once zlib has consumed the previous one, so next and left
    // always describe bytes zlib has not yet seen.
    if (stream.avail_in == 0 && left > 0) {
      unsigned feed = left > UINT_MAX ? UINT_MAX : static_cast<unsigned>(left);
      stream.next_in = const_cast<unsigned char*>(next);
      stream.avail_in = feed;
      next += feed;
      left -= feed;
    }
    stream.next_out = chunk;
    stream.avail_out = kChunk;
    // Z_BUF_ERROR is not fatal here: it only means no progress this pass, and the loop goes on
    // unless all input is used up.
    result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR ||
        result == Z_STREAM_ERROR) {
      break;
    }
    size_t made = kChunk - stream.avail_out;
    // The check comes before appending, so produced never exceeds maxOutput; setting a failure
    // code makes the test after the loop return false.
    if (produced.size() + made > maxOutput) {
      LogEvent("[ERROR]: zlib_inflate() unpacks to more than %lluB,stop unpacking.",
               static_cast<unsigned long long>(maxOutput));
      result = Z_DATA_ERROR;
      break;
    }
    produced.insert(produced.end(), chunk, chunk + made);
    // No progress with all input given: the stream is cut short.
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) break;
  }
  // Runs on every path after a successful init and releases zlib's state whether or not the stream
  // completed.
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return false;
  // The swap hands over the buffer without copying, and every failure path above leaves `out`
  // unchanged.
  out.swap(produced);
  return true;
}
