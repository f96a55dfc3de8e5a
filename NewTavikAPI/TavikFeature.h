// Features: the named, typed settings of a device. A feature is a public data member of its device
// (TavikInterface), which names it, owns it and binds two of its own virtual operations to it as getter and
// setter. Applications use a feature like a variable (conversion, assignment, comparison, member access
// through ->); the feature checks its flags, forwards to the getter or setter and keeps the text of the last
// failure. A failed read returns T(), a failed write false; both leave the reason in the last error message
// and write a warning report. Features never throw of their own; exceptions of a bound getter or setter reach
// the caller.
//
// Applications construct no features: constructors, binding and SetStoredValue are private, the flag and name
// setters protected; the device classes and the feature command pairs are friends.
//
// Thread safety: a device's features may be used from application threads and from the request threads of
// the device channel at once. Every field of a feature is guarded by one mutex per device (the device shares
// its mutex with its nine features), so a text or list value is never torn. The mutex is never held while a
// getter, setter, the owner or the diagnostics are called. The last error message is the last one any thread
// left behind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NewTavikAPI/TavikApiExport.h"
#include "NewTavikAPI/TavikDataTypes.h"
#include "NewTavikAPI/TavikFeatureTypes.h"

namespace kel {
namespace api {

// Member pointers to TavikInterface are declared below while the class is incomplete; MSVC must know its
// inheritance model here so that every translation unit agrees on their size.
#ifdef _MSC_VER
class __single_inheritance TavikInterface;
#else
class TavikInterface;
#endif
class Tavik;
class TavikScanner;
template <class T, class I>
class TavikCommunicationFeatureCommands;
template <class T>
class TavikFeature;
template <class T>
class TavikFeatureSetGet;

// The untyped base of every feature: flags, last error message, names and owner.
class TAVIK_API TavikFeatureInterface {
public:
    // Copies the flags, message, names and owner under the source's guard; the copy has a guard of its own.
    TavikFeatureInterface(const TavikFeatureInterface& other);
    TavikFeatureInterface& operator=(const TavikFeatureInterface& other);
    // Not virtual: features live as members of their device and are never deleted through this base.
    ~TavikFeatureInterface() = default;

    bool isImplemented() const;              // the feature exists on this device
    bool isEnabled() const;                  // implemented and switched on
    bool isLastOperationSuccessful() const;  // the last error message is empty
    bool isInitiated() const;                // a value has been stored locally
    std::string GetName() const;
    std::string GetLastErrorMessage() const;

    // Virtual slots 0 and 1, in this order (called through the table by the Python module).
    virtual bool CanGet() const;  // false here
    virtual bool CanSet() const;  // false here

protected:
    TavikFeatureInterface();  // not implemented, not enabled, no access, default control on

    void Enable();                           // implemented and enabled; access unchanged
    void Enable(bool get, bool set);         // enabled, access (get, set), implemented
    void Disable();                          // not enabled; implemented and access unchanged
    void SetAccessibility(bool get, bool set);  // either true makes it implemented; never clears that
    void EnableGet();
    void EnableSet();
    void DisableGet();
    void DisableSet();
    void EnableDefaultControl();
    void DisableDefaultControl();
    void SetErrorMessage(const std::string& message);  // empty: the last operation succeeded
    void SetName(const std::string& name);
    void SetTypeName(const std::string& typeName);
    void SetOwner(TavikInterface* owner);
    bool isOwnerConnected() const;       // there is an owner and it is connected
    std::string GetOwnersName() const;   // "" without an owner
    // Warning report (console log, console, log) with "[rgbi1001]" + text.
    void ErrorMessage(const std::string& text) const;

    // Makes this feature use the given guard (its device's) instead of its own.
    void ShareValueGuard(const std::shared_ptr<std::mutex>& guard);
    std::unique_lock<std::mutex> LockValues() const;
    // "" when implemented and enabled, else the reason (read under the guard).
    std::string CheckAvailable() const;

    bool Implemented = false;
    bool Enabled = false;
    std::string LastErrorMessage;
    bool GetAccess = false;
    bool SetAccess = false;
    std::string Name;
    std::string TypeName;  // nothing reads it back
    TavikInterface* Owner = nullptr;
    bool Initiated = false;
    bool DefaultControl = true;
    std::shared_ptr<std::mutex> ValueGuard;

private:
    friend class TavikInterface;
    friend class Tavik;
    friend class TavikScanner;
    template <class T, class I>
    friend class TavikCommunicationFeatureCommands;
    template <class T>
    friend class TavikFeatureSetGet;
};

// A typed feature: the locally stored value and the bound getter and setter.
template <class T>
class TAVIK_API TavikFeature : public TavikFeatureInterface {
public:
    using GetterFunction = std::function<T(TavikFeature<T>&)>;
    using SetterFunction = std::function<bool(const T&, TavikFeature<T>&)>;
    using GetterMember = T (TavikInterface::*)(TavikFeature<T>&);
    using SetterMember = bool (TavikInterface::*)(const T&, TavikFeature<T>&);

