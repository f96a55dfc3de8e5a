// Outcome and time limit of one interprocess operation: the two plain value types that the remote memory
// service and the command framework pass around. Copyable, no ownership, no locking.
#pragma once

#include <cstdint>

namespace kel {
namespace Interprocess {

// Outcome of one remote memory request: a code and, when the caller measured it, the time it took.
class OperationStatus {
public:
    enum Value : std::int32_t {
        Success = 0,   // the peer carried the operation out
        Failed = 1,    // the peer refused it, or a local lookup found nothing
        TimedOut = 2,  // a process-shared lock or the answer did not come before the deadline
    };

    // Code Failed, duration -1 (not measured): a status nothing filled in converts to false.
    OperationStatus();
    // The given code, duration -1.
    OperationStatus(Value value);  // NOLINT: implicit on purpose, statuses are built from codes
    OperationStatus(Value value, double durationMilliseconds);

    // Replaces the code only; the duration is kept.
    OperationStatus& operator=(Value value);
    // Compare codes only; durations are ignored.
    bool operator==(const Value& value) const;
    bool operator==(const OperationStatus& other) const;
    // True only for Success.
    operator bool() const;  // NOLINT: callers test a status like a bool

    Value Get() const;
    void SetDuration(double durationMilliseconds);
    // Milliseconds; -1 when not measured, otherwise never negative.
    double GetDuration() const;

private:
    Value code;
    double duration;
};

// Time limit of an operation in milliseconds. Default (-2) stands for the owner's own default limit and is
// replaced by it before use; after that substitution any negative count means waiting without limit.
// A stored count is never below -2.
class OperationTimeout {
public:
    enum SpecialValue : int {
        Default = -2,
        Infinite = -1,
    };

    // Default (-2).
    OperationTimeout();
    // Counts below -2 are stored as -2 (the owner's default, not an unlimited wait).
    OperationTimeout(long long milliseconds);  // NOLINT: implicit on purpose, timeouts are built from numbers
    OperationTimeout(SpecialValue value);      // NOLINT
    OperationTimeout& operator=(long long milliseconds);
    OperationTimeout& operator=(SpecialValue value);

    operator long long() const;  // NOLINT: owners read the count back as a number
    bool operator==(SpecialValue value) const;

private:
    std::int64_t milliseconds;
};

}  // namespace Interprocess
}  // namespace kel
