/*
 * Builds the page in one pass over figures counted elsewhere: metricsPage makes a Page, hands it
 * to one add function for each source of figures, and takes the finished text at the end. Page
 * remembers the current family's name, so a family call has to come before its samples, and the
 * samples of one family stay together as the format wants. Sources that may be absent are tested
 * in metricsPage, and their families are then missing altogether instead of showing zero. The
 * figures are read one after another, not as one snapshot, so related ones may differ by what
 * happened in between.
 */
#include "http/MetricsPage.hpp"

#include "http/ServerConfiguration.hpp"
#include "libhttp/HttpsKit.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace korvane::plugins::webService {

namespace {

// Goes in front of the Server's own family names: "requests_total" is written as
// "korvane_webservice_requests_total".
constexpr std::string_view kPrefix = "korvane_webservice_";
// Beyond 2^53 a double no longer holds every whole number.
constexpr double kExactIntegers = 9007199254740992.0;

// Collects the page's text by appending. `name_` is the full name set by the last family call and
// is repeated on each sample line, so a sample without a family before it would have no name.
class Page {
public:
    // The HELP and TYPE lines of a family; `name` without the product's prefix unless `own` is
    // false (the process' standard figures keep their usual names).
    Page& family(std::string_view name, std::string_view type, std::string_view help,
                 bool own = true) {
        name_.assign(own ? kPrefix : std::string_view()).append(name);
        // The help text is written as it is, without escaping, so it must hold no backslash or
        // line feed; double quotes are fine on this line of the format.
        text_.append("# HELP ").append(name_).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name_).append(" ").append(type).append("\n");
        return *this;
    }
    // A sample of the current family; `labels` already formatted ("a=\"b\"") or empty.
    template <typename Number>
    Page& sample(Number value, std::string_view labels = {}, std::string_view suffix = {}) {
        // The suffix joins the name before the labels, as a histogram needs: family "x" with
        // suffix "_bucket" and label le="0.5" gives x_bucket{le="0.5"}.
        text_.append(name_).append(suffix);
        if (!labels.empty())
            text_.append("{").append(labels).append("}");
        text_.append(" ");
        // Takes a double or a std::uint64_t. Another integer type converts to both equally well,
        // so the call would be ambiguous and not compile; this is why callers wrap such figures in
        // std::uint64_t{...}.
        appendNumber(value);
        text_.append("\n");
        return *this;
    }
    // Moves the text out, so it is called once, after the last sample.
    std::string take() { return std::move(text_); }

private:
    void appendNumber(double value) {
        // Whole numbers (timestamps, counts of seconds) in full rather than with an exponent.
        if (value < kExactIntegers && value > -kExactIntegers && value == std::trunc(value)) {
            // The range test above keeps this cast from overflowing. 1700000000.0 is written
            // "1700000000", where to_chars would give "1.7e+09". NaN and the infinities fail the
            // test and go on to to_chars.
            text_.append(std::to_string(static_cast<std::int64_t>(value)));
            return;
        }
        // The shortest text that reads back as the same double takes 24 characters at most, so the
        // array is large enough for any value and the result needs no check.
        std::array<char, 32> digits;
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        text_.append(digits.data(), end);
    }
    void appendNumber(std::uint64_t value) { text_.append(std::to_string(value)); }

    std::string name_;
    std::string text_;
};

// A label value with backslash, double quote and line feed escaped, as the format asks.
std::string labelValue(std::string_view text) {
    std::string escaped;
    // Works byte by byte, which leaves UTF-8 text intact, since the bytes of its longer sequences
    // never equal one of the three escaped characters. The value a"b comes out as a\"b.
    for (const char c : text) {
        if (c == '\\' || c == '"')
            escaped.append(1, '\\').append(1, c);
        else if (c == '\n')
            escaped.append("\\n");
        else
            escaped.append(1, c);
    }
    return escaped;
}

// Gives one name="value" pair; callers join several with "," and Page adds the braces. Only the
// value is escaped, so the name must be a valid label name already.
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + labelValue(value) + "\"";
}

