#pragma once

#include "libhttp/HeldBytes.hpp"
#include "libhttp/RequestParser.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::libhttp {

// The answer when a body or an answer would pass the kit's bound of held bytes, or its client's
// share of it.
inline const Refusal kHeldBytesPassed{
    status::kServiceUnavailable,
    "too many request bodies and answers held in memory; try again later", "Retry-After: 5\r\n"};

// The answer to a request that waited too long for a callback slot.
inline const Refusal kSlotWaitTimedOut{status::kServiceUnavailable,
                                       "the server is busy with other requests; try again later",
                                       "Retry-After: 5\r\n"};

// The answer to a request still waiting for a callback slot when the kit stops.
inline const Refusal kStopping{status::kServiceUnavailable, "the server is stopping"};

// The answer when the server runs out of memory, or of something else, for a request.
inline const Refusal kOutOfResources{status::kServiceUnavailable,
                                     "the server is short of resources; try again later"};

// One request on its connection: its head, its whole body and the answer written for it. The
// connection fills the head and the body before the request callback runs and sends the answer
// after it, so nothing the callback calls here waits for the network. Body and answer bytes are
// counted against the kit's HeldBytes and the client's share of it; bodies also against a bound
// of their own, below the kit's, so that room is always left for answers.
//
//   exchange.begin();                                   // a new request on the connection
//   exchange.parser().putHead(bytes);
//   exchange.decodeBody(bytes, limit, consumed);        // until Body::done
//   ... the handler: exchange.body(), exchange.answer(...)
//   exchange.endAnswer(close);                          // then send exchange.answer()
class Exchange {
public:
    // Where decoding a body stands.
    enum class Body { more, done, full, refused, overBound };

    Exchange(HeldBytes& held, HeldBytes& bodies) : held_(held), bodies_(bodies) {}
    ~Exchange() { release(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Forgets the last request: a fresh parser, no body, no answer.
    void begin();
    // The client's share, which what the exchange holds counts in from now on (what it holds
    // already moves there).
    void setShare(HeldBytes& share);
    // Whether a body of `bytes` would be taken now, by every bound it counts in.
    bool mayHold(std::size_t bytes) const;

    RequestParser& parser() { return *parser_; }
    const RequestParser& parser() const { return *parser_; }
    const httplib_request_info& info() const { return parser_->info(); }

    // I/O side: decodes body bytes from the front of `bytes` (consumed tells how many were used),
    // keeping at most `limit` decoded bytes: `full` when that many are held and more follow.
    Body decodeBody(std::string_view bytes, std::size_t limit, std::size_t& consumed);

    // While a callback runs. `checking` is set while the check callback runs, for
    // which the body is not there yet.
    void setChecking(bool checking) { checking_ = checking; }
    // The whole body where the exchange holds it; pending while checking.
    RequestBody body() const;
    // Frees the body.
    void releaseBody();
    // Frames the answer and keeps it to send: its bytes, 0 when there is none (the kit has
    // answered, or the answer would pass a bound and the kit's own 503 goes out instead). A body
    // that lies in the answer space with room for the head in front is framed there, uncopied.
    std::size_t answer(const Answer& answer);
    // Room for the answer where the exchange keeps it: `size` bytes in all, counted as answers
    // are, or null (the kit's own 503 then goes out).
    char* answerSpace(std::size_t size);
    // Memory the callback holds for the request, counted as answers are until given back or the
    // request ends: false (the kit's own 503 then goes out) when it does not fit.
    bool hold(std::size_t bytes);
    void letGo(std::size_t bytes);
    // Answers with the kit's own response unless the callback has written something.
    void refuse(const Refusal& refusal);
    bool kitAnswered() const { return made_ == Made::byKit; }
    // Whether a request has come whose answer can still be the kit's own.
    bool answerable() const {
        return parser_ && parser_->headDone() && (made_ == Made::nothing || made_ == Made::byKit);
    }

    // The answer as it goes out; with `close`, an answer the callback wrote says so. Empty when
    // there is none to send: the connection then closes.
    void endAnswer(bool close);
    // A streamed answer's head says that its body comes in chunks; before endAnswer.
    void announceChunked();
    std::string_view answer() const { return std::string_view(answer_).substr(answerStart_); }
    // The status code of the answer written, or 0 when it has no HTTP/1.x status line.
    int status() const;

    // What the handler keeps with the request, from its head to its end.
    std::unique_ptr<RequestState>& state() { return state_; }

    // The client's address and port ("192.0.2.7:50312", "[2001:db8::7]:50312"), set once the
    // connection is accepted.
    void setClient(std::string client) { client_ = std::move(client); }
    const std::string& client() const { return client_; }

private:
    // How the answer to the current request has been made so far.
    enum class Made {
        nothing,
        byCallback, // written by the callback
        inPlace,    // made in place by the callback, its part to send not given yet
        byKit,      // the kit's own refusal; the callback's writes are dropped
        cutShort,   // the callback's answer failed part-way: none is sent
    };

    // A failure while the callback answers: the kit's refusal, or none once it has written.
    void fail(const Refusal& refusal);
    void release();
    // Puts a header line (with its CR LF) right after the status line of the answer.
    void insertAfterStatus(std::string_view line);
    // Forgets an answer made in place and not sent.
    void dropSpace();
    bool takeBody(std::size_t bytes);
    void giveBody(std::size_t bytes);
    bool takeAnswer(std::size_t bytes);
    void giveAnswer(std::size_t bytes);
    // Adds framed bytes to the answer: false, with the kit's own answer, when they do not fit.
    bool append(std::size_t size, const Answer& answer);

    HeldBytes& held_;
    HeldBytes& bodies_;
    HeldBytes* share_ = nullptr;
    std::optional<RequestParser> parser_;

    std::string body_;
    std::size_t bodyFill_ = 0;
    std::size_t bodyHeld_ = 0;

    std::string answer_;
    std::size_t answerStart_ = 0; // of an answer made in place: where the part sent starts
    std::size_t answerHeld_ = 0;
    std::size_t callbackHeld_ = 0; // what hold() took

    std::string client_;
    std::unique_ptr<RequestState> state_;

    bool checking_ = false;
    Made made_ = Made::nothing;
};

} // namespace korvane::libhttp
