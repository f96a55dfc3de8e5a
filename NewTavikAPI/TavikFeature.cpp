/*
 * Checks, forwards and records reads and writes of device settings, each with a local value,
 * access flags, a last error text and two bound functions. A read or write tests the flags, clears
 * the old error text, then either uses the local value, when default control is on and no
 * connected owner exists, or calls the bound function with no lock held. The arrow operator
 * performs a read and hands out an editable copy, whose destructor sends a changed value through
 * the normal write. Several features may share one mutex, so it is held only for short field
 * accesses and never nested.
 */
#include "NewTavikAPI/TavikFeature.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include "Common/Diagnostics/KelvaronReports.h"
#include "NewTavikAPI/TavikInterface.h"

namespace kel {
namespace api {

namespace {

// These texts become the last error message. They must stay non-empty, because an empty string is
// how CheckAvailable and the last error message express success.
const char* const NotImplementedMessage = "Feature is not Implemented";
const char* const NotEnabledMessage = "Feature is not Enabled";
const char* const CanNotReadMessage = "Feature can not be read";
const char* const CanNotSetMessage = "Feature can not be set";

// Equality used by the comparisons and the write-back proxy.
template <class T>
bool FeatureValuesEqual(const T& left, const T& right) {
    // The comparison is exact and has no tolerance for double: a feature reading 0.1 + 0.2 does
    // not equal 0.3.
    return left == right;
}

// A trigger mode compares by its int: Value has int as its underlying type, so any stored int compares.
template <>
bool FeatureValuesEqual<TavikTriggerMode>(const TavikTriggerMode& left, const TavikTriggerMode& right) {
    return static_cast<int>(static_cast<TavikTriggerMode::Value>(left)) ==
           static_cast<int>(static_cast<TavikTriggerMode::Value>(right));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// TavikFeatureInterface

TavikFeatureInterface::TavikFeatureInterface() : ValueGuard(std::make_shared<std::mutex>()) {}

// The fields are assigned in the body, not in the initializer list, because the source's guard has
// to be taken before the first of them is read. The new object needs no lock, as no other thread
// can know it yet.
TavikFeatureInterface::TavikFeatureInterface(const TavikFeatureInterface& other)
    : ValueGuard(std::make_shared<std::mutex>()) {
    auto lock = other.LockValues();
    Implemented = other.Implemented;
    Enabled = other.Enabled;
    LastErrorMessage = other.LastErrorMessage;
    GetAccess = other.GetAccess;
    SetAccess = other.SetAccess;
    Name = other.Name;
    TypeName = other.TypeName;
    Owner = other.Owner;
    Initiated = other.Initiated;
    DefaultControl = other.DefaultControl;
}

TavikFeatureInterface& TavikFeatureInterface::operator=(const TavikFeatureInterface& other) {
    if (this == &other) return *this;
    // Features of one device share a non-recursive mutex, so holding both guards at once would
    // deadlock. The temporary releases the source's guard before this object's guard is taken.
    const TavikFeatureInterface copy(other);  // read under the source's guard only
    auto lock = LockValues();
    Implemented = copy.Implemented;
    Enabled = copy.Enabled;
    LastErrorMessage = copy.LastErrorMessage;
    GetAccess = copy.GetAccess;
    SetAccess = copy.SetAccess;
    Name = copy.Name;
    TypeName = copy.TypeName;
    Owner = copy.Owner;
    Initiated = copy.Initiated;
    DefaultControl = copy.DefaultControl;
    return *this;
}

// The caller keeps the returned lock in a local variable, and the guard is released when that
// variable goes out of scope. The mutex is not recursive: code holding the lock must not call
// another method that locks, not even GetName, on this feature or on one sharing its guard.
std::unique_lock<std::mutex> TavikFeatureInterface::LockValues() const {
    return std::unique_lock<std::mutex>(*ValueGuard);
}

// The pointer is swapped without any lock, since the guard protects the other fields but not
// itself. Call this before other threads use the feature. A null guard keeps the current one, so
// LockValues has a mutex to lock.
void TavikFeatureInterface::ShareValueGuard(const std::shared_ptr<std::mutex>& guard) {
    if (guard) ValueGuard = guard;
}

bool TavikFeatureInterface::isImplemented() const {
    auto lock = LockValues();
    return Implemented;
}

bool TavikFeatureInterface::isEnabled() const {
    auto lock = LockValues();
    // Both flags count because Enabled can be true while Implemented is false, as in a copy made
    // by the typed copy constructor.
    return Implemented && Enabled;
}

bool TavikFeatureInterface::isLastOperationSuccessful() const {
    auto lock = LockValues();
    // This also holds before the first operation, when the message is still empty.
    return LastErrorMessage.empty();
}

bool TavikFeatureInterface::isInitiated() const {
    auto lock = LockValues();
    return Initiated;
}

std::string TavikFeatureInterface::GetName() const {
    auto lock = LockValues();
    return Name;
}

std::string TavikFeatureInterface::GetLastErrorMessage() const {
    auto lock = LockValues();
    return LastErrorMessage;
}

bool TavikFeatureInterface::CanGet() const { return false; }
bool TavikFeatureInterface::CanSet() const { return false; }

// Access flags start out false, so a new feature enabled this way still refuses reads with
// "Feature can not be read" until read access is granted and a getter is bound.
void TavikFeatureInterface::Enable() {
    auto lock = LockValues();
    Implemented = true;
    Enabled = true;
}

void TavikFeatureInterface::Enable(bool get, bool set) {
    // All four flags change under one lock, so no other thread finds the feature enabled with its
    // former access.
    auto lock = LockValues();
    Enabled = true;
    GetAccess = get;
    SetAccess = set;
    Implemented = true;
}

void TavikFeatureInterface::Disable() {
    auto lock = LockValues();
    Enabled = false;
}

void TavikFeatureInterface::SetAccessibility(bool get, bool set) {
    auto lock = LockValues();
    GetAccess = get;
    SetAccess = set;
    // Enabled is untouched: after SetAccessibility(true, false) a new feature is implemented but
    // still fails with "Feature is not Enabled".
    if (get || set) Implemented = true;
}

void TavikFeatureInterface::EnableGet() {
    auto lock = LockValues();
    GetAccess = true;
    Implemented = true;
}

void TavikFeatureInterface::EnableSet() {
    auto lock = LockValues();
    SetAccess = true;
    Implemented = true;
}

void TavikFeatureInterface::DisableGet() {
    auto lock = LockValues();
    GetAccess = false;
}

void TavikFeatureInterface::DisableSet() {
    auto lock = LockValues();
    SetAccess = false;
}

void TavikFeatureInterface::EnableDefaultControl() {
    auto lock = LockValues();
    DefaultControl = true;
}

void TavikFeatureInterface::DisableDefaultControl() {
    auto lock = LockValues();
    DefaultControl = false;
}

void TavikFeatureInterface::SetErrorMessage(const std::string& message) {
    auto lock = LockValues();
    LastErrorMessage = message;
}

void TavikFeatureInterface::SetName(const std::string& name) {
    auto lock = LockValues();
    Name = name;
}

void TavikFeatureInterface::SetTypeName(const std::string& typeName) {
    auto lock = LockValues();
    TypeName = typeName;
}

void TavikFeatureInterface::SetOwner(TavikInterface* owner) {
    auto lock = LockValues();
    Owner = owner;
}

bool TavikFeatureInterface::isOwnerConnected() const {
    TavikInterface* owner = nullptr;
    {
        // Only the pointer is copied under the guard. The owner may use features sharing this
        // mutex while it answers, which would deadlock if the guard were still held. The owner
        // must therefore stay alive until the call below returns.
        auto lock = LockValues();
        owner = Owner;
    }
    return owner != nullptr && owner->isConnected();
}

std::string TavikFeatureInterface::GetOwnersName() const {
    TavikInterface* owner = nullptr;
    {
        auto lock = LockValues();
        owner = Owner;
    }
    return owner != nullptr ? owner->GetName() : std::string();
}

void TavikFeatureInterface::ErrorMessage(const std::string& text) const { ReportWarning("[rgbi1001]" + text); }

std::string TavikFeatureInterface::CheckAvailable() const {
    auto lock = LockValues();
    // The order decides the reason: a feature that is neither implemented nor enabled is reported
    // as not implemented.
    if (!Implemented) return NotImplementedMessage;
    if (!Enabled) return NotEnabledMessage;
    return std::string();
}

// ---------------------------------------------------------------------------------------------------------
// TavikFeature<T>

template <class T>
TavikFeature<T>::TavikFeature() {
    TypeName = typeid(T).name();
}

// Delegating to the default constructor leaves the copy not implemented, without access, owner,
// name or functions. It serves as a value holder: GetStoredValue works, while GetValue fails with
// "Feature is not Implemented".
template <class T>
TavikFeature<T>::TavikFeature(const TavikFeature<T>& other) : TavikFeature() {
    auto lock = other.LockValues();
    LastErrorMessage = other.LastErrorMessage;
    Enabled = other.Enabled;
    StoredValue = other.StoredValue;
    Initiated = other.Initiated;
}

template <class T>
TavikFeature<T>& TavikFeature<T>::operator=(const TavikFeature<T>& other) {
    if (this == &other) return *this;
    std::string message;
    bool enabled = false;
    T value = T();
    bool initiated = false;
    {
        // The source is copied into locals and its guard released before this feature's guard is
        // taken. Two features of one device share that mutex, and locking it twice would deadlock.
        auto lock = other.LockValues();
        message = other.LastErrorMessage;
        enabled = other.Enabled;
        value = other.StoredValue;
        initiated = other.Initiated;
    }
    auto lock = LockValues();
    LastErrorMessage = std::move(message);
    Enabled = enabled;
    StoredValue = std::move(value);
    Initiated = initiated;
    return *this;
}

template <class T>
bool TavikFeature<T>::ReadValue(T& value) {
    // Resetting the result first means that each failing return, and an exception from the getter,
    // leaves T() in it.
    value = T();
    const auto fail = [this](const std::string& reason) {
        // GetOwnersName and GetName both take the guard, so this lambda must be called without
        // holding it.
        ErrorMessage("Error in " + GetOwnersName() + "." + GetName() + ".GetValue(): " + reason);
        return false;
    };

    std::string failure = CheckAvailable();
    // CanGet is asked only after CheckAvailable passes, because it also returns false for a
    // missing or disabled feature and would hide the more precise reason.
    if (failure.empty() && !CanGet()) failure = CanNotReadMessage;
    if (!failure.empty()) {
        SetErrorMessage(failure);
        return fail(failure);
    }

    // The guard is never held while the owner or the getter run: they may use other features of the device.
    GetterFunction getter;
    bool localOnly = false;
    {
        auto lock = LockValues();
        // The getter reports failure by leaving a message, so an old one has to go first or a good
        // read would be taken for a failed one.
        LastErrorMessage.clear();
        localOnly = DefaultControl;
        // The call uses a copy of the function, so rebinding the getter from another thread cannot
        // destroy it while it runs.
        getter = GetFunction;
    }
    // A feature without an owner counts as not connected and also takes this path. The stored
    // value is returned even if nothing was ever stored, in which case it is T().
    if (localOnly && !isOwnerConnected()) {
        value = GetStoredValue();
        return true;
    }
    if (!getter) {  // unbound since CanGet was asked
        SetErrorMessage(CanNotReadMessage);
        return fail(CanNotReadMessage);
    }
    T read = getter(*this);
    failure = GetLastErrorMessage();
    if (!failure.empty()) return fail(failure);  // the getter's value is dropped
    value = std::move(read);
    return true;
}

template <class T>
T TavikFeature<T>::GetValue() {
    // The outcome of ReadValue is dropped, so a failed read looks like a genuine T(), for example
    // 0.0 for double. Callers who must tell them apart check isLastOperationSuccessful.
    T value = T();
    ReadValue(value);
    return value;
}

template <class T>
bool TavikFeature<T>::SetValue(const T& value) {
    const auto fail = [this](const std::string& reason) {
        ErrorMessage("Error in " + GetName() + ".SetValue(): " + reason);
        return false;
    };

    std::string failure = CheckAvailable();
    if (failure.empty() && !CanSet()) failure = CanNotSetMessage;
    if (!failure.empty()) {
        SetErrorMessage(failure);
        return fail(failure);
    }

    SetterFunction setter;
    bool localOnly = false;
    {
        auto lock = LockValues();
        LastErrorMessage.clear();
        localOnly = DefaultControl;
        setter = SetFunction;
    }
    if (localOnly && !isOwnerConnected()) {
        // This path skips the setter, so the value is kept exactly as given and the feature
        // becomes initiated.
        SetStoredValue(value);
        return true;
    }
    if (!setter) {  // unbound since CanSet was asked
        SetErrorMessage(CanNotSetMessage);
        return fail(CanNotSetMessage);
    }
    // The setter decides what the feature keeps; a message it leaves makes the write fail.
    const bool accepted = setter(value, *this);
    failure = GetLastErrorMessage();
    // Success needs both a true result and an empty message. A setter returning true after leaving
    // a message still makes the write fail.
    if (accepted && failure.empty()) return true;
    return fail(failure);
}

template <class T>
T TavikFeature<T>::GetStoredValue() const {
    auto lock = LockValues();
    return StoredValue;
}

template <class T>
void TavikFeature<T>::SetStoredValue(const T& value) {
    auto lock = LockValues();
    StoredValue = value;
    Initiated = true;
}

template <class T>
void TavikFeature<T>::ReplaceStoredValue(const T& value) {
    auto lock = LockValues();
    StoredValue = value;
}

template <class T>
TavikFeature<T>::operator T() {
    return GetValue();
}

template <class T>
bool TavikFeature<T>::operator=(const T& value) {
    return SetValue(value);
}

template <class T>
bool TavikFeature<T>::operator==(const T& value) {
    // After a failed read the comparison uses T(), so a bool feature that cannot be read compares
    // equal to false.
    return FeatureValuesEqual<T>(GetValue(), value);
}

template <class T>
bool TavikFeature<T>::operator!=(const T& value) {
    return !FeatureValuesEqual<T>(GetValue(), value);
}

template <class T>
std::unique_ptr<TavikFeatureSetGet<T>> TavikFeature<T>::operator->() {
    T value = T();
    // ReadValue is used instead of GetValue because the proxy has to know whether its value is
    // real.
    const bool readSucceeded = ReadValue(value);
    std::unique_ptr<TavikFeatureSetGet<T>> proxy(new TavikFeatureSetGet<T>(value, this));
    // The specializations for double and bool have no ReadSucceeded member, so this assignment
    // must not be compiled for them.
    if constexpr (!std::is_same<T, double>::value && !std::is_same<T, bool>::value) {
        proxy->ReadSucceeded = readSucceeded;
    }
    return proxy;
}

template <class T>
bool TavikFeature<T>::CanGet() const {
    auto lock = LockValues();
    // The four conditions are evaluated under one lock. The answer can be outdated once the lock
    // is released, which is why ReadValue tests its copied getter again.
    return Implemented && Enabled && static_cast<bool>(GetFunction) && GetAccess;
}

template <class T>
bool TavikFeature<T>::CanSet() const {
    auto lock = LockValues();
    return Implemented && Enabled && static_cast<bool>(SetFunction) && SetAccess;
}

template <class T>
void TavikFeature<T>::BindGetFunction(GetterFunction getter) {
    auto lock = LockValues();
    GetFunction = std::move(getter);
}

template <class T>
void TavikFeature<T>::BindSetFunction(SetterFunction setter) {
    auto lock = LockValues();
    SetFunction = std::move(setter);
}

template <class T>
void TavikFeature<T>::BindFunctions(GetterFunction getter, SetterFunction setter) {
    // One lock covers both assignments, so no thread holding the guard sees a new getter beside an
    // old setter.
    auto lock = LockValues();
    GetFunction = std::move(getter);
    SetFunction = std::move(setter);
}

template <class T>
void TavikFeature<T>::BindGetFunction(GetterMember getter, TavikInterface* owner) {
    if (getter == nullptr) return;
    // The lambda keeps the raw owner pointer and uses it at each call, so owner must be non-null
    // and outlive the binding. The explicit GetterFunction selects the other overload.
    BindGetFunction(GetterFunction([getter, owner](TavikFeature<T>& feature) { return (owner->*getter)(feature); }));
}

template <class T>
void TavikFeature<T>::BindSetFunction(SetterMember setter, TavikInterface* owner) {
    if (setter == nullptr) return;
    BindSetFunction(SetterFunction(
        [setter, owner](const T& value, TavikFeature<T>& feature) { return (owner->*setter)(value, feature); }));
}

template <class T>
void TavikFeature<T>::BindFunctions(GetterMember getter, SetterMember setter, TavikInterface* owner) {
    BindGetFunction(getter, owner);
    BindSetFunction(setter, owner);
}

// ---------------------------------------------------------------------------------------------------------
// TavikFeatureSetGet<T>

template <class T>
TavikFeatureSetGet<T>::TavikFeatureSetGet(const T& value, TavikFeature<T>* feature)
    : T(value), SnapshotValue(value), Feature(feature) {}

template <class T>
TavikFeatureSetGet<T>::~TavikFeatureSetGet() {
    // Traced for a text feature holding "ab": feature->append("c") edits the copy to "abc", the
    // snapshot stays "ab", and SetValue("abc") follows. feature->size() changes nothing, so the
    // comparison below ends the destructor without a write.
    if (!ReadSucceeded) return;
    // Without this test, editing the copy of a read-only feature would end in a failed SetValue,
    // with a warning report and a new error message.
    if (!Feature->CanSet()) return;
    const T& edited = *this;
    if (FeatureValuesEqual<T>(edited, SnapshotValue)) return;
    try {
        Feature->SetValue(edited);
    } catch (const std::exception& error) {
        // A destructor must not throw: the failure stays visible as the feature's last error message.
        Feature->SetErrorMessage(std::string("Write-back failed: ") + error.what());
    } catch (...) {
        Feature->SetErrorMessage("Write-back failed");
    }
}

// ---------------------------------------------------------------------------------------------------------
// The instances compiled into the library.

template class TavikFeature<double>;
template class TavikFeature<bool>;
template class TavikFeature<TavikSize>;
template class TavikFeature<std::string>;
template class TavikFeature<TavikTriggerMode>;
template class TavikFeature<TavikTimeout>;
template class TavikFeature<TavikCapturingMode>;
template class TavikFeature<TavikCapturingSettings>;
template class TavikFeature<TavikProcessingSettings>;
template class TavikFeature<FrameOutputSettings>;
template class TavikFeature<std::vector<TavikCapturingMode>>;

// The template bodies are in this source file, so other translation units can link only the types
// instantiated here. A new feature type needs an entry in both lists and in the matching extern
// lists of the header. double and bool are absent from this list because a proxy derives from its
// value type, which they do not allow, and the header specializes them fully.
template class TavikFeatureSetGet<TavikSize>;
template class TavikFeatureSetGet<std::string>;
template class TavikFeatureSetGet<TavikTriggerMode>;
template class TavikFeatureSetGet<TavikTimeout>;
template class TavikFeatureSetGet<TavikCapturingMode>;
template class TavikFeatureSetGet<TavikCapturingSettings>;
template class TavikFeatureSetGet<TavikProcessingSettings>;
template class TavikFeatureSetGet<FrameOutputSettings>;
template class TavikFeatureSetGet<std::vector<TavikCapturingMode>>;

}  // namespace api
}  // namespace kel
