#include "libhttp/TlsContexts.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <new>
#include <string_view>
#include <utility>

namespace korvane::libhttp {

namespace {

template <auto Free> struct Deleter {
    template <class T> void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

void freeInfos(STACK_OF(X509_INFO) * infos) {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}
using Infos = std::unique_ptr<STACK_OF(X509_INFO), Deleter<freeInfos>>;
void freeNames(STACK_OF(X509_NAME) * names) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
}
using Names = std::unique_ptr<STACK_OF(X509_NAME), Deleter<freeNames>>;

// Marks a failure to read in lastSeen, where it can never equal a content.
constexpr char kUnreadable = '\0';

// Never asks for a pass phrase: the server starts unattended, and a terminal prompt would hang it.
int noPassPhrase(char*, int, int, void*) {
    return 0;
}

// A problem with OpenSSL's reason for it appended, clearing OpenSSL's error queue.
std::string withReason(const std::string& problem) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return problem + (reason != nullptr ? reason : "unknown error");
}

// The file's bytes into `text`; why they cannot be read, when they cannot.
std::optional<std::string> readFile(const std::string& path, std::string& text) {
    const Bio bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) {
        return withReason("cannot open it: ");
    }
    text.clear();
    char buffer[4096];
    std::size_t got = 0;
    while (BIO_read_ex(bio.get(), buffer, sizeof buffer, &got) == 1) {
        text.append(buffer, got);
    }
    // Ended by the file's end, not by an error (feof's true is any value but 0).
    if (BIO_eof(bio.get()) == 0) {
        return withReason("cannot read it: ");
    }
    ERR_clear_error();
    return std::nullopt;
}

// A BIO that reads the text where it lies.
Bio reading(const std::string& text) {
    Bio bio(text.size() <= INT_MAX ? BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))
                                   : nullptr);
    if (!bio) {
        throw std::bad_alloc();
    }
    return bio;
}

// The kinds of PEM block that a certificate file holds.
struct PemBlocks {
    bool certificate = false;
    bool privateKey = false;
    bool encryptedKey = false;
};

PemBlocks pemBlocks(const std::string& text) {
    const Bio bio = reading(text);
    PemBlocks found;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
        const std::string_view kind = name;
        found.certificate = found.certificate || kind.ends_with("CERTIFICATE");
        if (kind.ends_with("PRIVATE KEY")) {
            found.privateKey = true;
            found.encryptedKey = found.encryptedKey || kind.starts_with("ENCRYPTED") ||
                                 std::string_view(header).find("ENCRYPTED") != std::string::npos;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return found;
}

// The server's certificate, its chain and its private key, all from the one PEM text. When the
// text cannot serve, what is wrong with it, in words that say what to mend; OpenSSL's own
// reasons ("unsupported", "PEM lib") leave a reader guessing.
std::optional<std::string> useCertificate(SSL_CTX* tls, const std::string& text) {
    const PemBlocks blocks = pemBlocks(text);
    if (!blocks.certificate) {
        return "it holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
    }
    if (!blocks.privateKey) {
        return "it holds no private key (no \"-----BEGIN PRIVATE KEY-----\" block): put the "
               "server's private key into the file after its certificate";
    }
    if (blocks.encryptedKey) {
        // Refused rather than its pass phrase asked for on a terminal: the server starts
        // unattended.
        return "its private key is encrypted: the server needs it without a pass phrase";
    }
    const Bio chain = reading(text);
    const Certificate own(PEM_read_bio_X509_AUX(chain.get(), nullptr, noPassPhrase, nullptr));
    if (!own || SSL_CTX_use_certificate(tls, own.get()) != 1) {
        return withReason("a certificate in it cannot be read: ");
    }
    // The certificates after the server's own are its chain.
    while (Certificate next{PEM_read_bio_X509(chain.get(), nullptr, noPassPhrase, nullptr)}) {
        if (SSL_CTX_add0_chain_cert(tls, next.get()) != 1) {
            return withReason("a certificate in it cannot be read: ");
        }
        static_cast<void>(next.release());
    }
    // The read that ends the chain finds no further block; any other error is the chain's own.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
        return withReason("a certificate in it cannot be read: ");
    }
    ERR_clear_error();
    const Bio keyText = reading(text);
    const PrivateKey key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, noPassPhrase, nullptr));
    if (!key) {
        return withReason("its private key cannot be read: ");
    }
    if (SSL_CTX_use_PrivateKey(tls, key.get()) != 1 || SSL_CTX_check_private_key(tls) != 1) {
        return withReason("its private key does not match the certificate (the first certificate "
                          "in the file must be the server's own, the key its private key): ");
    }
    return std::nullopt;
}

