#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace inkvault {

/// How a diagnostic line is ranked in the system log. `standard` is the level a line gets when the
/// writer names none (written with `LOG_NOTICE`).
enum class SystemLogLevel { debug, info, standard, error, fault };

/// One diagnostic line: the subsystem and category of its channel, its level and its text.
struct SystemLogEntry {
    std::string subsystem;
    std::string category;
    SystemLogLevel level = SystemLogLevel::standard;
    std::string message;

    bool operator==(const SystemLogEntry&) const = default;
};

/// Where diagnostic lines go: `syslog(3)` in the product, a capture in tests.
class SystemLogSink {
  public:
    virtual ~SystemLogSink() = default;
    /// Writes the line; never fails towards the caller. May be called from any thread.
    virtual void write(const SystemLogEntry& entry) = 0;
};

/// Writes through `syslog(3)`: the ident is the entry's subsystem, fixed by the first line the
/// process writes (the system has one diagnostics subsystem), and the text is the message alone.
/// syslog has no category field; captures keep it.
class SyslogSink final : public SystemLogSink {
  public:
    void write(const SystemLogEntry& entry) override;
};

/// Keeps every line in memory, for tests.
class CapturingSystemLogSink final : public SystemLogSink {
  public:
    void write(const SystemLogEntry& entry) override;
    std::vector<SystemLogEntry> entries() const;
    /// The messages alone, in the order written.
    std::vector<std::string> messages() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<SystemLogEntry> entries_;
};

/// The process's sink: a `SyslogSink` unless one was set. Replacing it is meant for tests; the sink
/// must outlive its use (`ScopedSystemLogSink` restores the previous one).
SystemLogSink& currentSystemLogSink();
void setSystemLogSink(SystemLogSink* sink);

/// Puts a sink in place for its scope.
class ScopedSystemLogSink {
  public:
    explicit ScopedSystemLogSink(SystemLogSink& sink);
    ~ScopedSystemLogSink();
    ScopedSystemLogSink(const ScopedSystemLogSink&) = delete;
    ScopedSystemLogSink& operator=(const ScopedSystemLogSink&) = delete;

  private:
    SystemLogSink* previous_;
};

/// A channel of the system log: a subsystem and a category. Lines go to the current sink.
class SystemLogger {
  public:
    SystemLogger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    void log(SystemLogLevel level, std::string_view message) const;
    void standard(std::string_view message) const { log(SystemLogLevel::standard, message); }
    void error(std::string_view message) const { log(SystemLogLevel::error, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

  private:
    std::string subsystem_;
    std::string category_;
};

/// The subsystem of the system's diagnostic lines of folder access ("[diag] …").
inline constexpr std::string_view diagnosticsLogSubsystem = "dev.inkvault.diag";

}  // namespace inkvault
