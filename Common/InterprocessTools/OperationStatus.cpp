/*
 * Keeps an operation's result code together with its measured time, and holds its time limit as a
 * single number. The code alone decides equality and the conversion to bool; the duration just
 * travels along. In a limit two negative values have a special meaning, so numeric input is
 * clamped before it is stored, while the named values go in as they are.
 */
#include "Common/InterprocessTools/OperationStatus.h"

namespace kel {
namespace Interprocess {

OperationStatus::OperationStatus() : code(Failed), duration(-1.0) {}

OperationStatus::OperationStatus(Value value) : code(value), duration(-1.0) {}

OperationStatus::OperationStatus(Value value, double durationMilliseconds)
    : code(value), duration(durationMilliseconds) {}

OperationStatus& OperationStatus::operator=(Value value)
{
    code = value;
    return *this;
}

bool OperationStatus::operator==(const Value& value) const { return code == value; }

bool OperationStatus::operator==(const OperationStatus& other) const { return code == other.code; }

// Failed and TimedOut both give false; a caller that must tell them apart reads Get().
OperationStatus::operator bool() const { return code == Success; }

OperationStatus::Value OperationStatus::Get() const { return code; }

void OperationStatus::SetDuration(double durationMilliseconds) { duration = durationMilliseconds; }

double OperationStatus::GetDuration() const { return duration; }

OperationTimeout::OperationTimeout() : milliseconds(Default) {}

OperationTimeout::OperationTimeout(long long count) : milliseconds(Default) { *this = count; }

OperationTimeout::OperationTimeout(SpecialValue value) : milliseconds(static_cast<std::int64_t>(value)) {}

OperationTimeout& OperationTimeout::operator=(long long count)
{
    // For example, -5 is stored as -2, while -1 (Infinite), 0 and 250 stay as given.
    milliseconds = count < Default ? static_cast<std::int64_t>(Default) : static_cast<std::int64_t>(count);
    return *this;
}

OperationTimeout& OperationTimeout::operator=(SpecialValue value)
{
    milliseconds = static_cast<std::int64_t>(value);
    return *this;
}

OperationTimeout::operator long long() const { return milliseconds; }

bool OperationTimeout::operator==(SpecialValue value) const
{
    return milliseconds == static_cast<std::int64_t>(value);
}

}  // namespace Interprocess
}  // namespace kel