    // Reads the value: checks implemented, enabled and CanGet; with default control on and the owner not
    // connected returns the stored value; otherwise asks the getter. T() and a warning report on failure.
    T GetValue();
    // Writes the value: the same checks with CanSet; with default control on and the owner not connected only
    // stores it locally; otherwise hands it to the setter. False and a warning report on failure.
    bool SetValue(const T& value);
    // The stored value, without checks and without touching the last error message.
    T GetStoredValue() const;

    operator T();                    // GetValue()
    bool operator=(const T& value);  // SetValue(value); returns the success, not the feature
    bool operator==(const T& value);  // GetValue() == value (a full read, with its report on failure)
    bool operator!=(const T& value);
    // Reads once and returns a write-back proxy: feature->Member = x edits a copy that is written back at the
    // end of the full expression if it changed. Nothing is written back after a failed read.
    std::unique_ptr<TavikFeatureSetGet<T>> operator->();
    // Copies the stored value, the last error message, the enabled and the initiated flags; nothing else.
    TavikFeature<T>& operator=(const TavikFeature<T>& other);

    bool CanGet() const override;  // enabled, a getter bound and read access
    bool CanSet() const override;  // enabled, a setter bound and write access

private:
    TavikFeature();
    TavikFeature(const TavikFeature<T>& other);  // value, message, enabled, initiated; nothing bound

    void SetStoredValue(const T& value);  // stores it and marks the feature initiated
    // Stores the value and leaves the initiated flag alone (the command pairs mirror the peer's value).
    void ReplaceStoredValue(const T& value);
    // GetValue whose success is judged by this read's own outcome, not by a message another thread may have
    // left meanwhile. value is T() on failure.
    bool ReadValue(T& value);

    void BindGetFunction(GetterFunction getter);  // an empty function unbinds
    void BindSetFunction(SetterFunction setter);
    void BindFunctions(GetterFunction getter, SetterFunction setter);
    // Member-function forms, called virtually on owner; a null member pointer leaves that function as it was.
    void BindGetFunction(GetterMember getter, TavikInterface* owner);
    void BindSetFunction(SetterMember setter, TavikInterface* owner);
    void BindFunctions(GetterMember getter, SetterMember setter, TavikInterface* owner);

    T StoredValue = T();
    GetterFunction GetFunction;
    SetterFunction SetFunction;

    friend class TavikInterface;
    friend class Tavik;
    friend class TavikScanner;
    template <class U, class I>
    friend class TavikCommunicationFeatureCommands;
};

// The write-back proxy of TavikFeature<T>::operator->: an editable copy of the value. Its destructor writes the
// copy back through SetValue when the feature can be set, the copy differs from the snapshot and the read
// that made the proxy succeeded. The feature must outlive the proxy.
template <class T>
class TAVIK_API TavikFeatureSetGet : public T {
public:
    TavikFeatureSetGet(const T& value, TavikFeature<T>* feature);
    ~TavikFeatureSetGet();
    TavikFeatureSetGet(const TavikFeatureSetGet&) = default;
    TavikFeatureSetGet& operator=(const TavikFeatureSetGet&) = default;

    T SnapshotValue;
    TavikFeature<T>* Feature;

private:
    // False when the value came from a failed read: writing it back would replace the device's other
    // fields with defaults.
    bool ReadSucceeded = true;
    friend class TavikFeature<T>;
};

// double and bool have no members to edit: their proxy is empty and writes nothing back.
template <>
class TavikFeatureSetGet<double> {
public:
    TavikFeatureSetGet(const double&, TavikFeature<double>*) {}
};

template <>
class TavikFeatureSetGet<bool> {
public:
    TavikFeatureSetGet(const bool&, TavikFeature<bool>*) {}
};

// The instances compiled into the library.
#if TAVIK_API_LIBRARY_INSTANCES
extern template class TavikFeature<double>;
extern template class TavikFeature<bool>;
extern template class TavikFeature<TavikSize>;
extern template class TavikFeature<std::string>;
extern template class TavikFeature<TavikTriggerMode>;
extern template class TavikFeature<TavikTimeout>;
extern template class TavikFeature<TavikCapturingMode>;
extern template class TavikFeature<TavikCapturingSettings>;
extern template class TavikFeature<TavikProcessingSettings>;
extern template class TavikFeature<FrameOutputSettings>;
extern template class TavikFeature<std::vector<TavikCapturingMode>>;

extern template class TavikFeatureSetGet<TavikSize>;
extern template class TavikFeatureSetGet<std::string>;
extern template class TavikFeatureSetGet<TavikTriggerMode>;
extern template class TavikFeatureSetGet<TavikTimeout>;
extern template class TavikFeatureSetGet<TavikCapturingMode>;
extern template class TavikFeatureSetGet<TavikCapturingSettings>;
extern template class TavikFeatureSetGet<TavikProcessingSettings>;
extern template class TavikFeatureSetGet<FrameOutputSettings>;
extern template class TavikFeatureSetGet<std::vector<TavikCapturingMode>>;
#endif

}  // namespace api
}  // namespace kel