// The le label of a histogram bucket. Label values are compared as text, so a bound has to be
// spelled the same on each scrape; the shortest form would turn 0.0005 into "5e-04".
std::string bound(double seconds) {
    std::array<char, 32> digits;
    // Fixed notation ("0.0005"), as bounds are usually written.
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), seconds,
                                   std::chars_format::fixed)
                         .ptr;
    return label("le", std::string_view(digits.data(), end - digits.data()));
}

void addRequests(Page& page, const RequestMetrics& metrics) {
    page.family("requests_total", "counter",
                "Requests answered, by method class (read, write, batch, other) and status code");
    for (std::size_t method = 0; method < kMethodClasses; ++method) {
        // Slots below kCodes.size() stand for the status code at the same index; a slot past the
        // table is labelled "other".
        for (std::size_t slot = 0; slot < RequestMetrics::kCodeSlots; ++slot) {
            const auto methodClass = static_cast<MethodClass>(method);
            const std::uint64_t count = metrics.requests(methodClass, slot);
            // A pair of method class and code that has not occurred gets no line, which keeps the
            // page from listing the whole table of combinations. A series therefore first appears
            // with its first request.
            if (count == 0)
                continue;
            const std::string code = slot < RequestMetrics::kCodes.size()
                                         ? std::to_string(RequestMetrics::kCodes[slot])
                                         : "other";
            page.sample(count,
                        label("method", methodClassLabel(methodClass)) + "," + label("code", code));
        }
    }
}

void addRefusals(Page& page, const RequestMetrics& metrics) {
    page.family("refusals_total", "counter",
                "Requests refused for their credentials or past their budget, by reason");
    // Unlike the request counts, reasons still at zero are written too, so each series exists from
    // the first scrape.
    for (std::size_t reason = 0; reason < AuthenticationError::kReasons; ++reason) {
        const auto why = static_cast<AuthenticationError::Reason>(reason);
        page.sample(metrics.refusals(why), label("reason", refusalReasonLabel(why)));
    }
}

// The kit's histogram of request durations; its bounds are the kit's too.
void addDurations(Page& page, const korvane::libhttp::Stats& kit) {
    page.family("request_duration_seconds", "histogram",
                "Time from the request's head received to its answer's last byte written");
    // The counts are written as the kit holds them, with no summing here. The format reads le
    // buckets as cumulative, so each must already include the ones below it.
    for (std::size_t bucket = 0; bucket < korvane::libhttp::kDurationBounds; ++bucket)
        page.sample(std::uint64_t{kit.duration_buckets[bucket]}, bound(kit.duration_bounds[bucket]),
                    "_bucket");
    // The format requires the +Inf bucket to equal _count, so both are written from the same
    // field.
    page.sample(std::uint64_t{kit.duration_count}, label("le", "+Inf"), "_bucket");
    page.sample(kit.duration_sum, {}, "_sum");
    page.sample(std::uint64_t{kit.duration_count}, {}, "_count");
}

void addConnections(Page& page, const korvane::libhttp::Stats& kit) {
    page.family("connections_open", "gauge",
                "Open connections: handshaking (TLS handshake), reading (a request's head or "
                "body), waiting (a request read whole, until its answer is sent), idle (kept for "
                "the next request)");
    page.sample(std::uint64_t{kit.open_handshaking}, label("state", "handshaking"));
    page.sample(std::uint64_t{kit.open_reading}, label("state", "reading"));
    page.sample(std::uint64_t{kit.open_waiting}, label("state", "waiting"));
    page.sample(std::uint64_t{kit.open_idle}, label("state", "idle"));
    page.family("connections_accepted_total", "counter", "Connections accepted");
    page.sample(std::uint64_t{kit.accepted});
    page.family("connections_closed_total", "counter", "Connections closed, for any cause");
    page.sample(std::uint64_t{kit.closed});
    page.family("connections_dropped_total", "counter",
                "Connections refused or closed without an answer of the service, by cause");
    // The order is that of the kit's `dropped` array, as the index alone ties a label to its
    // count. A longer list than kDropCauses does not compile, but a shorter one does and leaves an
    // empty label for the causes at its end.
    static constexpr std::array<std::string_view, korvane::libhttp::kDropCauses> kCauses{
        "cap", "deadline", "slow_client", "limit", "failed", "certificate"};
    for (std::size_t cause = 0; cause < kCauses.size(); ++cause)
        page.sample(std::uint64_t{kit.dropped[cause]}, label("cause", kCauses[cause]));
    page.family("held_bytes", "gauge",
                "Request bodies, answers and read buffers held against the connections' bound");
    page.sample(std::uint64_t{kit.held_bytes});
    page.family(
        "unmarked_held_bytes", "gauge",
        "Read buffers and TLS state of connections that no granted request has marked, held "
        "against a bound of their own");
    page.sample(std::uint64_t{kit.unmarked_bytes});
}

