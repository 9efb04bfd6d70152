// Unpacking of gzip-encoded downloads, on disk and in memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Unpacks the gzip file `source` into `destination`. When both name the same file,
// the packed file is first moved aside to "<source>.tmp" and that becomes the source.
// With `deleteSource` the source is deleted afterwards. False (logged) when the
// source cannot be read, is not complete gzip, or the destination cannot be written.
bool DepressFileWithGzip(const std::string& source, const std::string& destination,
                         bool deleteSource);

// Unpacks one gzip stream held in memory (exactly `length` bytes are read). False
// when the data is damaged or ends before the stream does.
bool InflateGzip(const unsigned char* data, size_t length, std::vector<unsigned char>& out);
