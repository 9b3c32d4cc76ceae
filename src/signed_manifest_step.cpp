// The run's step in a build with a signed manifest, between the manifest's
// transfer and its reading: the signature is fetched the way the manifest
// was, checked against the manifest, the clock and the expiry, serial and
// bytes of the manifest accepted last in this folder, and the new ones
// recorded in the folder's private state, so that neither a rewritten, a
// withheld nor an older manifest is read.
#include "signed_manifest.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <string>

#include "console.h"
#include "holders.h"
#include "holders_crypto.h"
#include "holders_curl.h"
#include "kelvo.h"
#include "manifest.h"
#include "manifest_cache.h"
#include "state_folder.h"
#include "transfer.h"
#include "tries.h"
#include "update_key.h"

#ifdef KELVO_MANIFEST_SIGNATURE
const bool manifestSigned = true;
#else
const bool manifestSigned = false;
#endif

namespace {

constexpr long kSignatureTimeoutSeconds = 30;

size_t receiveSignature(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* text = static_cast<std::string*>(userdata);
    size_t n = size * nmemb;
    // Far more than a signature file holds: not worth keeping.
    if (text->size() + n > kSignatureFileMax) return 0;
    text->append(ptr, n);
    return n;
}

// After the signature's transfer: on a 304 to the question of askIfChanged,
// the kept signature becomes the text, to be checked as a fresh one.
KeptAnswer takeKeptSignature(CURL* handle, long httpCode, std::string& text) {
    MallocPtr body;
    size_t length = 0;
    KeptAnswer answer = settleTransfer(handle, KeptPart::Signature, httpCode, body, length);
    if (answer == KeptAnswer::Kept) text.assign(reinterpret_cast<const char*>(body.get()), length);
    return answer;
}

// Fetches update.ini.sig into text from the server that gave the manifest,
// with the manifest's tries there; returns the library's result (or
// kOptionRefused) and sets the response's status (200 for a kept copy) and
// the last try's cause.
int fetchSignature(std::string& text, long& httpCode, TransferCause& cause) {
    cause = TransferCause{};
    CurlPtr handle(curl_easy_init());
    if (!handle) return CURLE_FAILED_INIT;
    RefusedOption refused;
    auto refuse = [&refused] {
        sayRefusedOption(refused);
        return kOptionRefused;
    };
    std::string address = serverAddress(manifestServer, kSignatureName);
    if (!setServerOptions(handle.get(), refused) ||
        !KELVO_SET_OPTION(handle.get(), CURLOPT_WRITEFUNCTION, receiveSignature, refused) ||
        !KELVO_SET_OPTION(handle.get(), CURLOPT_WRITEDATA, &text, refused) ||
        !KELVO_SET_OPTION(handle.get(), CURLOPT_URL, address.c_str(), refused))
        return refuse();
    // Without it a failure is told in the library's shorter words for its code.
    (void)curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, cause.errorText);
    int result;
    for (Tries tries = startTries(manifestServer, false);;) {
        CurlHeaderList question;
        if (!askIfChanged(handle.get(), KeptPart::Signature, question, refused)) return refuse();
        text.clear();
        // Each try has its own time, within what is left of the run.
        if (!setTransferTimeLimit(handle.get(), kSignatureTimeoutSeconds, refused)) return refuse();
        result = performTransfer(handle.get());
        httpCode = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &httpCode);
        cause.osError = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &cause.osError);
        // The question's list ends with this try; the handle must not point at it.
        if (!KELVO_SET_OPTION(handle.get(), CURLOPT_HTTPHEADER, nullptr, refused)) return refuse();
        KeptAnswer answer = takeKeptSignature(handle.get(), httpCode, text);
        if (answer == KeptAnswer::Kept) httpCode = 200;
        // A damaged kept copy is asked for again, this time whole.
        if (answer == KeptAnswer::Again && result == CURLE_OK) continue;
        if (!tryFileAgain(kSignatureName, result, httpCode, retryAfterOf(handle.get()), tries)) break;
    }
    noteSignatureText(text);
    return result;
}

// The reason that a state file could not be read, for its message.
const char* unreadableReason(int error) {
    return error == EPERM ? "not a file of this user's own that only it may write" : strerror(error);
}

// Keeps accepted in the state folder; false after saying why it cannot.
bool recordAccepted(const AcceptedManifest& accepted) {
    if (writeAcceptedManifest(accepted)) return true;
    say("\rError: Cannot record the manifest's expiry in %s (%s).\n", runStatePath(kAcceptedStateName).c_str(),
        strerror(errno));
    return false;
}

