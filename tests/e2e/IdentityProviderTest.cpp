// Tokens and key sets shaped as identity providers issue them, over real TLS against the runner:
// header names and scheme words in any letter case, "aud" arrays, fractional NumericDates, and
// a key set replaced while the Server runs.

#include "Harness.hpp"
#include "IssuerKey.hpp"

#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

const Harness::Model kElement{.elements = R"("t": {"type": "double", "value": 1.5})",
                              .endpoints = R"("/plant/t": "t")"};

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized\r\n";

std::string getWith(const std::string& authorization) {
    return "GET /plant/t HTTP/1.1\r\nHost: localhost\r\n" + authorization + "\r\n\r\n";
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(IdentityProviders, HeaderCaseAudienceArraysAndFractionalLifetimes) {
    Harness server(kElement);
    const std::string token = server.token();
    for (const std::string header :
         {"authorization: bearer ", "AUTHORIZATION: BEARER ", "Authorization: Bearer "}) {
        EXPECT_EQ(Harness::statusLine(server.exchange(getWith(header + token))), kOk) << header;
    }
    const std::string duplicate =
        "Authorization: Bearer " + token + "\r\nauthorization: Bearer " + token;
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith(duplicate))),
              "HTTP/1.1 400 Bad Request\r\n");

    const picojson::value audiences(picojson::array{
        picojson::value("account"), picojson::value(std::string(Harness::kAudience))});
    EXPECT_EQ(Harness::statusLine(server.exchange(
                  getWith("Authorization: Bearer " + server.token({{"aud", audiences}})))),
              kOk);
    const double fraction = static_cast<double>(now()) + 3600.25;
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith(
                  "Authorization: Bearer " + server.token({{"exp", picojson::value(fraction)}})))),
              kOk);
    // A lifetime that is no number is the client's fault, refused with a challenge.
    const std::string reply = server.exchange(
        getWith("Authorization: Bearer " + server.token({{"exp", picojson::value("tomorrow")}})));
    EXPECT_EQ(reply, kUnauthorized + "WWW-Authenticate: Bearer error_code=\"invalid_token\" "
                                     "error_message=\"invalid lifetime\"\r\nContent-Length: 44\r\n"
                                     "Content-Type: text/plain;charset=utf-8\r\n\r\n"
                                     "authorization token lifetime is not a number");
}

bool logged(Harness& server, const std::string& line) {
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        if (server.process().standardOutput().find(line + "\n") != std::string::npos)
            return true;
    }
    return false;
}

TEST(IdentityProviders, KeySetReplacedWhileRunning) {
    const IssuerKey first("2026-11");
    const IssuerKey second("2026-12");
    Harness::Model model = kElement;
    model.verification = R"("@JWKS": {"jwksFile": "$DIR/keys.json"})";
    model.files = {{"keys.json", keySet({&first})}};
    Harness server(model);
    const std::filesystem::path file = server.directory() / "keys.json";
    // The file's name as the model gives it ($DIR is written with forward slashes).
    const std::string named = "key set \"" + utf8Text(file.generic_u8string()) + "\"";
    const std::string withFirst = getWith("Authorization: Bearer " + first.token());
    const std::string withSecond = getWith("Authorization: Bearer " + second.token());
    EXPECT_EQ(Harness::statusLine(server.exchange(withFirst)), kOk);
    EXPECT_EQ(Harness::statusLine(server.exchange(withSecond)), kUnauthorized);

    // As a downloader on a timer replaces it: a temporary file renamed over the old one.
    const auto replace = [&](const std::string& content) {
        std::ofstream(server.directory() / "keys.tmp", std::ios::binary) << content;
        test::replaceFile(server.directory() / "keys.tmp", file);
    };
    replace(keySet({&second}));
    EXPECT_TRUE(server.becomes(withSecond, kOk));
    EXPECT_EQ(Harness::statusLine(server.exchange(withFirst)), kUnauthorized);
    EXPECT_TRUE(logged(server, named + " reloaded, key IDs in use: \"2026-12\""));

    // A broken set keeps the keys in use.
    replace(R"({"keys":[{"kty":"EC","kid":"x"}]})");
    EXPECT_TRUE(logged(server, named + " not reloaded, the keys in use stay: key \"x\": missing "
                                       "\"crv\""));
    EXPECT_EQ(Harness::statusLine(server.exchange(withSecond)), kOk);

    // A key ID with a line break and quotes (here as the set's JSON text writes it) is logged
    // quoted and escaped: one line, which forges no other.
    const IssuerKey odd(R"(2027\n\"forged\")");
    replace(keySet({&odd}));
    EXPECT_TRUE(logged(server, named + R"( reloaded, key IDs in use: "2027\n\"forged\"")"));
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace korvane::test
