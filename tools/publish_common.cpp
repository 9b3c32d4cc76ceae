// What the subcommands of kelvo-publish share: the rules that a name and a
// value must meet to reach the updater intact, key loading, signatures over a
// digest, digests of releases as the updater sees them, and pending files.
#include "publish.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include "escape.h"
#include "folder.h"
#include "manifest.h"
#include "inflate.h"
#include "numbers.h"

namespace {

void printLineOn(FILE* stream, const char* prefix, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
void printLineOn(FILE* stream, const char* prefix, const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    int needed = vsnprintf(nullptr, 0, format, arguments);
    std::string line(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) vsnprintf(&line[0], line.size() + 1, format, again);
    va_end(again);
    fputs(prefix, stream);
    if (isatty(fileno(stream)) == 1) {
        std::string shown(escapeText(line.data(), line.size(), nullptr, 0), '\0');
        escapeText(line.data(), line.size(), &shown[0], shown.size() + 1);
        line.swap(shown);
    }
    fwrite(line.data(), 1, line.size(), stream);
    fputc('\n', stream);
}

} // namespace

void complain(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    printLineOn(stderr, "kelvo-publish: ", format, arguments);
    va_end(arguments);
}

void printLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    printLineOn(stdout, "", format, arguments);
    va_end(arguments);
}

std::string nameProblem(const std::string& name) {
    if (name.empty()) return "the name is empty";
    if (name.find('\0') != std::string::npos) return "the name holds a NUL byte";
    if (name.find('\n') != std::string::npos) return "the name holds a line feed";
    // The reader takes everything up to ']' as the name, so a carriage return
    // would become part of the installed file's name.
    if (name.find('\r') != std::string::npos) return "the name holds a carriage return";
    // Nor does any other control character belong in the name of a file to install.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "the name holds a control character";
    if (name.find(']') != std::string::npos)
        return "the name holds ']', which would end its section header early";
    if (name == "password") return "the name 'password' would open the manifest's password section";
    // Any other byte reaches the server intact: the updater percent-encodes it
    // in the release address. The address must still fit, encoded.
    if (const char* reason = unsafeNameReason(name.c_str())) {
        const char* prefix = "refused, ";
        if (strncmp(reason, prefix, strlen(prefix)) == 0) reason += strlen(prefix);
        return std::string("the updater would refuse it: ") + reason;
    }
    for (size_t start = 0;;) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == ".")
            return "the name has an empty or '.' part, so its release address would not be the name";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return "";
}

std::string addressWarning(const std::string& name) {
    std::vector<char> encoded(encodedNameLength(name.c_str()) + 1);
    if (!encodeReleaseName(name.c_str(), encoded.data(), encoded.size()) || name == encoded.data()) return "";
    return "release " + quoted(name) + " needs a percent-encoded address (" + encoded.data() +
           ".gz); older updaters put the name into the address unescaped and may fetch another file or none";
}

std::string quoted(const std::string& text) {
    std::string shown = "'";
    for (unsigned char c : text) {
        if (c == '\r')
            shown += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char code[8];
            snprintf(code, sizeof code, "\\x%02x", c);
            shown += code;
        } else
            shown += static_cast<char>(c);
    }
    return shown + "'";
}

std::string valueProblem(const std::string& value) {
    if (value.find('\n') != std::string::npos) return "it holds a line feed, which would end its line early";
    if (value.find('\r') != std::string::npos) return "it holds a carriage return";
    if (value.find('\0') != std::string::npos)
        return "it holds a NUL byte, where the updater's reader would stop";
    return "";
}

std::string clashProblem(const std::string& name, const std::set<std::string>& names) {
    for (const char* suffix : {".tmp", ".tmp.gz"}) {
        if (names.count(name + suffix) != 0)
            return "'" + name + suffix + "' is also listed: the updater's temporary file for '" + name +
                   "' would overwrite it and then remove it";
    }
    return "";
}

std::string encodeHex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

bool isHex(const std::string& text, size_t count) {
    if (text.size() != count) return false;
    for (size_t i = 0; i + 1 < count; i += 2)
        if (hexPairValue(text.c_str() + i) < 0) return false;
    return true;
}

namespace {

BioPtr openKeyFile(const char* path) {
    BioPtr bio(BIO_new_file(path, "r"));
    if (!bio) complain("%s: %s", path, strerror(errno != 0 ? errno : EIO));
    return bio;
}

// A signing context of the scheme that verifySignedDigest checks.
PkeyCtxPtr signingContext(EVP_PKEY* key) {
    PkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context) return context;
    if (EVP_PKEY_sign_init(context.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1)
        context.reset();
    return context;
}

// The updater's release reader as a stdio stream, so that the updater's own
// stream digest sees exactly what the updater makes of the release.
ssize_t readCompressed(void* cookie, char* buffer, size_t size) {
    unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    return readInflated(static_cast<Inflater*>(cookie), reinterpret_cast<unsigned char*>(buffer), chunk);
}

} // namespace

