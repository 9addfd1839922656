// Where a live value stream's bytes go: the client's connection, as the HTTPS kit holds it. The
// stream asks whether the sink can take bytes before it makes an event, so that what a slow
// client has not taken stays in the stream as the latest object of each changed entry rather
// than as a queue in the sink.
//
//     class ConnectionSink : public StreamSink { ... };   // the kit's streamed answer
//     ConnectionSink sink(connection);
//     auto stream = std::make_shared<LiveStream>(entries, false, sink, settings, metrics, now);
//     ...                                 // when the client has taken what was queued:
//     stream->writable(LiveClock::now());
//     ...                                 // when its connection is gone, before the sink goes:
//     stream->clientGone();
#pragma once

#include <string>

namespace korvane::plugins::webService {

class StreamSink {
public:
    virtual ~StreamSink() = default;

    // Whether the sink takes more bytes now; once it said no, it calls the stream's writable()
    // when it can again.
    virtual bool canTake() const = 0;
    // Queues bytes for the client; called only after canTake said yes. Neither this nor close
    // calls back into the stream.
    virtual void send(std::string bytes) = 0;
    // Ends the answer once what was queued has gone; nothing is sent after.
    virtual void close() = 0;
};

} // namespace korvane::plugins::webService
