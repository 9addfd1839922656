// A dashboard page served from another origin calls the real runner from a real browser:
// headless Chromium (Debian's chromium, installed by scripts/setup) loads the page from a plain
// HTTP server on another loopback port; the page reads, writes, reads the written value back and
// reads a refusal's status and challenge, and the test reads what the page shows. The same page
// from an origin that is not allowed gets nothing, and its write never reaches the Server. Swagger
// UI (npm's swagger-ui-dist, installed by scripts/setup) on an allowed origin loads the Server's
// description with a bearer token and reads an endpoint through its "try it out". A page reads a
// live value stream with fetch and sees a value it wrote come as a change. On Windows,
// under Wine, the tests are skipped.

#include "Harness.hpp"

#include "support/TcpConnection.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

#ifdef _WIN32
TEST(BrowserTest, RunsOnLinuxOnly) {
    GTEST_SKIP() << "the browser is Linux's chromium";
}
#else
const std::filesystem::path kChromium = "/usr/bin/chromium";

// The dashboard: it takes the Server's address and a token from its own query, reports each
// step on a line, and "done" when it is through.
constexpr const char* kPage = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>boiler</title></head>
<body><pre id="report">running</pre>
<script>
const query = new URLSearchParams(location.search);
const endpoint = query.get("server") + "/plant/setpoint";
const bearer = { Authorization: "Bearer " + query.get("token") };
async function step(name, action) {
  try { return name + ": " + await action(); }
  catch (error) { return name + ": failed (" + error.name + ")"; }
}
async function read() {
  const answer = await fetch(endpoint, { headers: bearer });
  return answer.status + " " + await answer.text();
}
(async () => {
  const lines = [];
  lines.push(await step("read", read));
  lines.push(await step("write", async () => {
    const answer = await fetch(endpoint, { method: "POST",
      headers: { ...bearer, "Content-Type": "application/json" },
      body: JSON.stringify({ value: 72.5 }) });
    return String(answer.status);
  }));
  lines.push(await step("read back", read));
  lines.push(await step("refused", async () => {
    const answer = await fetch(endpoint);
    return answer.status + " " + answer.headers.get("WWW-Authenticate");
  }));
  lines.push("done");
  document.getElementById("report").textContent = lines.join("\n");
})();
</script></body></html>
)page";

// A file a page server answers: its content type and its bytes.
struct PageFile {
    std::string type;
    std::string body;
};

