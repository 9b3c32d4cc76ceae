// The update servers: the build's host and its mirrors, in the order a
// transfer tries them, and the address of a file in a server's update folder.
#pragma once

#include <string>

// The build's KELVO_UPDATE_MIRRORS, host[:port] each, in the order they are
// tried after KELVO_UPDATE_HOST; generated with the build.
extern const char* const kMirrorHosts[];
extern const int kMirrorCount;
// The update servers in the order a transfer tries them: 0 is the build's
// KELVO_UPDATE_HOST, the mirrors follow. Every one is trusted as the first is.
int serverCount();
// host[:port] of a server, as the build names it.
const char* serverHost(int server);
// The address of file in the update folder of a server.
std::string serverAddress(int server, const char* file);
