// Streaming gzip (RFC 1952) in both directions, one piece at a time, so a stream of any length
// passes through in bounded memory.
//
// The reader checks what a careful reader must: the header of every member, the CRC-32 and the
// length in every trailer, and that nothing but further members follows a member. Its errors
// read like those of other gzip tools ("gzip: invalid header", "gzip: invalid checksum",
// "unexpected EOF"), and errors of the source pass through unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace ovra::sync {

extern const Error ErrGzipHeader;     // "gzip: invalid header"
extern const Error ErrGzipChecksum;   // "gzip: invalid checksum"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": the stream ends inside a member

class GzipReader {
 public:
  // Fills up to `cap` bytes of buf; 0 means the end of the source.
  using Source = std::function<Result<size_t>(char* buf, size_t cap)>;

  explicit GzipReader(Source src);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header. A source that is empty gives sync::ErrEOF.
  Error open();
  // The next decompressed bytes (open() first); 0 once the last member has ended. A stream of
  // several members is decompressed member after member.
  Result<size_t> read(char* buf, size_t cap);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class GzipWriter {
 public:
  // Receives consecutive pieces of the compressed stream.
  using Sink = std::function<Error(std::string_view)>;

  // `level` as zlib counts it: 1 (fastest) to 9 (smallest).
  GzipWriter(Sink sink, int level);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Error write(std::string_view data);
  // Ends the member (trailer included) and hands out what is left.
  Error close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra::sync