PkeyPtr loadPrivateKey(const char* path) {
    BioPtr bio = openKeyFile(path);
    if (!bio) return nullptr;
    // An encrypted key makes OpenSSL ask for its pass phrase on the terminal.
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) complain("%s: not a private key in PEM form (or a wrong pass phrase)", path);
    return key;
}

PkeyPtr loadPublicKey(const char* path) {
    BioPtr bio = openKeyFile(path);
    if (!bio) return nullptr;
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) complain("%s: not a public key in PEM form (BEGIN PUBLIC KEY)", path);
    return key;
}

PkeyPtr builtInKey() {
    PkeyPtr key;
    KeyLoad load = loadUpdateKey(key);
    if (load == KeyLoad::NotBuiltIn)
        complain("this kelvo-publish was built without KELVO_UPDATE_KEY and has no built-in key; "
                 "give the updater's public key with --key PUBLIC.pem");
    else if (load != KeyLoad::Loaded)
        complain("the key built into this program does not load");
    return key;
}

bool isUpdaterKey(EVP_PKEY* key, const char* path) {
    if (EVP_PKEY_is_a(key, "RSA") != 1 || EVP_PKEY_get_bits(key) != kKeyBits) {
        complain("%s: not a %d-bit RSA key, which is what the updater checks signatures with", path,
                 kKeyBits);
        return false;
    }
    return true;
}

bool signDigest(EVP_PKEY* key, const unsigned char digest[kDigestSize], std::string& signatureHex) {
    PkeyCtxPtr context = signingContext(key);
    unsigned char signature[kSignatureSize];
    size_t length = sizeof signature;
    if (!context || EVP_PKEY_sign(context.get(), signature, &length, digest, kDigestSize) != 1 ||
        length != kSignatureSize)
        return false;
    signatureHex = encodeHex(signature, length);
    return true;
}

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

} // namespace

FilePtr openInside(int folder, const std::string& name, const char* place, std::string& why) {
    // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer; O_NOCTTY:
    // a terminal must not become this process's controlling one.
    int fd = openBeneath(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        if (error == EXDEV)
            why = std::string("leads out of ") + place;
        else if (error == ENXIO) // what open() says of a socket
            why = "is not a regular file (a socket, or a device without its driver)";
        else if (error == ENOENT || error == ENOTDIR)
            why = std::string("is not a file in ") + place + ": " + strerror(error);
        else
            why = std::string("cannot be opened: ") + strerror(error);
        return nullptr;
    }
    FilePtr file(fdopen(fd, "rb"));
    if (!file) {
        why = std::string("cannot be opened: ") + strerror(errno);
        (void)::close(fd); // nothing read from it yet
        return nullptr;
    }
    struct stat info;
    if (fstat(fileno(file.get()), &info) != 0) {
        why = std::string("cannot be opened: ") + strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        why = std::string("is not a regular file but ") + kindOf(info.st_mode);
        return nullptr;
    }
    return file;
}

int openFolder(const char* path) {
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) complain("%s: %s", path, strerror(errno));
    return fd;
}

bool hashContent(FILE* file, unsigned char digest[kDigestSize], ContentFacts& facts) {
    MdCtxPtr sha1(EVP_MD_CTX_new());
    MdCtxPtr sha256(EVP_MD_CTX_new());
    if (!sha1 || !sha256 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1)
        return false;
    // A large block: fread hands a request of this size to read() directly.
    std::vector<unsigned char> block(1 << 20);
    facts.bytes = 0;
    for (;;) {
        size_t got = fread(block.data(), 1, block.size(), file);
        if (got == 0) break;
        facts.bytes += got;
        if (EVP_DigestUpdate(sha1.get(), block.data(), got) != 1 ||
            EVP_DigestUpdate(sha256.get(), block.data(), got) != 1)
            return false;
    }
    if (ferror(file)) return false;
    unsigned char wide[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    unsigned int wideLength = 0;
    if (EVP_DigestFinal_ex(sha1.get(), digest, &length) != 1 || length != kDigestSize ||
        EVP_DigestFinal_ex(sha256.get(), wide, &wideLength) != 1 || wideLength != kHexSha256Length / 2)
        return false;
    facts.sha256 = encodeHex(wide, wideLength);
    return true;
}

bool hashCompressedFile(FILE* file, unsigned char digest[kDigestSize], bool& gzip, std::string& error,
                        ContentFacts* facts) {
    // The reader closes the descriptor that it is given, so it gets its own.
    int copy = dup(fileno(file));
    if (copy < 0) {
        error = strerror(errno);
        return false;
    }
    InflaterPtr reader = openInflater(copy);
    if (!reader) {
        error = strerror(ENOMEM); // all that the reader can fail on with a valid descriptor
        return false;
    }
    cookie_io_functions_t functions{readCompressed, nullptr, nullptr, nullptr};
    FilePtr stream(fopencookie(reader.get(), "rb", functions));
    if (!stream) {
        error = strerror(errno);
        return false;
    }
    ContentFacts unasked; // a caller that wants only the digest gets the SHA-256 and size all the same
    bool complete = hashContent(stream.get(), digest, facts != nullptr ? *facts : unasked);
    stream.reset(); // no close of its own: the reader stays open until it is asked for its verdict
    gzip = inflatedGzip(reader.get());
    const char* fault = inflateFault(reader.get());
    if (closeInflater(std::move(reader)) && complete) return true;
    error = fault != nullptr ? fault : "read error";
    return false;
}

bool readWholeFile(int folder, const std::string& name, const char* place, std::string& text,
                   std::string& why) {
    FilePtr file = openInside(folder, name, place, why);
    return file && readWholeStream(file.get(), text, why);
}

std::vector<std::string> listLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
        start = end + 1;
    }
    return lines;
}

