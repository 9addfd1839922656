#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>
#include <utility>

namespace korvane::test {

// Starts a test server of test support: its acceptor listens on 127.0.0.1 (port 0: any free
// one), its accept loop runs on its own I/O context on a thread of its own. Returns the port.
//
//   impl_->port = startOnLoopback(impl_->io, impl_->acceptor, port, impl_->thread,
//   impl_->accept());
//   ...
//   stopOnLoopback(impl_->io, impl_->thread);   // in the destructor
template <class AcceptLoop>
int startOnLoopback(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor, int port,
                    std::thread& thread, AcceptLoop loop) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    boost::asio::co_spawn(io, std::move(loop), boost::asio::detached);
    thread = std::thread([&io] { io.run(); });
    return acceptor.local_endpoint().port();
}

inline void stopOnLoopback(boost::asio::io_context& io, std::thread& thread) {
    io.stop();
    thread.join();
}

} // namespace korvane::test
