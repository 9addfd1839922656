#pragma once

#include <memory>
#include <string>

namespace korvane::test {

// An HTTP proxy for tests that only tunnels: it takes CONNECT requests on 127.0.0.1, opens the
// connection to the named loopback address and passes bytes both ways until either side closes,
// on a thread of its own until it is destroyed. Targets off the loopback are refused with 403.
//
//   ConnectProxy proxy;
//   configure "httpsProxy": proxy.url()     // "http://127.0.0.1:PORT"
//   proxy.tunnels();                        // how many CONNECTs it granted so far
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const;
    int tunnels() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvane::test