// Takes over into last the state that an older updater kept in the install
// folder, when it is a private file of the run's own user: the later expiry
// and the higher serial of the two stay, in the state folder, before the old
// file goes. Anything else at that name is left as it is and never read:
// another user of the folder may have put it there. False after saying why
// the state could not be kept.
bool takeOverOlderState(AcceptedManifest& last, bool& known) {
    AcceptedManifest older;
    if (readAcceptedManifest(older, kExpiryStateName, AT_FDCWD) != AcceptedState::Read) return true;
    if (known)
        keepLatest(last, older);
    else
        last = older;
    known = true;
    if (runOptions.checkMode) return true; // compared with, and left for a run that writes
    if (!recordAccepted(last)) return false;
    (void)unlinkat(AT_FDCWD, kExpiryStateName, 0); // kept in the state folder now: a copy left is never read again
    return true;
}

} // namespace

bool acceptSignedManifest(time_t now) {
    std::string text;
    long httpCode = 0;
    TransferCause cause;
    int result = fetchSignature(text, httpCode, cause);
    if (result != 0) {
        sayConnectionError(result, cause);
        return false;
    }
    if (httpCode != 200) {
        say("\rError: the manifest's signature is missing (HTTP %ld for update.ini.sig).\n", httpCode);
        return false;
    }
    ManifestSignature parsed;
    if (!parseManifestSignature(text.data(), text.size(), parsed)) {
        sayLine("\rError: the manifest's signature is malformed (update.ini.sig is not an expiry and a "
                "signature line).");
        return false;
    }
    PkeyPtr key;
    int verdict = loadUpdateKey(key) == KeyLoad::Loaded ? verifyManifestSignature(key.get(), text.data(), parsed, manifestText,
                                                static_cast<size_t>(manifestLength))
                      : -1;
    if (verdict < 0) {
        sayLine("\rError: the manifest's signature could not be checked.");
        return false;
    }
    if (verdict == 0) {
        sayLine("\rError: the manifest's signature does not match the manifest.");
        return false;
    }
    // Only now is the expiry the publisher's word and worth showing.
    if (parsed.expires <= static_cast<int64_t>(now)) {
        say("\rError: the manifest's signature expired on %s.\n", parsed.expiresText);
        return false;
    }
    if (parsed.expires - static_cast<int64_t>(now) > kLongestValiditySeconds) {
        say("\rError: the manifest's signature expires on %s, more than a year ahead.\n", parsed.expiresText);
        return false;
    }
    ManifestHead head = readManifestHead(manifestText);
    if (head.serialLine != SerialLine::Read) {
        sayLine(head.serialLine == SerialLine::Absent
                    ? "\rError: the signed manifest has no serial line; refusing it."
                    : "\rError: the signed manifest's serial line is malformed; refusing it.");
        return false;
    }
    AcceptedManifest offered{parsed.expires, true, head.serial, {}};
    if (!manifestDigest(manifestText, static_cast<size_t>(manifestLength), offered.sha256)) {
        sayLine("\rError: the manifest's signature could not be checked.");
        return false;
    }
    AcceptedManifest last;
    AcceptedState state = readAcceptedManifest(last);
    if (state == AcceptedState::Unreadable) {
        say("\rError: Cannot read %s (%s).\n", runStatePath(kAcceptedStateName).c_str(), unreadableReason(errno));
        return false;
    }
    if (state == AcceptedState::Malformed) {
        say("\rError: %s holds no expiry time; delete it to accept any valid signed manifest.\n",
            runStatePath(kAcceptedStateName).c_str());
        return false;
    }
    bool known = state == AcceptedState::Read;
    if (!takeOverOlderState(last, known)) return false;
    if (known) {
        if (parsed.expires < last.expires) {
            char shown[kExpirySize];
            (void)formatExpiry(last.expires, shown); // read from the same form, so it formats back
            say("\rError: the manifest expires before the one accepted last (%s); refusing a rollback.\n",
                shown);
            return false;
        }
        // A state file from before serials has the expiry alone to go by, until it is replaced.
        if (last.serialKnown && head.serial < last.serial) {
            say("\rError: the manifest's serial %llu is lower than that of the one accepted last (%llu); "
                "refusing a rollback.\n",
                static_cast<unsigned long long>(head.serial), static_cast<unsigned long long>(last.serial));
            return false;
        }
        if (last.serialKnown && head.serial == last.serial &&
            memcmp(offered.sha256, last.sha256, kManifestDigestSize) != 0) {
            say("\rError: the manifest has the serial of the one accepted last (%llu) but other bytes; "
                "refusing it.\n",
                static_cast<unsigned long long>(head.serial));
            return false;
        }
        // The same manifest under the same signature again: nothing to record.
        if (last.serialKnown && head.serial == last.serial && parsed.expires == last.expires) return true;
    }
    if (runOptions.checkMode) return true; // a comparison leaves no trace
    return recordAccepted(offered);
}
