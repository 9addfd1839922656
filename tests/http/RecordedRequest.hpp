#pragma once

// A request of the HTTPS kit's own type, made in the test over a connection that records: request
// handling is driven without sockets or TLS, and the answer is framed as the kit frames it.
//
//     RecordedRequest request("POST", "/plant/t", std::nullopt, R"({"value": 1})");
//     routeRequest(RequestContext{configuration, request.http()});
//     EXPECT_EQ(request.written, "HTTP/1.1 204 No Content\r\n\r\n");

#include "libhttp/HttpsKit.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class RecordedRequest final : public korvane::libhttp::Connection {
public:
    // The body is announced with its Content-Length unless `announcedLength` says otherwise
    // (negative: none, as with chunked transfer coding).
    RecordedRequest(std::string method, std::optional<std::string> uri,
                    std::optional<std::string> query, std::string body = {},
                    std::optional<long long> announcedLength = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> headers = {});
    RecordedRequest(const RecordedRequest&) = delete;
    RecordedRequest& operator=(const RecordedRequest&) = delete;

    korvane::libhttp::RequestBody body() override;
    void releaseBody() override;
    std::size_t answer(const korvane::libhttp::Answer& answer) override;
    char* answerSpace(std::size_t size) override;
    bool hold(std::size_t bytes) override;
    void letGo(std::size_t bytes) override;
    bool setClient(std::string_view name) override;
    bool grant() override;
    bool headChecked() const override { return checkedBefore; }
    bool stats(korvane::libhttp::Stats& stats) const override;
    std::unique_ptr<korvane::libhttp::RequestState>& state() override { return kept; }
    // No streamed answers here: those are tested over the kit's connections.
    std::shared_ptr<korvane::libhttp::AnswerStream>
    stream(std::shared_ptr<korvane::libhttp::StreamListener>) override {
        return nullptr;
    }

    std::string method;
    std::optional<std::string> uri;
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client = "192.0.2.7:50312";
    // The client certificate's subject and thumbprint; empty: none.
    std::string certificateSubject;
    std::string certificateThumbprint;

    // The body the kit holds; `bodyGone`: the kit has answered, so none is to be had.
    std::string bodyBytes;
    bool bodyGone = false;
    // Set once the handler has freed the body.
    bool bodyReleased = false;
    // How often the handler took the body.
    int bodyTaken = 0;
    // Set once the handler has told that the request passed the access rules.
    bool authorized = false;
    // The client's name the handler gave, if any.
    std::string clientName;
    // The request is shown on its head alone, as the kit's check callback shows it: its body
    // cannot be read.
    bool onHead = false;
    // The request was shown on its head before (Request::headChecked).
    bool checkedBefore = false;
    // What the handler kept with the request: a request shown on its head, then whole, is the same
    // RecordedRequest with `onHead` cleared in between.
    std::unique_ptr<korvane::libhttp::RequestState> kept;
    // The kit's figures the request reaches; null: none to be had.
    const korvane::libhttp::Stats* kitStats = nullptr;

    // The answer made in place (Request::answerSpace), which grows no larger than `answerRoom`;
    // an answer framed there is sent from there.
    std::string space;
    // What the handler holds by Request::hold, the most it held, and how much it may.
    std::size_t held = 0;
    std::size_t mostHeld = 0;
    std::size_t holdRoom = static_cast<std::size_t>(-1);
    std::size_t answerRoom = static_cast<std::size_t>(-1);
    // Everything answered (unless `keepWritten` is false, as in memory benchmarks), its size and
    // how many answers it took.
    bool keepWritten = true;
    std::string written;
    std::size_t writtenSize = 0;
    int writes = 0;

    korvane::libhttp::RequestHead head;
    // The kit's request over this connection, as the handler gets it, made afresh from the
    // fields above.
    korvane::libhttp::Request& http();

private:
    std::vector<korvane::libhttp::Header> lines_;
    std::optional<korvane::libhttp::Request> request_;
};