// Replacements of the certificate files, by the setting that names the file.
void addCertificateReloads(Page& page, const korvane::libhttp::Stats& kit) {
    page.family("certificate_reloads_total", "counter",
                "Replacements of a certificate file taken into use (loaded) or refused (failed), "
                "by the setting that names the file");
    // Writes both results for one file, so loaded and failed replacements share the family and
    // differ only in the `result` label.
    const auto add = [&page](std::string_view file, unsigned long long loaded,
                             unsigned long long failed) {
        page.sample(std::uint64_t{loaded}, label("file", file) + "," + label("result", "loaded"));
        page.sample(std::uint64_t{failed}, label("file", file) + "," + label("result", "failed"));
    };
    add("serverCertificate", kit.certificate_reloads, kit.certificate_reload_failures);
    add("trustedCertificates", kit.client_ca_reloads, kit.client_ca_reload_failures);
}

void addKeySource(Page& page, const KeySourceHealth& keys) {
    // Formatted once and reused below, alone or joined with a `kind` label. The two cache counters
    // go without it.
    const std::string source = label("source", keys.source());
    page.family("token_cache_hits_total", "counter",
                "Tokens whose signature the verified-token cache had already accepted");
    page.sample(keys.hits());
    page.family("token_cache_misses_total", "counter", "Tokens whose signature had to be checked");
    page.sample(keys.misses());
    page.family("keys", "gauge", "Keys in use, by key source");
    page.sample(std::uint64_t{keys.keys()}, source);
    // Zero means there is no such time to report; written out, it would read as a load in 1970.
    // The family's header lines are left out with it, and the next refresh below is treated alike.
    if (keys.lastLoad() > 0) {
        page.family("keys_last_load_timestamp_seconds", "gauge",
                    "When the key source last loaded or fetched its keys successfully");
        page.sample(keys.lastLoad(), source);
    }
    if (keys.nextRefresh() > 0) {
        page.family("keys_next_refresh_timestamp_seconds", "gauge",
                    "When the key set is fetched next");
        page.sample(keys.nextRefresh(), source);
    }
    page.family("key_source_failures_total", "counter",
                "Failed loads or fetches of the keys, by key source and kind");
    for (std::size_t kind = 0; kind < KeySourceHealth::kFailures; ++kind) {
        const auto failure = static_cast<KeySourceHealth::Failure>(kind);
        page.sample(keys.failures(failure),
                    source + "," + label("kind", KeySourceHealth::label(failure)));
    }
}

void addAuditTrail(Page& page, const AuditLog& audit) {
    page.family("audit_files_removed_total", "counter",
                "Rotated audit trail files removed, each named by a \"removed\" record");
    page.sample(audit.removedFiles());
    page.family("audit_results_unrecorded_total", "counter",
                "Writes done whose write-result record could not be written");
    page.sample(audit.unrecordedResults());
    // Without a forwarder its four families are left out, so a collector that is not connected (0)
    // can be told from one that was never configured.
    if (const AuditForwarder* forwarder = audit.forwarder()) {
        page.family("audit_forward_sent_total", "counter",
                    "Audit records sent to the syslog collector");
        page.sample(forwarder->sent());
        page.family(
            "audit_forward_dropped_total", "counter",
            "Audit records dropped from the full forwarding queue, each named in the trail");
        page.sample(forwarder->dropped());
        page.family("audit_forward_queued", "gauge",
                    "Audit records waiting to be sent to the syslog collector");
        page.sample(std::uint64_t{forwarder->queued()});
        page.family("audit_forward_connected", "gauge",
                    "Whether the syslog collector of the audit trail is connected");
        page.sample(std::uint64_t{forwarder->connected() ? 1u : 0u});
    }
}

