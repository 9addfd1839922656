// The HTTPS kit's own ceiling: a bare civetweb server, started with the options the web service
// Server uses, whose request callback writes one fixed answer. scripts/bench compares the Server
// with it.
//
//   bare-https-server PORT CERTIFICATE RESPONSE
//
// Listens on 127.0.0.1:PORT with TLS (CERTIFICATE: one PEM file with certificate and private key)
// and answers every request with the bytes of the file RESPONSE (status line, headers and body,
// written in one call). Prints "ready" once listening; on SIGINT or SIGTERM it stops and prints
// how many requests it answered and how many connections it closed, so the caller can check that
// every request came on a connection of its own.
#include <civetweb.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string response;
std::atomic<unsigned long long> requests{0};
std::atomic<unsigned long long> connections{0};

int answer(mg_connection* connection) {
    mg_write(connection, response.data(), response.size());
    requests.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void countClosed(const mg_connection*) {
    connections.fetch_add(1, std::memory_order_relaxed);
}

// Same handling as the Server's: one line per message on standard output.
int printMessage(const mg_connection*, const char* message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT CERTIFICATE RESPONSE\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[3], std::ios::binary);
    response.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file || response.empty()) {
        std::fprintf(stderr, "cannot read the response file %s\n", argv[3]);
        return 1;
    }

    // Blocked before any thread starts, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    mg_init_library(MG_FEATURES_TLS);
    const std::string ports = std::string("127.0.0.1:") + argv[1] + "s";
    const char* options[] = {"listening_ports", ports.c_str(), "ssl_certificate", argv[2], nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = answer;
    callbacks.log_message = printMessage;
    callbacks.connection_closed = countClosed;
    mg_context* server = mg_start(&callbacks, nullptr, options);
    if (server == nullptr) {
        std::fprintf(stderr, "could not start the server\n");
        return 1;
    }
    std::fprintf(stderr, "ready\n");

    int signal = 0;
    sigwait(&stopSignals, &signal);
    mg_stop(server);
    mg_exit_library();
    std::fprintf(stderr, "requests %llu connections %llu\n", requests.load(), connections.load());
    return 0;
}
