// Decompression of a downloaded release through zlib's gzread or through
// ISA-L's inflate. The ISA-L reader walks the file as gzread does (its
// gz_look, gz_fetch and gz_decomp steps, with the same buffer sizes), so that
// both readers give the same bytes, find the same faults and report them on
// the same calls.
#include "inflate.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

#ifdef KELVO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "holders.h"

namespace {

// The reader's input buffer; larger than zlib's default to cut read calls.
// Decompressed data is made twice that much at a time, as gzread does.
constexpr unsigned kInputSize = 1 << 17;
constexpr unsigned kOutputSize = kInputSize << 1;

#ifdef KELVO_HAVE_ISAL

// The fixed fields of a gzip header (RFC 1952) and the flags that zlib reads.
constexpr unsigned char kMagic1 = 0x1f;
constexpr unsigned char kMagic2 = 0x8b;
constexpr unsigned char kDeflated = 8;
constexpr unsigned kFlagHeaderCrc = 0x02;
constexpr unsigned kFlagExtra = 0x04;
constexpr unsigned kFlagName = 0x08;
constexpr unsigned kFlagComment = 0x10;
constexpr unsigned kFlagsReserved = 0xe0;
constexpr unsigned kTrailerSize = 8;

// The field of a gzip member that the reader is in.
enum class Field { Magic, Method, Flags, Fixed, ExtraLength, Extra, Name, Comment, HeaderCrc, Body, Trailer };

// What one step through a member found; Starved: a block header goes on
// past the input at hand.
enum class Step { Going, Damaged, MemberEnd, Starved };

constexpr unsigned kHistorySize = 1 << 15;

// The bits of the deflate data from a block's start on, read without taking
// them: first the bits held over from the block before, then the input.
class BitPeek {
public:
    BitPeek(uint64_t held, int heldCount, const unsigned char* next, unsigned left)
        : bits_(held), count_(heldCount), next_(next), left_(left) {}
    unsigned take(int n) {
        while (count_ < n) {
            if (left_ == 0) {
                starved_ = true;
                return 0;
            }
            bits_ |= static_cast<uint64_t>(*next_++) << count_;
            count_ += 8;
            --left_;
        }
        unsigned value = static_cast<unsigned>(bits_ & ((1u << n) - 1));
        bits_ >>= n;
        count_ -= n;
        return value;
    }
    bool starved() const { return starved_; }

private:
    uint64_t bits_;
    int count_;
    const unsigned char* next_;
    unsigned left_;
    bool starved_ = false;
};

enum class CodeKind { CodeLengths, Literals, Distances };

// zlib's test of a set of Huffman code lengths: none over-subscribed, and
// none incomplete, but for a literal or distance code of a single one-bit code.
// ISA-L refuses only over-subscribed sets.
bool codeSetTaken(const unsigned char* lengths, unsigned n, CodeKind kind, unsigned short* counts) {
    for (int length = 0; length < 16; ++length) counts[length] = 0;
    unsigned max = 0;
    for (unsigned i = 0; i < n; ++i) {
        ++counts[lengths[i]];
        if (lengths[i] > max) max = lengths[i];
    }
    if (max == 0) return true; // nothing to code: any use of it is refused later
    int left = 1;
    for (int length = 1; length < 16; ++length) {
        left = (left << 1) - counts[length];
        if (left < 0) return false;
    }
    return !(left > 0 && (kind == CodeKind::CodeLengths || max != 1));
}

enum class Header { Sound, Damaged, Starved };

// Reads a block header as zlib's inflate reads it, and refuses what zlib
// refuses of a dynamic block's codes. The other kinds of block, whose faults
// ISA-L finds as zlib does, are left to it. Sets last from the header.
Header checkBlockHeader(BitPeek& in, bool* last) {
    *last = in.take(1) != 0;
    unsigned type = in.take(2);
    if (in.starved()) return Header::Starved;
    if (type != 2) return Header::Sound;
    unsigned literals = in.take(5) + 257;
    unsigned distances = in.take(5) + 1;
    unsigned codes = in.take(4) + 4;
    if (in.starved()) return Header::Starved;
    if (literals > 286 || distances > 30) return Header::Damaged;
    static const unsigned char kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    unsigned char codeLengths[19] = {};
    for (unsigned i = 0; i < codes; ++i) codeLengths[kOrder[i]] = static_cast<unsigned char>(in.take(3));
    if (in.starved()) return Header::Starved;
    unsigned short counts[16];
    if (!codeSetTaken(codeLengths, 19, CodeKind::CodeLengths, counts)) return Header::Damaged;
    // A code-length code without codes decodes nothing but fails: there is
    // then no end-of-block code.
    if (counts[0] == 19) return Header::Damaged;
    // The symbols in canonical order, for a decoding one bit at a time.
    unsigned char sorted[19];
    unsigned short offsets[16] = {};
    for (int length = 1; length < 15; ++length) offsets[length + 1] = offsets[length] + counts[length];
    for (unsigned char symbol = 0; symbol < 19; ++symbol)
        if (codeLengths[symbol] != 0) sorted[offsets[codeLengths[symbol]]++] = symbol;

    unsigned char lengths[286 + 30];
    unsigned have = 0;
    const unsigned total = literals + distances;
    while (have < total) {
        int code = 0, first = 0, index = 0, symbol = -1;
        for (int length = 1; length <= 7 && symbol < 0; ++length) {
            code |= static_cast<int>(in.take(1));
            int count = counts[length];
            if (code - count < first) symbol = sorted[index + (code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        if (in.starved()) return Header::Starved;
        if (symbol < 16) {
            lengths[have++] = static_cast<unsigned char>(symbol);
            continue;
        }
        unsigned char repeated = 0;
        unsigned copies;
        if (symbol == 16) {
            if (have == 0) return Header::Damaged;
            repeated = lengths[have - 1];
            copies = 3 + in.take(2);
        } else if (symbol == 17) {
            copies = 3 + in.take(3);
        } else {
            copies = 11 + in.take(7);
        }
        if (in.starved()) return Header::Starved;
        if (have + copies > total) return Header::Damaged;
        while (copies-- > 0) lengths[have++] = repeated;
    }
    if (lengths[256] == 0) return Header::Damaged;
    if (!codeSetTaken(lengths, literals, CodeKind::Literals, counts) ||
        !codeSetTaken(lengths + literals, distances, CodeKind::Distances, counts))
        return Header::Damaged;
    return Header::Sound;
}

class IsalReader {
public:
    explicit IsalReader(int fd) : fd_(fd) {}
    ~IsalReader() {
        if (fd_ >= 0) (void)::close(fd_); // only read from
    }
    IsalReader(const IsalReader&) = delete;
    IsalReader& operator=(const IsalReader&) = delete;

    bool allocate() {
        input_.reset(new (std::nothrow) unsigned char[kInputSize]);
        output_.reset(new (std::nothrow) unsigned char[kOutputSize]);
        state_.reset(new (std::nothrow) inflate_state);
        history_.reset(new (std::nothrow) unsigned char[kHistorySize]);
        dictionary_.reset(new (std::nothrow) unsigned char[kHistorySize]);
        if (!input_ || !output_ || !state_ || !history_ || !dictionary_) return false;
        isal_inflate_init(state_.get());
        return true;
    }
    int read(unsigned char* buffer, unsigned length);
    bool close();

private:
    // How the file is read: looking for a member, inside one, or copied as it is.
    enum class How { Look, Gzip, Copy };

    bool load(unsigned char* buffer, unsigned length, unsigned* got);
    bool fillInput();
    bool look();
    bool fetch();
    bool decompress();
    Step step(unsigned char* out, unsigned* outLeft);
    void enter(Field field);
    Step headerByte(unsigned char byte);
    Step body(unsigned char* out, unsigned* outLeft);
    void startBlock(const unsigned char* out);
    void keepHistory(unsigned produced);
    Step trailerByte(unsigned char byte);
    void startMember();

    int fd_;
    std::unique_ptr<unsigned char[]> input_;
    std::unique_ptr<unsigned char[]> output_;
    std::unique_ptr<inflate_state> state_;
    // The member's last decompressed bytes from before this fetch, which
    // the next block may refer back to, and the dictionary made of them.
    std::unique_ptr<unsigned char[]> history_;
    std::unique_ptr<unsigned char[]> dictionary_;
    unsigned historyLength_ = 0;
    const unsigned char* nextIn_ = nullptr;
    unsigned availIn_ = 0;
    const unsigned char* nextOut_ = nullptr;
    unsigned have_ = 0;
    How how_ = How::Look;
    // True until a member has been found: a file that does not start with
    // one is copied as it is.
    bool direct_ = true;
    bool eof_ = false;
    // Sticky faults, as zlib's state->err: a damaged or unreadable file, or
    // one that ended inside a member (which is reported only by close).
    bool damaged_ = false;
    bool cut_ = false;

    // The member being read.
    Field field_ = Field::Magic;
    unsigned flags_ = 0;
    unsigned count_ = 0;
    unsigned extraLength_ = 0;
    uLong headerCrc_ = 0;
    unsigned storedHeaderCrc_ = 0;
    unsigned char trailer_[kTrailerSize] = {};
    uint64_t memberTotal_ = 0;
    uint32_t memberCrc_ = 0;
    // Between blocks: the deflate bits that the last one left over.
    bool atBlockStart_ = true;
    bool lastBlock_ = false;
    uint64_t heldBits_ = 0;
    int heldCount_ = 0;
};

bool IsalReader::load(unsigned char* buffer, unsigned length, unsigned* got) {
    *got = 0;
    ssize_t result = 0;
    do {
        result = ::read(fd_, buffer + *got, length - *got);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) break;
        *got += static_cast<unsigned>(result);
    } while (*got < length);
    if (result < 0) {
        damaged_ = true;
        return false;
    }
    if (result == 0) eof_ = true;
    return true;
}

// Moves what is left of the input to the front and reads more behind it.
bool IsalReader::fillInput() {
    if (damaged_) return false;
    if (!eof_) {
        if (availIn_ > 0) memmove(input_.get(), nextIn_, availIn_);
        unsigned got = 0;
        if (!load(input_.get() + availIn_, kInputSize - availIn_, &got)) return false;
        availIn_ += got;
        nextIn_ = input_.get();
    }
    return true;
}

void IsalReader::startMember() {
    field_ = Field::Magic;
    count_ = 0;
    flags_ = 0;
    headerCrc_ = crc32(0L, Z_NULL, 0);
    memberTotal_ = 0;
    memberCrc_ = 0;
    historyLength_ = 0;
    atBlockStart_ = true;
    heldBits_ = 0;
    heldCount_ = 0;
}

// Sets ISA-L up for the block at hand as if it were the stream's last, so
// that it stops at the block's end where the next header can be checked.
// The member's last 32 KiB so far go in as its dictionary.
void IsalReader::startBlock(const unsigned char* out) {
    inflate_state* state = state_.get();
    isal_inflate_reset(state);
    state->crc_flag = ISAL_GZIP_NO_HDR;
    state->crc = memberCrc_;
    unsigned produced = static_cast<unsigned>(out - output_.get());
    unsigned wanted = memberTotal_ < kHistorySize ? static_cast<unsigned>(memberTotal_) : kHistorySize;
    if (wanted > 0) {
        const unsigned char* dictionary = out - wanted;
        if (produced < wanted) {
            unsigned older = wanted - produced;
            memcpy(dictionary_.get(), history_.get() + historyLength_ - older, older);
            memcpy(dictionary_.get() + older, output_.get(), produced);
            dictionary = dictionary_.get();
        }
        (void)isal_inflate_set_dict(state, const_cast<unsigned char*>(dictionary), wanted); // a fresh state takes it
    }
    if (heldCount_ == 0) {
        heldBits_ = *nextIn_++;
        heldCount_ = 8;
        --availIn_;
    }
    state->read_in = heldBits_ | 1;
    state->read_in_length = heldCount_;
}

// Keeps the last 32 KiB of the member's output, of which produced bytes
// are at the start of the output buffer.
void IsalReader::keepHistory(unsigned produced) {
    if (produced >= kHistorySize) {
        memcpy(history_.get(), output_.get() + produced - kHistorySize, kHistorySize);
        historyLength_ = kHistorySize;
        return;
    }
    unsigned kept = historyLength_ < kHistorySize - produced ? historyLength_ : kHistorySize - produced;
    memmove(history_.get(), history_.get() + historyLength_ - kept, kept);
    memcpy(history_.get() + kept, output_.get(), produced);
    historyLength_ = kept + produced;
}

// What comes next: a member, the end of the file, bytes to ignore after the
// last member, or (before any member) a file to copy as it is. Like gzread,
// it decides on the next two bytes only.
bool IsalReader::look() {
    if (availIn_ < 2) {
        if (!fillInput()) return false;
        if (availIn_ == 0) return true;
    }
    if (availIn_ > 1 && nextIn_[0] == kMagic1 && nextIn_[1] == kMagic2) {
        startMember();
        how_ = How::Gzip;
        direct_ = false;
        return true;
    }
    if (!direct_) {
        availIn_ = 0;
        eof_ = true;
        have_ = 0;
        return true;
    }
    memcpy(output_.get(), nextIn_, availIn_);
    nextOut_ = output_.get();
    have_ = availIn_;
    availIn_ = 0;
    how_ = How::Copy;
    return true;
}

// Goes on to field, or past it and the fields after it that the flags leave out.
void IsalReader::enter(Field field) {
    count_ = 0;
    if (field == Field::ExtraLength && !(flags_ & kFlagExtra)) field = Field::Name;
    if (field == Field::Name && !(flags_ & kFlagName)) field = Field::Comment;
    if (field == Field::Comment && !(flags_ & kFlagComment)) field = Field::HeaderCrc;
    if (field == Field::HeaderCrc && !(flags_ & kFlagHeaderCrc)) field = Field::Body;
    if (field == Field::ExtraLength) extraLength_ = 0;
    if (field == Field::HeaderCrc) storedHeaderCrc_ = 0;
    field_ = field;
}

// One byte of the header, checked where zlib's inflate checks it.
Step IsalReader::headerByte(unsigned char byte) {
    // The header's CRC covers every header byte before it.
    if (field_ != Field::HeaderCrc) headerCrc_ = crc32(headerCrc_, &byte, 1);
    switch (field_) {
    case Field::Magic: // look() has seen both bytes
        if (++count_ == 2) field_ = Field::Method;
        break;
    case Field::Method:
        if (byte != kDeflated) return Step::Damaged;
        field_ = Field::Flags;
        break;
    case Field::Flags:
        if (byte & kFlagsReserved) return Step::Damaged;
        flags_ = byte;
        count_ = 0;
        field_ = Field::Fixed;
        break;
    case Field::Fixed: // modification time, extra flags and system, all unread
        if (++count_ == 6) enter(Field::ExtraLength);
        break;
    case Field::ExtraLength:
        extraLength_ |= static_cast<unsigned>(byte) << (8 * count_);
        if (++count_ == 2) {
            count_ = 0;
            if (extraLength_ == 0) enter(Field::Name);
            else field_ = Field::Extra;
        }
        break;
    case Field::Extra:
        if (++count_ == extraLength_) enter(Field::Name);
        break;
    case Field::Name:
        if (byte == 0) enter(Field::Comment);
        break;
    case Field::Comment:
        if (byte == 0) enter(Field::HeaderCrc);
        break;
    case Field::HeaderCrc:
        storedHeaderCrc_ |= static_cast<unsigned>(byte) << (8 * count_);
        if (++count_ == 2) {
            if (storedHeaderCrc_ != (headerCrc_ & 0xffff)) return Step::Damaged;
            field_ = Field::Body;
        }
        break;
    case Field::Body:
    case Field::Trailer:
        break;
    }
    return Step::Going;
}

Step IsalReader::trailerByte(unsigned char byte) {
    trailer_[count_++] = byte;
    if (count_ < kTrailerSize) return Step::Going;
    auto little = [this](unsigned at) {
        return static_cast<uint32_t>(trailer_[at]) | static_cast<uint32_t>(trailer_[at + 1]) << 8 |
               static_cast<uint32_t>(trailer_[at + 2]) << 16 | static_cast<uint32_t>(trailer_[at + 3]) << 24;
    };
    if (little(0) != memberCrc_ || little(4) != static_cast<uint32_t>(memberTotal_)) return Step::Damaged;
    return Step::MemberEnd;
}

// The deflate data through ISA-L, one block at a time, into out, which has
// outLeft bytes of room.
Step IsalReader::body(unsigned char* out, unsigned* outLeft) {
    if (atBlockStart_) {
        BitPeek peek(heldBits_, heldCount_, nextIn_, availIn_);
        Header header = checkBlockHeader(peek, &lastBlock_);
        if (header == Header::Damaged) return Step::Damaged;
        if (header == Header::Starved) return Step::Starved;
        startBlock(out);
        atBlockStart_ = false;
    }
    inflate_state* state = state_.get();
    state->next_in = const_cast<unsigned char*>(nextIn_);
    state->avail_in = availIn_;
    state->next_out = out;
    state->avail_out = *outLeft;
    int result = isal_inflate(state);
    unsigned produced = *outLeft - state->avail_out;
    memberTotal_ += produced;
    *outLeft = state->avail_out;
    nextIn_ = state->next_in;
    availIn_ = state->avail_in;
    if (result < 0) return Step::Damaged;
    if (state->block_state != ISAL_BLOCK_FINISH) return Step::Going;
    memberCrc_ = state->crc;
    // The decoder has read up to 63 bits past the block; they begin the
    // next block, or the trailer after the padding of the last byte.
    heldBits_ = state->read_in;
    heldCount_ = state->read_in_length;
    if (!lastBlock_) {
        atBlockStart_ = true;
        return Step::Going;
    }
    field_ = Field::Trailer;
    count_ = 0;
    uint64_t held = heldBits_ >> (heldCount_ % 8);
    Step found = Step::Going;
    for (int byte = 0; byte < heldCount_ / 8 && found == Step::Going; ++byte)
        found = trailerByte(static_cast<unsigned char>(held >> (8 * byte)));
    return found;
}

// One step through the member with the input at hand: header bytes, the
// deflate data, or the trailer's check of CRC-32 and length.
Step IsalReader::step(unsigned char* out, unsigned* outLeft) {
    for (;;) {
        if (field_ == Field::Body) return body(out, outLeft);
        if (availIn_ == 0) return Step::Going;
        if (field_ == Field::Extra) {
            // A long extra field is passed over in one go.
            unsigned skip = extraLength_ - count_;
            if (skip > availIn_) skip = availIn_;
            headerCrc_ = crc32(headerCrc_, nextIn_, skip);
            nextIn_ += skip;
            availIn_ -= skip;
            count_ += skip;
            if (count_ == extraLength_) enter(Field::Name);
            continue;
        }
        --availIn_;
        unsigned char byte = *nextIn_++;
        Step found = field_ == Field::Trailer ? trailerByte(byte) : headerByte(byte);
        if (found != Step::Going) return found;
    }
}

// Fills the output buffer up to the end of the member, as gz_decomp does.
bool IsalReader::decompress() {
    unsigned outLeft = kOutputSize;
    Step found = Step::Going;
    do {
        // Bits held over from the last block are input too.
        bool held = field_ == Field::Body && atBlockStart_ && heldCount_ > 0;
        if (availIn_ == 0 && !held) {
            if (!fillInput()) return false;
            if (availIn_ == 0) {
                cut_ = true;
                break;
            }
        }
        found = step(output_.get() + (kOutputSize - outLeft), &outLeft);
        if (found == Step::Damaged) {
            damaged_ = true;
            return false;
        }
        if (found == Step::Starved) {
            if (eof_) {
                // All that is left is the start of a header, which zlib takes in whole.
                availIn_ = 0;
                cut_ = true;
                break;
            }
            if (!fillInput()) return false;
        }
    } while (outLeft > 0 && found != Step::MemberEnd);
    have_ = kOutputSize - outLeft;
    nextOut_ = output_.get();
    keepHistory(have_);
    if (found == Step::MemberEnd) how_ = How::Look;
    return true;
}

bool IsalReader::fetch() {
    do {
        switch (how_) {
        case How::Look:
            if (!look()) return false;
            if (how_ == How::Look) return true;
            break;
        case How::Copy:
            if (!load(output_.get(), kOutputSize, &have_)) return false;
            nextOut_ = output_.get();
            return true;
        case How::Gzip:
            if (!decompress()) return false;
            break;
        }
    } while (have_ == 0 && (!eof_ || availIn_ > 0));
    return true;
}

int IsalReader::read(unsigned char* buffer, unsigned length) {
    if (damaged_) return -1;
    // As gzread, which refuses a count that its int result cannot hold.
    if (length > static_cast<unsigned>(INT32_MAX)) {
        damaged_ = true;
        return -1;
    }
    unsigned got = 0;
    while (length > 0) {
        if (have_ > 0) {
            unsigned n = have_ < length ? have_ : length;
            memcpy(buffer, nextOut_, n);
            nextOut_ += n;
            have_ -= n;
            buffer += n;
            length -= n;
            got += n;
        } else if (eof_ && availIn_ == 0) {
            break;
        } else if (!fetch()) {
            return -1;
        }
    }
    return static_cast<int>(got);
}

bool IsalReader::close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 && !cut_;
}

#endif // KELVO_HAVE_ISAL

} // namespace

struct Inflater {
    GzPtr zlib;
#ifdef KELVO_HAVE_ISAL
    std::unique_ptr<IsalReader> isal;
#endif
};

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
    delete inflater; // the holders close what they hold; a verdict is asked for through closeInflater
}

