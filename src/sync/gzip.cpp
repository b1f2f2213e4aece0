/*
 * Decompresses and compresses gzip streams piece by piece on top of zlib, with the gzip framing
 * handled differently in each direction. GzipReader parses each member's header and trailer itself
 * and hands only the raw deflate data to inflate. It keeps the CRC-32 and length of the output it
 * returns so the trailer can be checked, then reads the next header. It ends cleanly only when the
 * source is empty exactly where a new member would start. GzipWriter lets deflate write the gzip
 * header and trailer, and passes each output chunk of up to 64 KiB to the sink. Both classes keep
 * the first error and return it from every later call.
 */
#include "sync/gzip.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "sync/safe_fs.h"

namespace ovra::sync {

const Error ErrGzipHeader = Error::New("gzip: invalid header");
const Error ErrGzipChecksum = Error::New("gzip: invalid checksum");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

namespace {

constexpr size_t kInBuffer = 64 * 1024;
constexpr size_t kOutBuffer = 64 * 1024;

// Inside a header or trailer the end of the stream is always premature.
Error noEOF(const Error& e) { return e == ErrEOF ? ErrUnexpectedEOF : e; }

}  // namespace

struct GzipReader::Impl {
  Source src;
  std::unique_ptr<unsigned char[]> in{new unsigned char[kInBuffer]};
  size_t inPos = 0, inLen = 0;
  bool srcEOF = false;
  z_stream zs{};
  bool zsReady = false;
  enum class State { Fresh, Body, Done, Failed } state = State::Fresh;
  Error failure;
  uLong crc = 0;
  uint32_t size = 0;

  ~Impl() {
    if (zsReady) inflateEnd(&zs);
  }

  // Calls the source only once every buffered byte is used. After the source returns 0 it is never
  // called again, and later fills return success with the buffer still empty.
  Error fill() {
    if (inPos < inLen || srcEOF) return {};
    auto n = src(reinterpret_cast<char*>(in.get()), kInBuffer);
    if (!n) return n.error();
    inPos = 0;
    inLen = *n;
    if (*n == 0) srcEOF = true;
    return {};
  }

  // Reads exactly n bytes: ErrEOF when the stream ended before the first, ErrUnexpectedEOF
  // when it ended after some.
  Error readFull(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (Error e = fill()) return e;
      // After a successful fill the buffer is empty only at the end of the source.
      if (inPos == inLen) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      const size_t take = std::min(n - got, inLen - inPos);
      std::memcpy(out + got, in.get() + inPos, take);
      inPos += take;
      got += take;
    }
    return {};
  }

  // A NUL-terminated header field of at most 512 bytes, NUL included.
  Error skipString(uLong& hcrc) {
    for (size_t i = 0;; ++i) {
      // i counts the bytes already read, so a 512-byte field ending in NUL passes and a 513th byte
      // fails.
      if (i >= 512) return ErrGzipHeader;
      unsigned char c;
      if (Error e = readFull(&c, 1)) return noEOF(e);
      hcrc = crc32(hcrc, &c, 1);
      if (c == 0) return {};
    }
  }

  Error readHeader() {
    unsigned char h[10];
    // noEOF is not applied here, so an empty source returns ErrEOF. read() treats that as the
    // clean end of the last member, and three stray bytes give ErrUnexpectedEOF instead.
    if (Error e = readFull(h, sizeof h)) return e;
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return ErrGzipHeader;
    const unsigned flags = h[3];
    uLong hcrc = crc32(crc32(0, nullptr, 0), h, sizeof h);
    if (flags & 0x04) {  // FEXTRA
      unsigned char len[2];
      if (Error e = readFull(len, 2)) return noEOF(e);
      hcrc = crc32(hcrc, len, 2);
      // The field length is little-endian, so it can reach 65535. It is consumed through a
      // 256-byte buffer, which keeps the stack use fixed.
      size_t n = len[0] | (len[1] << 8);
      unsigned char buf[256];
      while (n > 0) {
        const size_t take = std::min(n, sizeof buf);
        if (Error e = readFull(buf, take)) return noEOF(e);
        hcrc = crc32(hcrc, buf, static_cast<uInt>(take));
        n -= take;
      }
    }
    if (flags & 0x08) {  // FNAME
      if (Error e = skipString(hcrc)) return e;
    }
    if (flags & 0x10) {  // FCOMMENT
      if (Error e = skipString(hcrc)) return e;
    }
    if (flags & 0x02) {  // FHCRC: the low 16 bits of the header's CRC-32
      unsigned char c[2];
      if (Error e = readFull(c, 2)) return noEOF(e);
      if (static_cast<uLong>(c[0] | (c[1] << 8)) != (hcrc & 0xffff)) return ErrGzipHeader;
    }
    if (!zsReady) {
      // Negative window bits make inflate expect raw deflate data with no zlib or gzip framing,
      // because the framing is parsed here.
      if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Error::New("gzip: cannot start decompression");
      zsReady = true;
    } else {
      // Later members reuse the same inflate state instead of allocating a new one.
      inflateReset(&zs);
    }
    crc = crc32(0, nullptr, 0);
    size = 0;
    return {};
  }

