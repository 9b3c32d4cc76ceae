// The key of a kelvo-publish built without KELVO_UPDATE_KEY. The key's
// reader that it shares with the updater names the key, so it gets one that
// is empty, which loadUpdateKey takes for no key built in; nothing here
// verifies releases with it.
#include "update_key.h"

const char updateKey[kUpdateKeySize] = {};