// Makes every handshake ask for a client certificate and verify its chain (and validity period)
// against the authorities in the PEM text; with `required`, a client that shows none is refused.
std::optional<std::string> useClientAuthorities(SSL_CTX* tls, const std::string& text,
                                                bool required) {
    if (!pemBlocks(text).certificate) {
        return "it holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
    }
    const Bio bio = reading(text);
    const Infos infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassPhrase, nullptr));
    if (!infos) {
        return withReason("a certificate in it cannot be read: ");
    }
    X509_STORE* trusted = SSL_CTX_get_cert_store(tls);
    // The authorities' names, which the handshake's request for a certificate lists, each once.
    Names names(sk_X509_NAME_new_null());
    if (!names) {
        throw std::bad_alloc();
    }
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->crl != nullptr && X509_STORE_add_crl(trusted, info->crl) != 1) {
            return withReason("a certificate in it cannot be read: ");
        }
        if (info->x509 == nullptr) {
            continue;
        }
        // Decodes its extensions now: OpenSSL does it once, at the first check that needs them,
        // and a failed allocation then marks the certificate invalid for good.
        X509_check_purpose(info->x509, -1, 0);
        if (X509_STORE_add_cert(trusted, info->x509) != 1) {
            return withReason("a certificate in it cannot be read: ");
        }
        const X509_NAME* subject = X509_get_subject_name(info->x509);
        bool listed = false;
        for (int n = 0; n < sk_X509_NAME_num(names.get()) && !listed; ++n) {
            listed = X509_NAME_cmp(sk_X509_NAME_value(names.get(), n), subject) == 0;
        }
        if (!listed) {
            X509_NAME* name = X509_NAME_dup(subject);
            if (name == nullptr || sk_X509_NAME_push(names.get(), name) == 0) {
                X509_NAME_free(name);
                throw std::bad_alloc();
            }
        }
    }
    ERR_clear_error();
    SSL_CTX_set_client_CA_list(tls, names.release());
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
    // Sessions resumed keep the certificate they were verified with; without a context, OpenSSL
    // refuses to resume them once peers are verified.
    static constexpr unsigned char kSessionContext[] = "korvane-libhttp";
    SSL_CTX_set_session_id_context(tls, kSessionContext, sizeof kSessionContext - 1);
    return std::nullopt;
}

// A server context made from the texts, or the file whose text cannot serve and why.
struct Made {
    TlsContexts::Context context;
    TlsContexts::File at = TlsContexts::File::certificate;
    std::optional<std::string> problem;
};

Made make(const std::string& certificate, const std::string* authorities, bool required) {
    Made made;
    SSL_CTX* created = SSL_CTX_new(TLS_server_method());
    if (created == nullptr) {
        throw std::bad_alloc();
    }
    made.context.reset(created, SSL_CTX_free);
    SSL_CTX* tls = made.context.get();
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    SSL_CTX_set_options(tls, SSL_OP_ALL | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(tls, SSL_MODE_RELEASE_BUFFERS);
    made.problem = useCertificate(tls, certificate);
    if (!made.problem && authorities != nullptr) {
        made.at = TlsContexts::File::clientAuthorities;
        made.problem = useClientAuthorities(tls, *authorities, required);
    }
    if (made.problem) {
        made.context.reset();
    }
    return made;
}

// How log lines name the file.
std::string described(TlsContexts::File file, const std::string& path) {
    return (file == TlsContexts::File::certificate ? "certificate file \""
                                                   : "client certificate authorities \"") +
           path + "\"";
}

} // namespace

TlsContexts::TlsContexts(Log log) : log_(std::move(log)) {}

