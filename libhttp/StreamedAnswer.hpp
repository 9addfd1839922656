#pragma once

#include "libhttp/Client.hpp"
#include "libhttp/HeldBytes.hpp"
#include "libhttp/HttpsKit.hpp"
#include "libhttp/Strands.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace korvane::libhttp {

class Session;

// The body of one streamed answer: bytes queued from any thread, counted against the kit's bound
// and the client's share until written, and taken by the connection on its strand. The queue is
// bounded: past `bound` it takes no more until what it holds has been written, and then tells its
// listener. Each send that finds the connection idle posts it one wake-up.
//
//   auto stream = std::make_shared<StreamedAnswer>(session, strand, held, client, bound, listener);
//   // any thread:  stream->send(bytes) ... stream->close()
//   // the strand:  stream->begin(); while (stream->take(out, notify) == Take::bytes) write(out);
//   //              stream->end() once the connection has ended
class StreamedAnswer final : public AnswerStream {
public:
    // What take() found.
    enum class Take { bytes, nothing, closed };

    StreamedAnswer(std::weak_ptr<Session> session, Strands::Strand strand, HeldBytes& held,
                   std::shared_ptr<Client> client, std::size_t bound,
                   std::shared_ptr<StreamListener> listener);

    bool canTake() override;
    bool send(std::string bytes) override;
    void close() override;

    // The connection side, on its strand. Its head has gone: sends from now on wake it.
    void begin();
    // What `out` held has been written and is given back; `out` gets what is queued. Nothing
    // queued: closed once close() was called; else `notify` tells whether the listener waits for
    // writable().
    Take take(std::string& out, bool& notify);
    void notifyWritable();
    // The connection has ended: the queue is given back, nothing more is taken, and the listener
    // is told and let go.
    void end(StreamEnd why = StreamEnd::ended) noexcept;

private:
    // Under mutex_: wakes the connection unless it is awake already.
    bool wake();

    const std::weak_ptr<Session> session_;
    const Strands::Strand strand_;
    HeldBytes& held_;
    const std::shared_ptr<Client> client_;
    const std::size_t bound_;

    std::mutex mutex_;
    std::shared_ptr<StreamListener> listener_;
    std::string queued_;
    std::size_t writing_ = 0; // bytes the connection took and is writing, still counted
    bool begun_ = false;
    bool woken_ = false;   // a wake-up is posted, or the connection is writing
    bool closing_ = false; // close() was called
    bool ended_ = false;
    bool wanted_ = false; // canTake() said no since the last notice
};

} // namespace korvane::libhttp
