#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace korvane::plugins::webService {

// A refused request: the dispatcher answers it with `status`, `message` as a plain-text body and
// `extraHeaders` (CR LF separated lines without a final CR LF, empty for none).
//
//     throw HttpError("404 Not Found", "unknown endpoint", "");
class HttpError : public std::runtime_error {
public:
    template <class Status, class Message, class ExtraHeaders>
    HttpError(Status&& status, Message&& message, ExtraHeaders&& extraHeaders)
        : HttpError(Parts{std::string(std::forward<Status>(status)),
                          std::string(std::forward<Message>(message)),
                          std::string(std::forward<ExtraHeaders>(extraHeaders))}) {}

    // "HTTP error " + status + ": " + message, made when first asked for, so that a long message
    // (one that quotes a client's path) is not held twice.
    const char* what() const noexcept override;

    std::string status;
    std::string message;
    std::string extraHeaders;

private:
    struct Parts {
        std::string status;
        std::string message;
        std::string extraHeaders;
    };

    explicit HttpError(Parts&& parts);

    mutable std::string text;
};

} // namespace korvane::plugins::webService