TlsContexts::~TlsContexts() {
    stopWatching();
}

std::optional<std::string> TlsContexts::load(const TlsFiles& files) {
    watched_[index(File::certificate)].path = files.certificate;
    watched_[index(File::clientAuthorities)].path = files.clientAuthorities;
    clientRequired_ = files.clientRequired;
    std::array<std::string, kFiles> texts;
    for (std::size_t file = 0; file < kFiles; ++file) {
        const std::string& path = watched_[file].path;
        if (!path.empty()) {
            if (const std::optional<std::string> problem = readFile(path, texts[file])) {
                return "cannot use the " + described(File(file), path) + ": " + *problem;
            }
        }
    }
    const bool asking = !files.clientAuthorities.empty();
    Made made = make(texts[0], asking ? &texts[1] : nullptr, clientRequired_);
    if (made.problem) {
        return "cannot use the " + described(made.at, watched_[index(made.at)].path) + ": " +
               *made.problem;
    }
    for (std::size_t file = 0; file < kFiles; ++file) {
        watched_[file].lastSeen = texts[file];
        watched_[file].inUse = std::move(texts[file]);
    }
    const std::lock_guard hold(currentMutex_);
    current_.swap(made.context);
    return std::nullopt;
}

TlsContexts::Context TlsContexts::current() const {
    const std::lock_guard hold(currentMutex_);
    return current_;
}

void TlsContexts::startWatching(std::chrono::milliseconds interval) {
    stopWatching();
    stopping_ = false;
    watcher_ = std::thread(&TlsContexts::watch, this, interval);
}

void TlsContexts::stopWatching() {
    if (!watcher_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(watchMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void TlsContexts::watch(std::chrono::milliseconds interval) {
    std::unique_lock lock(watchMutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
        lock.unlock();
        try {
            check();
        } catch (...) {
            // Short of memory: the same content is read and tried again at the next check.
        }
        lock.lock();
    }
}

void TlsContexts::check() {
    check(File::certificate);
    check(File::clientAuthorities);
}

void TlsContexts::check(File file) {
    Watched& watched = watched_[index(file)];
    if (watched.path.empty()) {
        return;
    }
    const std::string notReloaded = described(file, watched.path) + " not reloaded, " +
                                    (file == File::certificate ? "the certificate in use stays: "
                                                               : "the authorities in use stay: ");
    std::string text;
    if (const std::optional<std::string> problem = readFile(watched.path, text)) {
        const std::string reason = kUnreadable + *problem;
        if (reason != watched.lastSeen &&
            reason == std::exchange(watched.unconfirmedFailure, reason)) {
            const std::string line = notReloaded + *problem;
            watched.lastSeen = reason;
            ++watched.failed;
            say(line);
        }
        return;
    }
    watched.unconfirmedFailure.clear();
    if (text == watched.lastSeen) {
        return;
    }
    if (text == watched.inUse) {
        // Back to the content in use (after a failed one, or a moment unreadable).
        watched.lastSeen = std::move(text);
        return;
    }
    const std::string& certificate =
        file == File::certificate ? text : watched_[index(File::certificate)].inUse;
    const std::string& authorities =
        file == File::clientAuthorities ? text : watched_[index(File::clientAuthorities)].inUse;
    const bool asking = !watched_[index(File::clientAuthorities)].path.empty();
    Made made = make(certificate, asking ? &authorities : nullptr, clientRequired_);
    if (made.problem) {
        const std::string line = notReloaded + *made.problem;
        watched.lastSeen = std::move(text);
        ++watched.failed;
        say(line);
        return;
    }
    const std::string line = described(file, watched.path) + " reloaded";
    watched.lastSeen = text;
    watched.inUse = std::move(text);
    {
        const std::lock_guard hold(currentMutex_);
        current_.swap(made.context);
    }
    // The context replaced goes with `made`, once the connections that took it have closed.
    ++watched.loaded;
    say(line);
}

void TlsContexts::say(const std::string& line) const noexcept {
    try {
        if (log_) {
            log_(line);
        }
    } catch (...) {
        // A line lost to a shortage of memory; the watcher goes on.
    }
}

} // namespace korvane::libhttp