// Serves pages over plain HTTP on 127.0.0.1, as a dashboard's web server would, one thread per
// connection, until destroyed: each file at its path (the query is not looked at), 404 for any
// other path (the browser's icon).
class PageServer {
public:
    explicit PageServer(std::map<std::string, PageFile> files = {{"/", {"text/html", kPage}}})
        : files_(std::move(files)), port_(freeLoopbackPort()),
          fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (fd_ < 0 ||
            bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 16) != 0)
            throw std::system_error(errno, std::generic_category(), "page server");
        acceptor_ = std::thread([this] { accept(); });
    }
    ~PageServer() {
        // Wakes the blocked accept.
        shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        close(fd_);
        const std::lock_guard lock(mutex_);
        for (std::thread& connection : connections_)
            connection.join();
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void accept() {
        for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            const std::lock_guard lock(mutex_);
            connections_.emplace_back([this, client] { answer(client); });
        }
    }

    // Reads the request head and answers the file it asks for; the client may also have opened a
    // connection it never uses.
    void answer(int client) const {
        const timeval timeout{static_cast<time_t>(kClientTimeout.count() / 1000), 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(client);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t start = head.find(' ') + 1;
        const std::string path = head.substr(start, head.find_first_of("? ", start) - start);
        const auto file = head.starts_with("GET ") ? files_.find(path) : files_.end();
        const bool found = file != files_.end();
        const std::string body = found ? file->second.body : "not found";
        const std::string reply =
            std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
            "\r\nContent-Type: " + (found ? file->second.type : "text/plain") +
            ";charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        close(client);
    }

    const std::map<std::string, PageFile> files_;
    int port_;
    int fd_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

// What the page shows once its script is through, as headless Chromium dumps the document: the
// text of its report, or the browser's output when there is none.
std::string showPage(const std::string& url) {
    const std::filesystem::path profile = makeTemporaryFolder("korvane-chromium-");
    const std::filesystem::path log = profile / "chromium.log";
    // The virtual time budget keeps the dump back until the page's requests are answered; the
    // outer timeout ends a browser that hangs.
    // Chromium's sandbox cannot run as root; anyone else keeps it.
    const std::string command = "timeout -k 10 120 " + kChromium.string() + " --headless=new" +
                                (geteuid() == 0 ? " --no-sandbox" : "") +
                                " --disable-gpu --no-first-run --ignore-certificate-errors"
                                " --user-data-dir='" +
                                (profile / "profile").string() +
                                "' --virtual-time-budget=60000 --dump-dom '" + url + "' 2>'" +
                                log.string() + "'";
    std::string dom;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            dom.append(buffer, n);
        pclose(pipe);
    }
    const std::string open = "<pre id=\"report\">";
    const std::size_t start = dom.find(open);
    const std::size_t end = dom.find("</pre>", start);
    std::string shown;
    if (start != std::string::npos && end != std::string::npos) {
        shown = dom.substr(start + open.size(), end - start - open.size());
    } else {
        std::FILE* file = std::fopen(log.string().c_str(), "r");
        shown = "no report; document:\n" + dom + "\nchromium's output:\n";
        if (file != nullptr) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
                shown.append(buffer, n);
            std::fclose(file);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    return shown;
}

TEST(BrowserTest, PageOfAnAllowedOriginReadsWritesAndSeesRefusals) {
    ASSERT_TRUE(std::filesystem::exists(kChromium))
        << kChromium << " is missing: scripts/setup installs Debian's chromium";
    const PageServer allowed;
    const PageServer other;
    Harness server({.elements = R"("setpoint": {"type": "double", "value": 1.5})",
                    .endpoints = R"("/plant/setpoint": "setpoint")",
                    .serverMembers = R"("allowedOrigins": [")" + allowed.origin() + R"("])",
                    .authentication = R"("realm": "plant")"});
    const std::string query =
        "/?server=https://127.0.0.1:" + std::to_string(server.port()) + "&token=" + server.token();
    const std::string readSetpoint = "GET /plant/setpoint HTTP/1.1\r\nHost: localhost\r\n"
                                     "Authorization: Bearer " +
                                     server.token() + "\r\n\r\n";

    // The browser refuses the preflight and every answer: the page learns nothing, and its
    // write is never sent.
    EXPECT_EQ(showPage(other.origin() + query), "read: failed (TypeError)\n"
                                                "write: failed (TypeError)\n"
                                                "read back: failed (TypeError)\n"
                                                "refused: failed (TypeError)\n"
                                                "done");
    EXPECT_TRUE(server.exchange(readSetpoint).ends_with(R"({"value":1.5,"quality":"good"})"));

    EXPECT_EQ(showPage(allowed.origin() + query), "read: 200 {\"value\":1.5,\"quality\":\"good\"}\n"
                                                  "write: 204\n"
                                                  "read back: 200 "
                                                  "{\"value\":72.5,\"quality\":\"good\"}\n"
                                                  "refused: 401 Bearer realm=\"plant\"\n"
                                                  "done");
    EXPECT_TRUE(server.exchange(readSetpoint).ends_with(R"({"value":72.5,"quality":"good"})"));
}
// A page that reads the setpoint's live value stream with fetch and its body's ReadableStream
// (EventSource cannot send the bearer token): it reports the snapshot, writes a value, reports
// the change that the stream brings, and stops reading.
constexpr const char* kStreamPage = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>live</title></head>
<body><pre id="report">running</pre>
<script>
const query = new URLSearchParams(location.search);
const endpoint = query.get("server") + "/plant/setpoint";
const bearer = { Authorization: "Bearer " + query.get("token") };
const lines = [];
const report = () => { document.getElementById("report").textContent = lines.join("\n"); };
(async () => {
  try {
    const answer = await fetch(endpoint, { headers: { ...bearer, Accept: "text/event-stream" } });
    lines.push(answer.status + " " + answer.headers.get("Content-Type"));
    report();
    const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
    let text = "";
    while (lines.length < 3) {
      const { value, done } = await reader.read();
      if (done) break;
      text += value;
      let end;
      while ((end = text.indexOf("\n\n")) >= 0) {
        const fields = Object.fromEntries(text.slice(0, end).split("\n")
          .filter((line) => !line.startsWith(":")).map((line) => line.split(/: (.*)/s)));
        text = text.slice(end + 2);
        if (!fields.data) continue;
        lines.push(fields.event + ": " + fields.data);
        report();
        if (fields.event === "snapshot") {
          await fetch(endpoint, { method: "POST",
            headers: { ...bearer, "Content-Type": "application/json" },
            body: JSON.stringify({ value: 72.5 }) });
          // The headless browser's virtual time stands still only while a request is on its
          // way, which a stream being read is not: reads keep it waiting for the change.
          (async () => { while (lines.length < 3) await fetch(endpoint, { headers: bearer }); })();
        }
      }
    }
    await reader.cancel();
  } catch (error) {
    lines.push("failed (" + error.name + ")");
  }
  lines.push("done");
  report();
})();
</script></body></html>
)page";

