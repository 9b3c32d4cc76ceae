// The update servers: the build's KELVO_UPDATE_HOST and its mirrors, and in
// a test build the ports that the suite's modules serve on.
#include "servers.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int serverCount() { return 1 + kMirrorCount; }

#ifdef KELVO_TEST_PORTS
namespace {

// Whether the text is a port number, 1 to 65535.
bool isPort(const std::string& text) {
    unsigned port = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, port);
    return error == std::errc() && stop == end && port > 0 && port <= 65535;
}

// The host of host[:port].
std::string hostName(const char* authority) {
    const char* colon = strrchr(authority, ':');
    return colon ? std::string(authority, static_cast<size_t>(colon - authority)) : authority;
}

// Test builds only: the black-box suite runs its modules side by side, each
// with its own server (KELVO_TEST_PORT) and mirrors (KELVO_TEST_MIRROR_PORTS,
// comma-separated in the mirrors' order). Only the port changes, and only of
// a server on the built loopback host, so no run reaches another machine.
std::vector<std::string> testHosts() {
    const std::string host = hostName(KELVO_UPDATE_HOST);
    const char* port = getenv("KELVO_TEST_PORT");
    std::vector<std::string> hosts{port && isPort(port) ? host + ":" + port : KELVO_UPDATE_HOST};
    const char* ports = getenv("KELVO_TEST_MIRROR_PORTS");
    std::string rest = ports ? ports : "";
    for (int mirror = 0; mirror < kMirrorCount; ++mirror) {
        size_t comma = rest.find(',');
        std::string next = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        const char* built = kMirrorHosts[mirror];
        hosts.push_back(hostName(built) == host && isPort(next) ? host + ":" + next : built);
    }
    return hosts;
}

} // namespace
#endif

const char* serverHost(int server) {
#ifdef KELVO_TEST_PORTS
    static const std::vector<std::string> hosts = testHosts();
    return hosts[static_cast<size_t>(server)].c_str();
#else
    return server == 0 ? KELVO_UPDATE_HOST : kMirrorHosts[server - 1];
#endif
}

std::string serverAddress(int server, const char* file) {
    return std::string(KELVO_UPDATE_SCHEME "://") + serverHost(server) + "/stuff/kelvo/update/" + file;
}

