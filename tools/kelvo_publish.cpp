// kelvo-publish: makes the signing key pair, builds the folder that the
// update server publishes (update.ini, its signature update.ini.sig, NAME.gz
// per release and by-hash/ with the deltas), signs it again with a new
// expiry, and checks such a folder the way the updater will read it.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include "publish.h"

namespace {

// Writes the PEM text in bio to a new file at path with mode; an existing
// file is never touched, and a file that could not be written whole is removed.
bool writeNewFile(const char* path, BIO* bio, mode_t mode) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // An existing file is refused before anything is written; should one
    // appear meanwhile, the rename refuses it too.
    struct stat existing;
    if (fstatat(AT_FDCWD, path, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        complain("%s: %s", path, strerror(EEXIST));
        return false;
    }
    PendingFile file;
    if (!file.createAt(path)) {
        complain("%s: %s", path, strerror(errno));
        return false;
    }
    // The pending file is made 0600; the private key must stay so whatever the umask.
    if (fchmod(file.fd(), mode) != 0) {
        complain("%s: %s", path, strerror(errno));
        return false;
    }
    if (length > 0 && !file.write(data, static_cast<size_t>(length))) {
        complain("writing %s: %s", path, strerror(errno));
        return false;
    }
    if (!file.commitNew()) {
        complain("writing %s: %s", path, strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int runKeygen(int argc, char** argv, const char* usage) {
    int status = 0;
    int operands = 0;
    if (!readOptions(argc, argv, {}, usage, status, &operands)) return status;
    if (argc - operands != 2) {
        printUsage(stderr, usage);
        return 2;
    }
    const char* privatePath = argv[operands];
    const char* publicPath = argv[operands + 1];
    if (strcmp(privatePath, publicPath) == 0) {
        complain("the private and the public key need two different files");
        return 1;
    }
    for (const char* path : {privatePath, publicPath}) {
        struct stat info;
        if (lstat(path, &info) == 0) {
            complain("%s already exists; kelvo-publish keygen never overwrites a key", path);
            return 1;
        }
    }

    PkeyPtr key(EVP_RSA_gen(kKeyBits));
    BioPtr privateText(BIO_new(BIO_s_mem()));
    BioPtr publicText(BIO_new(BIO_s_mem()));
    // PKCS #8 for the private half; SubjectPublicKeyInfo (BEGIN PUBLIC KEY) for
    // the public half, the form that the updater's build embeds.
    if (!key || !privateText || !publicText ||
        PEM_write_bio_PrivateKey(privateText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicText.get(), key.get()) != 1) {
        complain("generating the key pair failed");
        return 1;
    }
    if (!writeNewFile(privatePath, privateText.get(), 0600)) return 1;
    if (!writeNewFile(publicPath, publicText.get(), 0644)) {
        // Half a pair is of no use; the private file is ours, made just now.
        (void)unlink(privatePath);
        return 1;
    }
    // The paths are the caller's own, shown escaped on a terminal as every echoed name is.
    printLine("wrote %s (private, keep it secret) and %s (public, for -DKELVO_UPDATE_KEY)", privatePath,
              publicPath);
    return fflush(stdout) == 0 ? 0 : 1;
}

namespace {

// The subcommands, each with its usage (continued lines indented to follow
// "usage: kelvo-publish NAME ") and what runs it.
struct Subcommand {
    const char* name;
    const char* usage;
    int (*run)(int argc, char** argv, const char* usage);
};
const Subcommand kSubcommands[] = {
    {"keygen", "kelvo-publish keygen PRIVATE.pem PUBLIC.pem\n", runKeygen},
    {"build",
     "kelvo-publish build --key PRIVATE.pem --releases DIR --out OUTDIR\n"
     "                           [--password] [--check-key PUBLIC.pem] [--expires DAYS]\n"
     "                           [--history HISTDIR [--keep K]] [--quiet]\n"
     "                           [--previous PUBLISHEDDIR]\n",
     runBuild},
    {"sign", "kelvo-publish sign --key PRIVATE.pem --dir OUTDIR [--expires DAYS]\n", runSign},
    {"check",
     "kelvo-publish check [--key PUBLIC.pem] --dir OUTDIR [--history HISTDIR]\n"
     "                           [--previous PUBLISHEDDIR]\n",
     runCheck},
};

// Every subcommand's usage, then the tool's own options.
int printToolUsage(FILE* stream) {
    const char* lead = "usage: ";
    for (const Subcommand& subcommand : kSubcommands) {
        fprintf(stream, "%s%s", lead, subcommand.usage);
        lead = "       ";
    }
    fputs("       kelvo-publish SUBCOMMAND --help\n"
          "       kelvo-publish --help\n"
          "       kelvo-publish --version\n",
          stream);
    return fflush(stream) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))
        return printToolUsage(stdout);
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("kelvo-publish v%s\n", KELVO_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    for (const Subcommand& subcommand : kSubcommands)
        if (argc >= 2 && strcmp(argv[1], subcommand.name) == 0)
            return subcommand.run(argc - 1, argv + 1, subcommand.usage);
    if (argc < 2)
        complain("no subcommand given");
    else
        complain("unknown subcommand '%s'", argv[1]);
    (void)printToolUsage(stderr); // the status says that nothing was done
    return 2;
}
