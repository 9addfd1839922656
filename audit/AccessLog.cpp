#include "audit/AccessLog.hpp"

#include "audit/AuditLog.hpp"
#include "audit/AuditRecord.hpp"
#include "audit/RotatedFiles.hpp"
#include "platform/Paths.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvane::plugins::webService {

namespace fs = std::filesystem;

AccessLog::AccessLog(AuditLogSettings settings, LogLine log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

AccessLog::~AccessLog() {
    close();
}

std::string AccessLog::line(const AccessEntry& entry, std::chrono::system_clock::time_point time) {
    std::string text = "{\"time\":\"" + rfc3339Milliseconds(time) + "\"";
    const auto member = [&text](std::string_view name, std::string_view value) {
        if (value.empty())
            return;
        text.append(",\"").append(name).append("\":");
        appendJsonString(text, value);
    };
    member("client", entry.client);
    member("method", entry.method);
    member("path", entry.path);
    member("query", entry.query);
    text.append(",\"status\":").append(std::to_string(entry.status));
    text.append(",\"bytes\":").append(std::to_string(entry.bytes));
    // Microseconds: short requests are told apart, and the figure stays a whole number.
    text.append(",\"micros\":")
        .append(std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(entry.duration).count()));
    member("sub", entry.subject);
    member("refusal", entry.refusal);
    text.append("}\n");
    return text;
}

void AccessLog::write(const AccessEntry& entry) noexcept {
    try {
        const std::string text = line(entry, std::chrono::system_clock::now());
        const std::lock_guard lock(mutex_);
        writeLine(text);
    } catch (...) {
        // Out of memory: the line is lost, the request is answered all the same.
    }
}

bool AccessLog::writeLine(const std::string& text) {
    if (settings_.file.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return true;
    }
    if (file_ != nullptr && size_ + text.size() > settings_.maxBytes) {
        std::fclose(file_);
        file_ = nullptr;
        if (const std::error_code error = rotateFiles(settings_.file, settings_.keep))
            reportFailure("cannot be rotated: " + error.message());
    }
    if (file_ == nullptr) {
        file_ = openForAppend(settings_.file);
        if (file_ == nullptr) {
            reportFailure(std::string("cannot be written: ") + std::strerror(errno));
            return false;
        }
        std::error_code error;
        size_ = fs::file_size(settings_.file, error);
    }
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
        std::fclose(file_);
        file_ = nullptr;
        reportFailure(std::string("cannot be written: ") + std::strerror(errno));
        return false;
    }
    size_ += text.size();
    if (failing_) {
        failing_ = false;
        log_("access log \"" + utf8Text(settings_.file) + "\" is written again");
    }
    return true;
}

void AccessLog::reportFailure(const std::string& reason) {
    if (failing_)
        return;
    failing_ = true;
    log_("access log \"" + utf8Text(settings_.file) + "\" " + reason);
}

void AccessLog::close() {
    const std::lock_guard lock(mutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

} // namespace korvane::plugins::webService
