#pragma once

#include <atomic>
#include <chrono>
#include <compare>

namespace inkvault {

/// A span of time in seconds, fractions kept: the duration type wherever a span is not whole
/// seconds (or minutes, hours) by nature.
using Seconds = std::chrono::duration<double>;

/// A point in time: seconds since 1970-01-01T00:00:00Z, fractions kept.
class Date {
public:
    constexpr Date() = default;
    constexpr explicit Date(double secondsSince1970) : seconds_(secondsSince1970) {}

    constexpr double timeIntervalSince1970() const { return seconds_; }
    /// Seconds from `other` to this date (negative when this date is earlier).
    constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    friend constexpr auto operator<=>(Date, Date) = default;
    friend constexpr Date operator+(Date date, double seconds) { return date.addingTimeInterval(seconds); }
    friend constexpr Date operator-(Date date, double seconds) { return date.addingTimeInterval(-seconds); }
    friend constexpr double operator-(Date lhs, Date rhs) { return lhs.timeIntervalSince(rhs); }
    template <class Rep, class Period>
    friend constexpr Date operator+(Date date, std::chrono::duration<Rep, Period> span) {
        return date + Seconds(span).count();
    }
    template <class Rep, class Period>
    friend constexpr Date operator-(Date date, std::chrono::duration<Rep, Period> span) {
        return date - Seconds(span).count();
    }

private:
    double seconds_ = 0;
};

/// Source of the current time; services take one so tests can move time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
};

/// The wall clock of the system.
class SystemClock final : public Clock {
public:
    Date now() const override;
    /// A process-wide instance for services built without an explicit clock.
    static const SystemClock& shared();
};

/// A clock that stands still until it is set or advanced; safe to use from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date(1'800'000'000)) : seconds_(start.timeIntervalSince1970()) {}

    Date now() const override { return Date(seconds_.load()); }
    void set(Date date) { seconds_.store(date.timeIntervalSince1970()); }
    void advance(Seconds span);

private:
    std::atomic<double> seconds_;
};

}  // namespace inkvault
