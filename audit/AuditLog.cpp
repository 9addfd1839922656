#include "audit/AuditLog.hpp"

#include "audit/RotatedFiles.hpp"
#include "platform/Paths.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>

namespace korvane::plugins::webService {

namespace fs = std::filesystem;

namespace {

// The last whole line of the file (without its line end), or empty. Read backwards, so a large
// file costs no more than its last line.
std::string lastLine(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    std::string tail;
    constexpr std::streamoff kChunk = 4096;
    bool skippedLineEnd = false;
    while (end > 0) {
        const std::streamoff start = std::max<std::streamoff>(0, end - kChunk);
        std::string chunk(static_cast<std::size_t>(end - start), '\0');
        in.seekg(start);
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        tail.insert(0, chunk);
        end = start;
        if (!skippedLineEnd) {
            // A last line without its line end was cut off in its write: it is not taken up.
            const auto lineEnd = tail.rfind('\n');
            if (lineEnd == std::string::npos)
                continue;
            tail.erase(lineEnd);
            skippedLineEnd = true;
        }
        const auto lineStart = tail.rfind('\n');
        if (lineStart != std::string::npos)
            return tail.substr(lineStart + 1);
    }
    return skippedLineEnd ? tail : std::string();
}

// The "seq" a record line begins with, or 0.
std::uint64_t seqOf(std::string_view line) {
    constexpr std::string_view kStart = "{\"seq\":";
    if (!line.starts_with(kStart))
        return 0;
    std::uint64_t seq = 0;
    for (std::size_t i = kStart.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        seq = seq * 10 + static_cast<std::uint64_t>(line[i] - '0');
    return seq;
}

} // namespace

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 is always there: a digest fails for want of memory alone.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

std::string rfc3339Milliseconds(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const auto day = floor<days>(milliseconds);
    const year_month_day date(day);
    const hh_mm_ss clock(milliseconds - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()),
                  int(clock.subseconds().count()));
    return text;
}

AuditLog::AuditLog(AuditLogSettings settings, std::uint16_t port, LogLine log)
    : settings_(std::move(settings)), port_(port), log_(std::move(log)) {}

AuditLog::~AuditLog() {
    closeFile();
}

void AuditLog::open() {
    const std::lock_guard lock(mutex_);
    resumeChain();
    appendLocked(AuditRecord("start"));
}

void AuditLog::close() {
    const std::lock_guard lock(mutex_);
    flushFailures(true);
    appendLocked(AuditRecord("stop"));
    closeFile();
}

std::optional<std::uint64_t> AuditLog::append(const AuditRecord& record) {
    const std::lock_guard lock(mutex_);
    flushFailures(false);
    return appendLocked(record);
}

void AuditLog::countAuthenticationFailure(std::string_view address, std::string_view reason) {
    const std::lock_guard lock(mutex_);
    flushFailures(false);
    if (failures_.empty())
        failureWindowEnd_ = Clock::now() + kFailureWindow;
    auto key = std::make_pair(std::string(address), std::string(reason));
    if (failures_.size() >= kMaxFailureKeys && !failures_.contains(key))
        key.first = "*";
    ++failures_[std::move(key)];
}

void AuditLog::flushFailures(bool force) {
    if (failures_.empty() || (!force && Clock::now() < failureWindowEnd_))
        return;
    for (const auto& [key, count] : failures_) {
        AuditRecord record("authentication-failures");
        record.text("client", key.first)
            .text("reason", key.second)
            .number("count", static_cast<std::int64_t>(count));
        appendLocked(record);
    }
    failures_.clear();
}

std::optional<std::uint64_t> AuditLog::appendLocked(const AuditRecord& record) {
    std::string line;
    line.reserve(160 + record.members().size());
    line.append("{\"seq\":").append(std::to_string(nextSeq_));
    line.append(",\"time\":\"").append(rfc3339Milliseconds(std::chrono::system_clock::now()));
    line.append("\",\"event\":\"").append(record.event());
    line.append("\",\"port\":").append(std::to_string(port_));
    line.append(record.members());
    line.append(",\"prev\":");
    if (prev_.empty())
        line.append("null");
    else
        line.append("\"").append(prev_).append("\"");
    line.push_back('}');
    if (!writeLine(line))
        return std::nullopt;
    prev_ = sha256Hex(line);
    const std::uint64_t seq = nextSeq_++;
    if (size_ >= settings_.maxBytes)
        rotate();
    return seq;
}

bool AuditLog::writeLine(const std::string& line) {
    if (!ensureOpen())
        return false;
    std::string bytes = line;
    bytes.push_back('\n');
    errno = 0;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_);
    if (written != bytes.size() || std::fflush(file_) != 0) {
        const int error = errno;
        // A part of a line would break every record after it: it is taken back where possible.
        closeFile();
        std::error_code ignored;
        if (written != 0)
            fs::resize_file(settings_.file, size_, ignored);
        reportFailure(error != 0 ? std::strerror(error) : "write failed");
        return false;
    }
    size_ += bytes.size();
    if (failing_) {
        failing_ = false;
        log_("audit log \"" + utf8Text(settings_.file) + "\" is written again");
    }
    return true;
}

bool AuditLog::ensureOpen() {
    // A file removed, replaced or cut short behind the Server's back is opened anew; the chain
    // shows the gap.
    std::error_code error;
    const std::uintmax_t onDisk = fs::file_size(settings_.file, error);
    if (file_ != nullptr && (error || onDisk != size_))
        closeFile();
    if (file_ != nullptr)
        return true;
    file_ = openForAppend(settings_.file);
    if (file_ == nullptr) {
        reportFailure(std::strerror(errno));
        return false;
    }
    size_ = fs::file_size(settings_.file, error);
    if (error) {
        closeFile();
        reportFailure(error.message());
        return false;
    }
    return true;
}

void AuditLog::closeFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void AuditLog::rotate() {
    closeFile();
    const std::error_code error = rotateFiles(settings_.file, settings_.keep);
    // The file stays in use when it cannot be renamed (on Windows while another program has it
    // open); the next record tries again.
    if (error && !rotationFailing_)
        log_("audit log \"" + utf8Text(settings_.file) +
             "\" cannot be rotated: " + error.message());
    rotationFailing_ = static_cast<bool>(error);
}

void AuditLog::resumeChain() {
    std::string line = lastLine(settings_.file);
    if (line.empty())
        line = lastLine(rotatedPath(settings_.file, 1));
    if (line.empty())
        return;
    nextSeq_ = seqOf(line) + 1;
    prev_ = sha256Hex(line);
    // A line cut off by a crash is ended, so the next record starts a line of its own.
    std::ifstream in(settings_.file, std::ios::binary | std::ios::ate);
    if (in && in.tellg() > 0) {
        in.seekg(-1, std::ios::end);
        if (in.get() != '\n' && ensureOpen()) {
            std::fputc('\n', file_);
            ++size_;
        }
    }
}

void AuditLog::reportFailure(const std::string& reason) {
    if (!failing_)
        log_("audit log \"" + utf8Text(settings_.file) + "\" cannot be written (" + reason +
             "): writes are refused until it can");
    failing_ = true;
}

} // namespace korvane::plugins::webService