void addAccessLog(Page& page, const AccessLog& log) {
    page.family("access_log_dropped_lines_total", "counter",
                "Access log lines dropped because its output did not take them in time");
    page.sample(log.dropped());
}

void addLiveValues(Page& page, const LiveMetrics& live) {
    page.family("live_samples_total", "counter", "Sampling passes of the watched endpoints");
    page.sample(live.samples());
    page.family("live_sample_reads_total", "counter",
                "Endpoints read by the sampler, each once per pass however many streams watch it");
    page.sample(live.reads());
    page.family("live_sample_read_failures_total", "counter",
                "Endpoint reads of the sampler that failed");
    page.sample(live.readFailures());
    page.family("live_sampling_seconds_total", "counter", "Time the sampler spent reading");
    page.sample(live.samplingSeconds());
    page.family("live_streams_open", "gauge", "Live value streams open");
    page.sample(live.streamsOpen());
    page.family("live_events_sent_total", "counter", "Events sent on live value streams");
    page.sample(live.events());
    page.family("live_streams_ended_total", "counter", "Live value streams ended, by cause");
    // Each cause is written, also at zero, with the enumerator's value as its index.
    for (std::size_t cause = 0; cause < LiveMetrics::kEnds; ++cause) {
        const auto end = static_cast<LiveMetrics::End>(cause);
        page.sample(live.ends(end), label("cause", LiveMetrics::label(end)));
    }
}

void addProcess(Page& page, const ProcessFigures& process) {
    const auto add = [&](const auto& figure, std::string_view name, std::string_view type,
                         std::string_view help) {
        // A figure without a value leaves out its whole family, header lines included. The `false`
        // keeps the name free of the Server's prefix.
        if (figure)
            page.family(name, type, help, false).sample(*figure);
    };
    add(process.cpuSeconds, "process_cpu_seconds_total", "counter",
        "Total user and system CPU time spent in seconds.");
    add(process.startTime, "process_start_time_seconds", "gauge",
        "Start time of the process since unix epoch in seconds.");
    add(process.residentBytes, "process_resident_memory_bytes", "gauge",
        "Resident memory size in bytes.");
    add(process.virtualBytes, "process_virtual_memory_bytes", "gauge",
        "Virtual memory size in bytes.");
    add(process.openDescriptors, "process_open_fds", "gauge", "Number of open file descriptors.");
    add(process.maxDescriptors, "process_max_fds", "gauge",
        "Maximum number of open file descriptors.");
    add(process.threads, "process_threads", "gauge", "Number of OS threads in the process.");
}

} // namespace

std::string metricsPage(const ServerConfiguration& configuration,
                        const korvane::libhttp::Stats* kit, const ProcessFigures& process) {
    // The order of the calls below is the order of the page. Without the kit's figures three
    // sections are missing: durations, connections and certificate reloads.
    Page page;
    addRequests(page, configuration.metrics);
    if (kit != nullptr)
        addDurations(page, *kit);
    addRefusals(page, configuration.metrics);
    if (kit != nullptr)
        addConnections(page, *kit);
    if (kit != nullptr)
        addCertificateReloads(page, *kit);
    // The provider itself is used without a test, so it must be set; only its key source may be
    // null.
    if (const KeySourceHealth* keys = configuration.authenticationProvider->keySource())
        addKeySource(page, *keys);
    if (configuration.auditLog)
        addAuditTrail(page, *configuration.auditLog);
    if (configuration.accessLog)
        addAccessLog(page, *configuration.accessLog);
    if (configuration.liveMetrics)
        addLiveValues(page, *configuration.liveMetrics);
    addProcess(page, process);
    return page.take();
}

} // namespace korvane::plugins::webService
