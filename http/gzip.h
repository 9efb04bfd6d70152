// Unpacking of gzip-encoded downloads, on disk and in memory. A small packed file can
// unpack to gigabytes, so both stop with an error once the output passes a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The output limit when no unpacked size is known.
inline constexpr uint64_t kDefaultUnpackLimit = uint64_t{4} << 30;
// The same for an answer held in memory: memory mode is for small answers, so an
// unknown size may not take more than this.
inline constexpr uint64_t kDefaultMemoryUnpackLimit = uint64_t{8} << 20;

// Unpacks the gzip file `source` into `destination`. When both name the same file,
// the packed file is first moved aside to "<source>.tmp" and that becomes the source.
// With `deleteSource` the source is deleted afterwards. False (logged) when the
// source cannot be read, is not complete gzip, the destination cannot be written, or
// the output would pass `maxOutput` bytes (the partial destination is removed then).
bool DepressFileWithGzip(const std::string& source, const std::string& destination,
                         bool deleteSource, uint64_t maxOutput = kDefaultUnpackLimit);

// Unpacks one gzip stream held in memory (exactly `length` bytes are read). False
// when the data is damaged, ends before the stream does, or unpacks to more than
// `maxOutput` bytes.
bool InflateGzip(const unsigned char* data, size_t length, std::vector<unsigned char>& out,
                 uint64_t maxOutput = kDefaultUnpackLimit);
