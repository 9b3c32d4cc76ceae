// The key of a kelvo-publish built without KELVO_UPDATE_KEY. The updater's
// code that it shares names the key, so it gets one that is empty, which
// builtInKey() takes for "no key built in"; nothing here verifies releases
// with it.
#include "update.h"

const char updateKey[kUpdateKeySize] = {};
