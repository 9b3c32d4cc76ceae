// Owning holders for zlib's streams.
#pragma once

#include <memory>
#include <zlib.h>

#include "holders.h"

// Ends a compression stream that lives on the stack; nothing is left to write.
using DeflateGuard = std::unique_ptr<z_stream, Deleter<deflateEnd>>;
// Ends a decompression stream that lives in its owner; it frees only.
using InflateGuard = std::unique_ptr<z_stream, Deleter<inflateEnd>>;
