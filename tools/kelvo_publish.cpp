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

const char kUsage[] =
    "usage: kelvo-publish keygen PRIVATE.pem PUBLIC.pem\n"
    "       kelvo-publish build --key PRIVATE.pem --releases DIR --out OUTDIR\n"
    "                           [--password] [--check-key PUBLIC.pem] [--expires DAYS]\n"
    "                           [--history HISTDIR [--keep K]]\n"
    "       kelvo-publish sign --key PRIVATE.pem --dir OUTDIR [--expires DAYS]\n"
    "       kelvo-publish check [--key PUBLIC.pem] --dir OUTDIR [--history HISTDIR]\n"
    "                           [--previous PUBLISHEDDIR]\n"
    "       kelvo-publish --help\n";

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

int runKeygen(int argc, char** argv) {
    if (argc != 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    const char* privatePath = argv[0];
    const char* publicPath = argv[1];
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
    printf("wrote %s (private, keep it secret) and %s (public, for -DKELVO_UPDATE_KEY)\n", privatePath,
           publicPath);
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc >= 2 && strcmp(argv[1], "keygen") == 0) return runKeygen(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "build") == 0) return runBuild(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "check") == 0) return runCheck(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "sign") == 0) return runSign(argc - 2, argv + 2);
    fputs(kUsage, stderr);
    return 2;
}
