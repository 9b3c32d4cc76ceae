// Owning holders for the library objects and files that one call takes, so
// that every early return releases what it opened.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <zstd.h>
#include <curl/curl.h>

struct FileCloser {
    void operator()(FILE* file) const { (void)fclose(file); } // a file we only read, or one already failed
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
// Ends a compression stream that lives on the stack.
struct DeflateEnd {
    void operator()(z_stream* stream) const { (void)deflateEnd(stream); } // nothing is left to write
};
// Ends a decompression stream that lives in its owner.
struct InflateEnd {
    void operator()(z_stream* stream) const { (void)inflateEnd(stream); } // frees only
};
struct DirCloser {
    void operator()(DIR* folder) const { (void)closedir(folder); } // a listing only read
};
struct ZstdCCtxFree {
    void operator()(ZSTD_CCtx* context) const { (void)ZSTD_freeCCtx(context); } // fails only for a context in use
};
struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// A share handle may only go once no easy handle uses it any more: whoever
// holds one ends the handles that joined it first.
struct CurlShareFree {
    void operator()(CURLSH* share) const { (void)curl_share_cleanup(share); } // in use: kept for the process
};
// A string that the library made (curl_easy_escape).
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
struct MallocFree {
    void operator()(unsigned char* block) const { free(block); }
};

using FilePtr = std::unique_ptr<FILE, FileCloser>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using DeflateGuard = std::unique_ptr<z_stream, DeflateEnd>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using InflateGuard = std::unique_ptr<z_stream, InflateEnd>;
using DirPtr = std::unique_ptr<DIR, DirCloser>;
using ZstdCCtxPtr = std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree>;
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using CurlSharePtr = std::unique_ptr<CURLSH, CurlShareFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;
// A block from malloc, for buffers whose allocation failure is reported rather than thrown.
using MallocPtr = std::unique_ptr<unsigned char, MallocFree>;

// A block of anonymous memory, unmapped when its holder ends. A large working
// buffer taken from malloc would, once freed, raise glibc's threshold for
// mapping blocks, and buffers allocated after it would then stay on the heap,
// resident for the rest of the run.
class MappedBlock {
public:
    // A size of 0 maps nothing, and get() is then null as after a failure.
    explicit MappedBlock(size_t size) : size_(size) {
        void* block = size > 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : MAP_FAILED;
        block_ = block == MAP_FAILED ? nullptr : static_cast<unsigned char*>(block);
    }
    // The first size bytes of fd's file, shared with the file: its pages are
    // the page cache's, not the program's own memory. Only for a file that
    // nobody else can cut short, or a read of it would end the run with SIGBUS.
    MappedBlock(size_t size, int fd, int protection) : size_(size) {
        void* block = size > 0 ? mmap(nullptr, size, protection, MAP_SHARED | MAP_POPULATE, fd, 0) : MAP_FAILED;
        block_ = block == MAP_FAILED ? nullptr : static_cast<unsigned char*>(block);
    }
    ~MappedBlock() {
        if (block_ != nullptr) (void)munmap(block_, size_); // only fails for a range that is not ours
    }
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;
    unsigned char* get() const { return block_; }

private:
    unsigned char* block_;
    size_t size_;
};

// A descriptor that is closed on every path; close() reports the result once.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        // Reached for descriptors only read from, or on a path that already failed.
        if (fd_ >= 0) (void)::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    // Takes fd in place of the descriptor held, which is closed unchecked.
    void reset(int fd) {
        if (fd_ >= 0) (void)::close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor on; the holder no longer closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Removes a temporary file, name in the directory dir (or AT_FDCWD), when
// the scope ends, unless told to keep it. The directory must outlive it.
class TemporaryFile {
public:
    TemporaryFile(int dir, const char* name) : dir_(dir), name_(name) {}
    ~TemporaryFile() {
        if (!kept_) (void)unlinkat(dir_, name_.c_str(), 0); // a file that is already gone is fine
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { kept_ = true; }

private:
    int dir_;
    std::string name_;
    bool kept_ = false;
};

// The request headers handed to a transfer (CURLOPT_HTTPHEADER): the library
// reads them during the transfer, so the list lives until the transfer ends.
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, SlistFree>;
