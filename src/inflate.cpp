// Decompression of a downloaded release through zlib's inflate or through
// ISA-L's. Both decoders do a member's own framing themselves (header,
// deflate data, CRC-32 and length); the reader around them walks the file
// as gzread does, and checks what no decoder sees: the input ending inside a
// member, also where the output buffer and the input run out together.
#include "inflate.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

#ifdef KELVO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "holders_zlib.h"
#include "io.h"

namespace {

// The reader's input buffer; larger than zlib's default to cut read calls.
// Decompressed data is made twice that much at a time, as gzread does.
constexpr unsigned kInputSize = 1 << 17;
constexpr unsigned kOutputSize = kInputSize << 1;

constexpr unsigned char kMagic1 = 0x1f;
constexpr unsigned char kMagic2 = 0x8b;
// zlib's words for a member that the input ends inside.
constexpr char kCutText[] = "unexpected end of file";

// What one call of a decoder found. Stuck: no step was possible with the
// input at hand.
enum class Decoded { Going, Stuck, MemberEnd, Damaged };

#ifdef KELVO_HAVE_ISAL
// gzip header flags that RFC 1952 reserves; zlib refuses a member with any
// of them, and ISA-L's header reader passes them.
constexpr unsigned kFlagsReserved = 0xe0;

// ISA-L's verdict in zlib's words, which name the header's check apart.
const char* isalFault(int result, bool inHeader) {
    switch (result) {
    case ISAL_INVALID_WRAPPER:
        return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD:
        return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
        return inHeader ? "header crc mismatch" : "incorrect data check";
    default:
        return "invalid compressed data";
    }
}
#endif

} // namespace