InflaterPtr openInflater(int fd, InflateBackend backend) {
    InflaterPtr inflater(new (std::nothrow) Inflater);
    if (!inflater) {
        (void)::close(fd); // only read from
        return nullptr;
    }
#ifdef KELVO_HAVE_ISAL
    if (backend == InflateBackend::Isal) {
        inflater->isal.reset(new (std::nothrow) IsalReader(fd));
        if (!inflater->isal) (void)::close(fd); // only read from
        if (!inflater->isal || !inflater->isal->allocate()) return nullptr;
        return inflater;
    }
#else
    (void)backend;
#endif
    inflater->zlib.reset(gzdopen(fd, "rb"));
    if (!inflater->zlib) {
        (void)::close(fd); // only read from
        return nullptr;
    }
    (void)gzbuffer(inflater->zlib.get(), kInputSize); // only a speed setting
    return inflater;
}

int readInflated(Inflater* inflater, unsigned char* buffer, unsigned length) {
#ifdef KELVO_HAVE_ISAL
    if (inflater->isal) return inflater->isal->read(buffer, length);
#endif
    return gzread(inflater->zlib.get(), buffer, length);
}

bool closeInflater(InflaterPtr inflater) {
#ifdef KELVO_HAVE_ISAL
    if (inflater->isal) return inflater->isal->close();
#endif
    return gzclose(inflater->zlib.release()) == Z_OK;
}
