// The per-file update: compare the installed file with the manifest, download
// and decompress an outdated release while its signature is computed, verify
// it against the built-in key and put it in place.
#pragma once

#include "kelvo.h"

// What the server offers for an entry besides NAME.gz, under --deltas: its
// releases by their hash in by-hash/ (the manifest's objects=by-hash), and
// the section's lines after its signature, where its deltas stand.
struct ObjectOffer {
    bool byHash = false;
    const char* moreLines = nullptr;
    const char* moreEnd = nullptr;
};

// Brings one listed file up to date (or, under --check, only compares it)
// and reports each step; returns what became of it.
FileState updateFile(const char* name, const char* hash, const char* signature, const char* version,
                     const char* description, const ObjectOffer& offer = ObjectOffer{});