bool readWholeStream(FILE* file, std::string& text, std::string& why) {
    text.clear();
    errno = 0;
    // Wherever an earlier reading of the same descriptor left it.
    if (fseek(file, 0, SEEK_SET) != 0) {
        why = std::string("cannot be read: ") + strerror(errno != 0 ? errno : EIO);
        return false;
    }
    char block[kBlockSize];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
    if (ferror(file)) {
        why = std::string("cannot be read: ") + strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool sameBytes(FILE* first, FILE* second) {
    char one[kBlockSize];
    char other[kBlockSize];
    for (;;) {
        size_t got = fread(one, 1, sizeof one, first);
        // Regular files give whole blocks until their end.
        if (fread(other, 1, sizeof other, second) != got || memcmp(one, other, got) != 0) return false;
        if (got < sizeof one) return !ferror(first) && !ferror(second);
    }
}

std::string hexDigestOf(const void* data, size_t size) {
    unsigned char digest[kDigestSize];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha1(), nullptr) != 1 || length != kDigestSize)
        return "";
    return encodeHex(digest, kDigestSize);
}

bool readWholeNumber(const char* text, long lowest, long highest, long& value) {
    uint64_t number = 0;
    if (highest < 0 || !readDecimal(text, static_cast<uint64_t>(highest), number) ||
        static_cast<long>(number) < lowest)
        return false;
    value = static_cast<long>(number);
    return true;
}

bool PublishedFile::create() {
    size_t slash = finalPath_.rfind('/');
    std::string folder = slash == std::string::npos ? "" : finalPath_.substr(0, slash + 1);
    const char* shown = folder.empty() ? "." : folder.c_str();
    // Beside the final name, so the rename stays in one file system.
    if (!pending_.createAt(finalPath_.c_str())) {
        complain("cannot create a file in '%s': %s", shown, strerror(errno));
        return false;
    }
    tempPath_ = folder + pending_.tempName();
    // Published files are read by the web server, whoever runs it.
    if (fchmod(pending_.fd(), 0644) != 0) {
        complain("%s: %s", tempPath_.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool PublishedFile::linkTo(const std::string& source) {
    // The name that create() reserved is taken over by a rename, which
    // replaces it in one step; the link's own name derives from that
    // reserved one, so no other run of the tool picks it.
    std::string linkPath = tempPath_ + "+";
    if (link(source.c_str(), linkPath.c_str()) != 0) return false;
    if (rename(linkPath.c_str(), tempPath_.c_str()) != 0) {
        int error = errno;
        (void)unlink(linkPath.c_str()); // ours, just made
        errno = error;
        return false;
    }
    // The descriptor is of the empty file that the link replaced: nothing to lose.
    (void)pending_.finish();
    return true;
}

bool PublishedFile::write(const void* data, size_t length) {
    if (pending_.write(data, length)) return true;
    complain("writing %s: %s", tempPath_.c_str(), strerror(errno));
    return false;
}

bool PublishedFile::finish() {
    // On disk before the rename, so a crash leaves the old file or the whole new one.
    if (pending_.finish()) return true;
    complain("writing %s: %s", tempPath_.c_str(), strerror(errno));
    return false;
}

bool PublishedFile::commit() {
    // The rename itself reaches the disk before the next file's, so that
    // releases are in place before the manifest that lists them.
    if (pending_.commit()) return true;
    complain("cannot put %s in place as %s: %s", tempPath_.c_str(), finalPath_.c_str(), strerror(errno));
    return false;
}
