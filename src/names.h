// Names of installed files as the manifest lists them: the rule for which may
// be worked on at all, and the release address on the update server that
// carries one.
#pragma once

#include <cstddef>

// Size of a temporary file name's buffer, zero included.
constexpr size_t kTempNameSize = 259;
// Size of an address buffer, zero included.
constexpr size_t kUrlSize = 259;

// The address of a release; %s is the installed file's name as the updater
// encodes it (releaseAddressName, on libcurl). The host is the build's.
extern const char kReleaseUrlFormat[];
// The address of a content-addressed object in by-hash/ beside the releases;
// %s is the object's name, lower-case hex digests and a suffix.
extern const char kObjectUrlFormat[];

constexpr char kLeadsOutReason[] = "refused, the name leads out of this folder";

// The name as a release address carries it: every byte outside RFC 3986's
// unreserved characters and '/' percent-encoded, so a plain name stays as it
// is. False when it does not fit in size bytes with its zero. The updater
// asks libcurl for its addresses; this is kelvo-publish's copy, which must not
// link libcurl, and the unit tests hold the two equal for every byte.
bool encodeReleaseName(const char* name, char* out, size_t size);
// The length of that form, which the name rule holds to the address's room.
size_t encodedNameLength(const char* name);

// Why a manifest name must not be worked on, or null when it is fine.
const char* unsafeNameReason(const char* name);