  Error readTrailer() {
    unsigned char t[8];
    if (Error e = readFull(t, sizeof t)) return noEOF(e);
    const uint32_t wantCrc = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<uint32_t>(t[3]) << 24);
    const uint32_t wantSize = t[4] | (t[5] << 8) | (t[6] << 16) | (static_cast<uint32_t>(t[7]) << 24);
    // size is a uint32_t, so it wraps like the trailer's length field, which holds the length
    // modulo 2^32.
    if (wantCrc != static_cast<uint32_t>(crc) || wantSize != size) return ErrGzipChecksum;
    return {};
  }

  Error failWith(Error e) {
    state = State::Failed;
    failure = e;
    return e;
  }
};

GzipReader::GzipReader(Source src) : impl_(std::make_unique<Impl>()) { impl_->src = std::move(src); }
GzipReader::~GzipReader() = default;

Error GzipReader::open() {
  Impl& im = *impl_;
  // After the first call this returns the stored failure, which is empty unless a step has failed.
  if (im.state != Impl::State::Fresh) return im.failure;
  if (Error e = im.readHeader()) return im.failWith(e);
  im.state = Impl::State::Body;
  return {};
}

Result<size_t> GzipReader::read(char* buf, size_t cap) {
  Impl& im = *impl_;
  if (im.state == Impl::State::Fresh) {
    if (Error e = open()) return fail(e);
  }
  if (im.state == Impl::State::Failed) return fail(im.failure);
  if (im.state == Impl::State::Done || cap == 0) return size_t{0};
  while (true) {
    if (im.inPos == im.inLen) {
      if (Error e = im.fill()) return fail(im.failWith(e));
      // The source has ended inside the deflate data.
      if (im.inPos == im.inLen) return fail(im.failWith(ErrUnexpectedEOF));
    }
    im.zs.next_in = im.in.get() + im.inPos;
    im.zs.avail_in = static_cast<uInt>(im.inLen - im.inPos);
    im.zs.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is a 32-bit count, so larger caps are clamped rather than truncated.
    im.zs.avail_out = static_cast<uInt>(std::min<size_t>(cap, UINT32_MAX));
    const uInt before = im.zs.avail_out;
    const int rc = inflate(&im.zs, Z_NO_FLUSH);
    // Updating inPos before the trailer is read lets readTrailer find the input that inflate left
    // unused.
    im.inPos = im.inLen - im.zs.avail_in;
    const size_t produced = before - im.zs.avail_out;
    im.crc = crc32(im.crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(produced));
    im.size += static_cast<uint32_t>(produced);
    if (rc == Z_STREAM_END) {
      // What follows a member is either the end of the stream or another member. An error
      // found there is reported after the bytes of this member have been handed out.
      Error e = im.readTrailer();
      if (!e) {
        e = im.readHeader();
        if (e == ErrEOF) {
          im.state = Impl::State::Done;
          e = Error();
        }
      }
      if (e) {
        im.failWith(e);
        if (produced == 0) return fail(e);
      }
      // When a member ends without producing output (an empty member, for example), the loop goes
      // on into the next member instead of returning 0, because 0 would mean the end. An error
      // found after this member's bytes is returned on the next call through the Failed state.
      if (produced > 0 || im.state == Impl::State::Done) return produced;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      if (rc == Z_MEM_ERROR) return fail(im.failWith(Error::New("gzip: out of memory")));
      return fail(im.failWith(newError("flate: corrupt input before offset {}", im.zs.total_in)));
    }
    // No output with Z_OK or Z_BUF_ERROR means inflate used up the buffered input, so the loop
    // refills and tries again.
    if (produced > 0) return produced;
  }
}

struct GzipWriter::Impl {
  Sink sink;
  z_stream zs{};
  bool ready = false;
  std::unique_ptr<unsigned char[]> out{new unsigned char[kOutBuffer]};
  Error failure;

  ~Impl() {
    if (ready) deflateEnd(&zs);
  }

  Error run(const unsigned char* data, size_t n, int flush) {
    // A failure is sticky. Every later write or close returns it without calling deflate.
    if (failure) return failure;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(n);
    while (true) {
      zs.next_out = out.get();
      zs.avail_out = kOutBuffer;
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return failure = Error::New("gzip: compression failed");
      const size_t have = kOutBuffer - zs.avail_out;
      if (have > 0) {
        if (Error e = sink(std::string_view(reinterpret_cast<const char*>(out.get()), have))) return failure = e;
      }
      // Without Z_FINISH, all input is consumed and deflate left room in the buffer, so nothing is
      // still pending. With Z_FINISH the loop runs until deflate reports that the trailer has been
      // written.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return {};
    }
  }
};

GzipWriter::GzipWriter(Sink sink, int level) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  // Adding 16 to the window bits makes deflate write the gzip header and trailer itself. A failed
  // init is stored, so the first write or close reports it.
  if (deflateInit2(&impl_->zs, level, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    impl_->ready = true;
  } else {
    impl_->failure = Error::New("gzip: cannot start compression");
  }
}

GzipWriter::~GzipWriter() = default;

Error GzipWriter::write(std::string_view data) {
  // zlib counts input in 32-bit units.
  constexpr size_t kStep = 1u << 30;
  while (!data.empty()) {
    // Each chunk of at most 2^30 bytes fits in avail_in. For example, 3 GiB of data is passed as
    // three calls to run.
    const size_t take = std::min(data.size(), kStep);
    if (Error e = impl_->run(reinterpret_cast<const unsigned char*>(data.data()), take, Z_NO_FLUSH)) return e;
    data.remove_prefix(take);
  }
  // Empty data never reaches run, so this returns a failure stored earlier, such as a failed init.
  return impl_->failure;
}

Error GzipWriter::close() { return impl_->run(nullptr, 0, Z_FINISH); }

}  // namespace ovra::sync