struct Inflater {
    explicit Inflater(int descriptor) : fd(descriptor) {}
    ~Inflater() {
        if (fd >= 0) (void)::close(fd); // only read from
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // How the file is read: looking for a member, inside one, or copied as it is.
    enum class How { Look, Gzip, Copy };

    int fd;
    InflateBackend backend = InflateBackend::Zlib;
    std::unique_ptr<unsigned char[]> input;
    std::unique_ptr<unsigned char[]> output;
    z_stream zlibStream{};
    InflateGuard zlib; // set once zlibStream is made
#ifdef KELVO_HAVE_ISAL
    std::unique_ptr<inflate_state> isal;
    isal_gzip_header isalHeader{};
    bool isalHeaderRead = false;
#endif
    const unsigned char* nextIn = nullptr;
    unsigned availIn = 0;
    const unsigned char* nextOut = nullptr;
    unsigned have = 0;
    How how = How::Look;
    // True until a member has been found: a file that does not start with
    // one is copied as it is.
    bool direct = true;
    bool eof = false;
    // Sticky, as zlib's state->err: why the file is damaged, cut short or
    // unreadable (a cut is reported only by close); null while it is sound.
    const char* fault = nullptr;
    bool cut = false;
};

namespace {

bool load(Inflater& r, unsigned char* buffer, unsigned length, unsigned* got) {
    *got = 0;
    ssize_t result = readFull(r.fd, buffer, length);
    if (result < 0) {
        r.fault = strerror(errno);
        return false;
    }
    *got = static_cast<unsigned>(result);
    if (*got < length) r.eof = true;
    return true;
}

// Moves what is left of the input to the front and reads more behind it.
bool fillInput(Inflater& r) {
    if (r.fault != nullptr) return false;
    if (!r.eof) {
        if (r.availIn > 0) memmove(r.input.get(), r.nextIn, r.availIn);
        unsigned got = 0;
        if (!load(r, r.input.get() + r.availIn, kInputSize - r.availIn, &got)) return false;
        r.availIn += got;
        r.nextIn = r.input.get();
    }
    return true;
}

void startMember(Inflater& r) {
#ifdef KELVO_HAVE_ISAL
    if (r.backend == InflateBackend::Isal) {
        isal_inflate_reset(r.isal.get());
        r.isal->crc_flag = ISAL_GZIP;
        isal_gzip_header_init(&r.isalHeader); // no buffers: extra field, name and comment are passed over
        r.isalHeaderRead = false;
        return;
    }
#endif
    (void)inflateReset(r.zlib.get()); // cannot fail on a stream that inflateInit2 made
}

// The input at hand and the room in out for a decoder's stream; zlib's and
// ISA-L's name these fields alike.
template <typename Stream>
void giveBuffers(Stream* stream, const Inflater& r, unsigned char* out, unsigned outLeft) {
    stream->next_in = const_cast<unsigned char*>(r.nextIn);
    stream->avail_in = r.availIn;
    stream->next_out = out;
    stream->avail_out = outLeft;
}

// What the decoder left of the input and of the room.
template <typename Stream>
void takeBuffers(const Stream* stream, Inflater& r, unsigned* outLeft) {
    r.nextIn = stream->next_in;
    r.availIn = stream->avail_in;
    *outLeft = stream->avail_out;
}

#ifdef KELVO_HAVE_ISAL
Decoded decodeIsal(Inflater& r, unsigned char* out, unsigned* outLeft) {
    inflate_state* state = r.isal.get();
    giveBuffers(state, r, out, *outLeft);
    const isal_block_state before = state->block_state;
    int result = ISAL_DECOMP_OK;
    if (!r.isalHeaderRead) {
        result = isal_read_gzip_header(state, &r.isalHeader);
        if (result == ISAL_DECOMP_OK && (r.isalHeader.flags & kFlagsReserved) != 0) {
            r.fault = "unknown header flags set";
            return Decoded::Damaged;
        }
        r.isalHeaderRead = result == ISAL_DECOMP_OK;
    }
    if (r.isalHeaderRead) result = isal_inflate(state);
    const bool moved = state->avail_in != r.availIn || state->avail_out != *outLeft || state->block_state != before;
    takeBuffers(state, r, outLeft);
    if (result < 0) {
        r.fault = isalFault(result, !r.isalHeaderRead);
        return Decoded::Damaged;
    }
    if (r.isalHeaderRead && state->block_state == ISAL_BLOCK_FINISH) return Decoded::MemberEnd;
    return moved ? Decoded::Going : Decoded::Stuck;
}
#endif

Decoded decodeZlib(Inflater& r, unsigned char* out, unsigned* outLeft) {
    z_stream* stream = r.zlib.get();
    giveBuffers(stream, r, out, *outLeft);
    int result = inflate(stream, Z_NO_FLUSH);
    takeBuffers(stream, r, outLeft);
    switch (result) {
    case Z_STREAM_END:
        return Decoded::MemberEnd;
    case Z_OK:
        return Decoded::Going;
    case Z_BUF_ERROR: // no progress was possible
        return Decoded::Stuck;
    default:
        r.fault = stream->msg != nullptr ? stream->msg : "compressed data error";
        return Decoded::Damaged;
    }
}

Decoded decode(Inflater& r, unsigned char* out, unsigned* outLeft) {
#ifdef KELVO_HAVE_ISAL
    if (r.backend == InflateBackend::Isal) return decodeIsal(r, out, outLeft);
#endif
    return decodeZlib(r, out, outLeft);
}

// What comes next: a member, the end of the file, bytes to ignore after the
// last member, or (before any member) a file to copy as it is. Like gzread,
// it decides on the next two bytes only.
bool look(Inflater& r) {
    if (r.availIn < 2) {
        if (!fillInput(r)) return false;
        if (r.availIn == 0) return true;
    }
    if (r.availIn > 1 && r.nextIn[0] == kMagic1 && r.nextIn[1] == kMagic2) {
        startMember(r);
        r.how = Inflater::How::Gzip;
        r.direct = false;
        return true;
    }
    if (!r.direct) {
        r.availIn = 0;
        r.eof = true;
        r.have = 0;
        return true;
    }
    memcpy(r.output.get(), r.nextIn, r.availIn);
    r.nextOut = r.output.get();
    r.have = r.availIn;
    r.availIn = 0;
    r.how = Inflater::How::Copy;
    return true;
}

// Fills the output buffer up to the end of the member, as gz_decomp does,
// but for the end of the input: with the member still open there, the
// decoder gets called until it has nothing more to give, and then the
// member is a cut.
bool decompress(Inflater& r) {
    unsigned outLeft = kOutputSize;
    Decoded found = Decoded::Going;
    do {
        if (r.availIn == 0 && !fillInput(r)) return false;
        found = decode(r, r.output.get() + (kOutputSize - outLeft), &outLeft);
        if (found == Decoded::Damaged) return false;
        if (found != Decoded::Stuck) continue;
        if (r.eof && r.availIn == 0) {
            r.fault = kCutText;
            r.cut = true;
            r.how = Inflater::How::Look;
            break;
        }
        // Both decoders take all the input they are given; one that does
        // not and still cannot go on is as good as broken.
        if (r.eof || r.availIn == kInputSize) {
            r.fault = "compressed data error";
            return false;
        }
        if (!fillInput(r)) return false;
    } while (outLeft > 0 && found != Decoded::MemberEnd);
    r.have = kOutputSize - outLeft;
    r.nextOut = r.output.get();
    if (found == Decoded::MemberEnd) r.how = Inflater::How::Look;
    return true;
}

bool fetch(Inflater& r) {
    do {
        switch (r.how) {
        case Inflater::How::Look:
            if (!look(r)) return false;
            if (r.how == Inflater::How::Look) return true;
            break;
        case Inflater::How::Copy:
            if (!load(r, r.output.get(), kOutputSize, &r.have)) return false;
            r.nextOut = r.output.get();
            return true;
        case Inflater::How::Gzip:
            if (!decompress(r)) return false;
            break;
        }
    } while (r.have == 0 && (!r.eof || r.availIn > 0 || r.how == Inflater::How::Gzip));
    return true;
}

} // namespace

#ifdef KELVO_HAVE_ISAL
const InflateBackend kDefaultInflateBackend = InflateBackend::Isal;
#else
const InflateBackend kDefaultInflateBackend = InflateBackend::Zlib;
#endif

bool inflateBackendBuilt(InflateBackend backend) {
#ifdef KELVO_HAVE_ISAL
    (void)backend;
    return true;
#else
    return backend == InflateBackend::Zlib;
#endif
}

void InflaterCloser::operator()(Inflater* inflater) const {
    delete inflater; // a verdict is asked for through closeInflater
}

InflaterPtr openInflater(int fd, InflateBackend backend) {
    InflaterPtr r(new (std::nothrow) Inflater(fd));
    if (!r) {
        (void)::close(fd); // only read from
        return nullptr;
    }
    r->input.reset(new (std::nothrow) unsigned char[kInputSize]);
    r->output.reset(new (std::nothrow) unsigned char[kOutputSize]);
    if (!r->input || !r->output) return nullptr;
#ifdef KELVO_HAVE_ISAL
    if (backend == InflateBackend::Isal) {
        r->backend = backend;
        r->isal.reset(new (std::nothrow) inflate_state);
        if (!r->isal) return nullptr;
        isal_inflate_init(r->isal.get());
        return r;
    }
#else
    (void)backend;
#endif
    // As gzread: a gzip member's header and trailer are inflate's to read.
    if (inflateInit2(&r->zlibStream, 15 + 16) != Z_OK) return nullptr;
    r->zlib.reset(&r->zlibStream);
    return r;
}

int readInflated(Inflater* r, unsigned char* buffer, unsigned length) {
    if (r->fault != nullptr && !r->cut) return -1;
    // As gzread, which refuses a count that its int result cannot hold.
    if (length > static_cast<unsigned>(INT_MAX)) {
        r->fault = "request does not fit in an int";
        return -1;
    }
    unsigned got = 0;
    while (length > 0) {
        if (r->have > 0) {
            unsigned n = r->have < length ? r->have : length;
            memcpy(buffer, r->nextOut, n);
            r->nextOut += n;
            r->have -= n;
            buffer += n;
            length -= n;
            got += n;
        } else if (r->eof && r->availIn == 0 && r->how != Inflater::How::Gzip) {
            break;
        } else if (!fetch(*r)) {
            return -1;
        }
    }
    return static_cast<int>(got);
}

bool inflatedGzip(const Inflater* inflater) {
    return !inflater->direct;
}

const char* inflateFault(const Inflater* inflater) {
    return inflater->fault;
}

bool closeInflater(InflaterPtr inflater) {
    int fd = inflater->fd;
    inflater->fd = -1;
    return ::close(fd) == 0 && inflater->fault == nullptr;
}
