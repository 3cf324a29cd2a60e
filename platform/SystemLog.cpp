/*
 * Sends each diagnostic line to whichever sink is installed at that moment. The installed sink is
 * a single atomic pointer for the process, not owned here, and null stands for the built-in syslog
 * sink. A scope object swaps the pointer and puts the old value back when it ends.
 */
#include "platform/SystemLog.hpp"

#include <atomic>

#include <syslog.h>

namespace inkvault {
namespace {

int syslogPriority(SystemLogLevel level) {
    switch (level) {
        case SystemLogLevel::debug:
            return LOG_DEBUG;
        case SystemLogLevel::info:
            return LOG_INFO;
        case SystemLogLevel::standard:
            return LOG_NOTICE;
        case SystemLogLevel::error:
            return LOG_ERR;
        case SystemLogLevel::fault:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}

std::atomic<SystemLogSink*>& installedSink() {
    static std::atomic<SystemLogSink*> sink{nullptr};
    return sink;
}

}  // namespace

void SyslogSink::write(const SystemLogEntry& entry) {
    // openlog keeps the pointer it is given, so the ident must live for the whole process.
    static const std::string ident = entry.subsystem;
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog(ident.c_str(), LOG_PID, LOG_USER); });
    ::syslog(syslogPriority(entry.level), "%s", entry.message.c_str());
}

void CapturingSystemLogSink::write(const SystemLogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<SystemLogEntry> CapturingSystemLogSink::entries() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while other threads go on
    // writing.
    return entries_;
}

std::vector<std::string> CapturingSystemLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    messages.reserve(entries_.size());
    for (const auto& entry : entries_) {
        messages.push_back(entry.message);
    }
    return messages;
}

void CapturingSystemLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

SystemLogSink& currentSystemLogSink() {
    // Loaded once, so the pointer tested is the pointer used even if another thread swaps it.
    if (SystemLogSink* sink = installedSink().load()) {
        return *sink;
    }
    static SyslogSink syslogSink;
    return syslogSink;
}

void setSystemLogSink(SystemLogSink* sink) {
    installedSink().store(sink);
}

// The old pointer may be null, and storing that back brings the syslog default back. Nested scopes
// must end in reverse order, or an outer sink is reinstalled after its scope.
ScopedSystemLogSink::ScopedSystemLogSink(SystemLogSink& sink) : previous_(installedSink().exchange(&sink)) {}

ScopedSystemLogSink::~ScopedSystemLogSink() {
    installedSink().store(previous_);
}

void SystemLogger::log(SystemLogLevel level, std::string_view message) const {
    // The view need not end in a null character; the owned string does, as syslog's %s needs.
    currentSystemLogSink().write(SystemLogEntry{subsystem_, category_, level, std::string(message)});
}

}  // namespace inkvault
