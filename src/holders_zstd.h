// Owning holders for libzstd's objects.
#pragma once

#include <memory>
#include <zstd.h>

#include "holders.h"

// Freeing fails only for a context in use.
using ZstdCCtxPtr = std::unique_ptr<ZSTD_CCtx, Deleter<ZSTD_freeCCtx>>;
