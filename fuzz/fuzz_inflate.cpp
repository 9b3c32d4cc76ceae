// Differential fuzz target for the release reader: the same file goes through
// zlib's decoder and through ISA-L's, and both must give the same verdict
// and, when the file is sound, the same bytes. The one difference allowed:
// ISA-L takes Huffman codes that do not fill their code space, which zlib
// refuses; never a member cut short.
// An input whose first byte is odd is the file as it is. One whose first byte
// is even is deflate data that gets a gzip header and a trailer whose CRC and
// length are right for what the data decodes to: without that, nearly every
// changed deflate stream would fail on its CRC and the decoders' handling of
// the deflate data itself would go untried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include "inflate.h"
#include "test_support.h"

namespace {

void putLittle(Bytes& to, uint32_t value) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A decoding of raw deflate data: the bytes it gave and how much of the
// data the stream took, or nothing when it is no whole stream.
struct Decoded {
    bool whole;
    Bytes output;
    size_t used;
};

Decoded zlibInflate(const Bytes& data) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) abort();
    Bytes out;
    unsigned char block[16384];
    // Enough for the trailer of any stream that the readers go on to be
    // compared on; past it the reading stops and both must refuse the CRC.
    constexpr size_t kMostOutput = 1 << 26;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int result;
    do {
        stream.next_out = block;
        stream.avail_out = sizeof block;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(block), sizeof block - stream.avail_out);
    } while (result == Z_OK && out.size() < kMostOutput);
    Decoded decoded{result == Z_STREAM_END, out, stream.total_in};
    inflateEnd(&stream);
    return decoded;
}

// ISA-L on its own, so that a stream that only it takes gets a trailer that it agrees with.
Decoded isalInflate(const Bytes& data) {
    static inflate_state state;
    static unsigned char out[1 << 22];
    isal_inflate_init(&state);
    state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    state.avail_in = static_cast<uint32_t>(data.size());
    state.next_out = out;
    state.avail_out = sizeof out;
    int result = isal_inflate_stateless(&state);
    Decoded decoded{result == ISAL_DECOMP_OK, Bytes(reinterpret_cast<char*>(out), state.total_out),
                    static_cast<size_t>(state.next_in - reinterpret_cast<const uint8_t*>(data.data()))};
    return decoded;
}

// zlib's words for a set of Huffman code lengths that it refuses.
bool refusedCodeSet(const char* fault) {
    return fault != nullptr && (strcmp(fault, "invalid code lengths set") == 0 ||
                                strcmp(fault, "invalid literal/lengths set") == 0 ||
                                strcmp(fault, "invalid distances set") == 0);
}

// Reads the file through both decoders side by side, block by block, so
// that a stream of a gigabyte of output takes no more memory than a small
// one; a reading ends at its first short block.
void compareReadings(const Bytes& file) {
    InflaterPtr zlib = openRelease(file, InflateBackend::Zlib);
    InflaterPtr isal = openRelease(file, InflateBackend::Isal);
    static unsigned char zlibBlock[1 << 16], isalBlock[1 << 16];
    bool same = true;
    int zlibGot = 0, isalGot = 0;
    do {
        zlibGot = readInflated(zlib.get(), zlibBlock, sizeof zlibBlock);
        isalGot = readInflated(isal.get(), isalBlock, sizeof isalBlock);
        same = zlibGot == isalGot && (zlibGot <= 0 || memcmp(zlibBlock, isalBlock, static_cast<size_t>(zlibGot)) == 0);
    } while (same && zlibGot == static_cast<int>(sizeof zlibBlock));
    // Once they differ, each reading goes on to its own verdict.
    while (zlibGot == static_cast<int>(sizeof zlibBlock)) zlibGot = readInflated(zlib.get(), zlibBlock, sizeof zlibBlock);
    while (isalGot == static_cast<int>(sizeof isalBlock)) isalGot = readInflated(isal.get(), isalBlock, sizeof isalBlock);
    const bool zlibDamaged = zlibGot < 0;
    const bool isalDamaged = isalGot < 0;
    const char* zlibFault = inflateFault(zlib.get());
    const bool zlibSound = closeInflater(std::move(zlib)) && !zlibDamaged;
    const bool isalSound = closeInflater(std::move(isal)) && !isalDamaged;
    if (zlibSound && (!isalSound || !same)) abort();
    if (isalSound && !zlibSound && !refusedCodeSet(zlibFault)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Bytes rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    Bytes file;
    if (data[0] & 1) {
        file = rest;
    } else {
        // The trailer goes right after the stream's own bytes; what is left
        // of the input follows it, as trailing bytes or further members.
        Decoded decoded = isalInflate(rest);
        if (!decoded.whole) decoded = zlibInflate(rest);
        size_t used = decoded.whole ? decoded.used : rest.size();
        file = Bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + rest.substr(0, used);
        putLittle(file, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(decoded.output.data()),
                                                    static_cast<uInt>(decoded.output.size()))));
        putLittle(file, static_cast<uint32_t>(decoded.output.size()));
        file += rest.substr(used);
    }
    compareReadings(file);
    return 0;
}