TEST(BrowserTest, PageOfAnAllowedOriginReadsALiveValueStream) {
    ASSERT_TRUE(std::filesystem::exists(kChromium))
        << kChromium << " is missing: scripts/setup installs Debian's chromium";
    const PageServer allowed({{"/", {"text/html", kStreamPage}}});
    Harness server({.elements = R"("setpoint": {"type": "double", "value": 1.5})",
                    .endpoints = R"("/plant/setpoint": "setpoint")",
                    .serverMembers = R"("liveValues": {"samplingInterval": 50},
                                        "allowedOrigins": [")" +
                                     allowed.origin() + R"("])"});
    EXPECT_EQ(showPage(allowed.origin() + "/?server=https://127.0.0.1:" +
                       std::to_string(server.port()) + "&token=" + server.token()),
              "200 text/event-stream\n"
              "snapshot: {\"value\":1.5,\"quality\":\"good\"}\n"
              "change: {\"value\":72.5,\"quality\":\"good\"}\n"
              "done");
}

// Swagger UI's page: it loads the description with the token of its own query, authorizes
// with the same token as the description's bearer scheme, then opens the endpoint's read, presses
// "Try it out" and "Execute" as a person would, and reports the answer Swagger UI received.
constexpr const char* kSwaggerPage = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>plant</title>
<link rel="stylesheet" href="/swagger-ui.css"></head>
<body><pre id="report">running</pre><div id="ui"></div>
<script src="/swagger-ui-bundle.js"></script>
<script>
const query = new URLSearchParams(location.search);
const token = query.get("token");
const report = (text) => { document.getElementById("report").textContent = text; };
// Waits for an element of the page Swagger UI builds, then clicks it.
function press(selector, then, tries = 200) {
  const element = document.querySelector(selector);
  if (element) { element.click(); then(); return; }
  if (tries === 0) { report("no " + selector); return; }
  setTimeout(() => press(selector, then, tries - 1), 50);
}
const ui = SwaggerUIBundle({
  url: query.get("server") + "/.openapi",
  dom_id: "#ui",
  requestInterceptor: (request) => {
    if (request.url.endsWith("/.openapi"))
      request.headers.Authorization = "Bearer " + token;
    return request;
  },
  responseInterceptor: (response) => {
    if (response.url.endsWith("/plant/setpoint"))
      report(response.status + " " + response.text + "\ndone");
    return response;
  },
  onComplete: () => {
    ui.preauthorizeApiKey("bearerToken", token);
    const operation = "#operations-default-get_plant_setpoint";
    press(operation + " .opblock-summary-control", () =>
      press(operation + " .try-out__btn", () =>
        press(operation + " .execute", () => {})));
  },
});
</script></body></html>
)page";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST(BrowserTest, SwaggerUiLoadsTheDescriptionAndReadsAnEndpoint) {
    ASSERT_TRUE(std::filesystem::exists(kChromium))
        << kChromium << " is missing: scripts/setup installs Debian's chromium";
    const std::filesystem::path dist =
        std::filesystem::path(KORVANE_OPENAPI_TOOLS) / "node_modules/swagger-ui-dist";
    ASSERT_TRUE(std::filesystem::exists(dist / "swagger-ui-bundle.js"))
        << dist << " is missing: scripts/setup installs it";
    const PageServer swagger(
        {{"/", {"text/html", kSwaggerPage}},
         {"/swagger-ui-bundle.js", {"text/javascript", readFile(dist / "swagger-ui-bundle.js")}},
         {"/swagger-ui.css", {"text/css", readFile(dist / "swagger-ui.css")}}});
    Harness server({.elements = R"("setpoint": {"type": "double", "value": 1.5})",
                    .endpoints = R"("/plant/setpoint": "setpoint")",
                    .serverMembers = R"("descriptionPath": "/.openapi", "allowedOrigins": [")" +
                                     swagger.origin() + R"("])"});
    EXPECT_EQ(showPage(swagger.origin() + "/?server=https://127.0.0.1:" +
                       std::to_string(server.port()) + "&token=" + server.token()),
              "200 {\"value\":1.5,\"quality\":\"good\"}\ndone");
}
#endif

} // namespace
} // namespace korvane::test
