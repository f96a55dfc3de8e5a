// Test-side helpers for the feature tests: access to the protected and private parts of features and devices
// (through a test device derived from TavikInterface and a feature command pair of the tests' own), and a
// fixture that reads back what the console log received during the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Common/Diagnostics/KelvaronConsole.h"
#include "KelTestSupport.h"
#include "NewTavikAPI/TavikFeature.h"
#include "NewTavikAPI/TavikInterface.h"

namespace kel {
namespace test {

// The smallest device: frame retrieval is not part of these tests. Being derived from TavikInterface, it opens
// the protected parts of a device to the tests.
class MinimalDevice : public api::TavikInterface {
public:
    api::PFrame GetFrame(api::TavikTimeout) override { return nullptr; }
    api::PFrame GetFrame(api::TavikTimeout, double&, bool) override { return nullptr; }
    api::PFrame GetSpecificFrame(int, api::TavikTimeout) override { return nullptr; }

    using TavikInterface::ErrorMessage;
    using TavikInterface::EvaluateTimeout;
    using TavikInterface::LogOut;
    int TriggerDeviceFrame() { return TavikInterface::TriggerDeviceFrame(true, false); }
    bool DefaultSetTimeout(const api::TavikTimeout& value) { return TavikInterface::SetTimeout(value, Timeout); }
    api::TavikTimeout DefaultGetTimeout() { return TavikInterface::GetTimeout(Timeout); }
    void SetConnected(bool connected) { Status.Connected = connected; }
    void SetAcquiring(bool acquiring) { Status.Acquiring = acquiring; }
    static api::TavikSize (api::TavikInterface::*ResolutionGetter())(api::TavikFeature<api::TavikSize>&) {
        return &MinimalDevice::GetResolution;
    }
};

// Record type that only the tests use; the feature command pair over it is the tests' way into a feature.
struct FeatureTestRecord {};

// FeatureDatabase::GetFeatureInterface is private to the device classes. An explicit instantiation may name a
// private member, which hands its address to FeatureLookup below without a friend in the library's header.
using FeatureLookupMember =
    api::TavikFeatureInterface* (api::TavikInterface::FeatureDatabase::*)(const std::string&);
FeatureLookupMember FeatureLookup();
template <FeatureLookupMember Member>
struct FeatureLookupAccess {
    friend FeatureLookupMember FeatureLookup() { return Member; }
};
template struct FeatureLookupAccess<&api::TavikInterface::FeatureDatabase::GetFeatureInterface>;

}  // namespace test

namespace api {

// The feature command pairs may reach every part of a feature; the tests do so through a pair of their own,
// over a record type no library code uses.
template <>
class TavikCommunicationFeatureCommands<void, test::FeatureTestRecord> {
public:
    template <class T>
    static std::unique_ptr<TavikFeature<T>> MakeFeature(const std::string& name) {
        std::unique_ptr<TavikFeature<T>> feature(new TavikFeature<T>());
        feature->SetName(name);
        return feature;
    }
    template <class T>
    static std::unique_ptr<TavikFeature<T>> CopyFeature(const TavikFeature<T>& other) {
        return std::unique_ptr<TavikFeature<T>>(new TavikFeature<T>(other));
    }
    static void Enable(TavikFeatureInterface& feature, bool get, bool set) { feature.Enable(get, set); }
    static void SetAccessibility(TavikFeatureInterface& feature, bool get, bool set) {
        feature.SetAccessibility(get, set);
    }
    static void Disable(TavikFeatureInterface& feature) { feature.Disable(); }
    static void SetDefaultControl(TavikFeatureInterface& feature, bool on) {
        if (on) feature.EnableDefaultControl();
        else feature.DisableDefaultControl();
    }
    static void SetOwner(TavikFeatureInterface& feature, TavikInterface* owner) { feature.SetOwner(owner); }
    static void SetName(TavikFeatureInterface& feature, const std::string& name) { feature.SetName(name); }
    static std::string TypeName(const TavikFeatureInterface& feature) {
        auto lock = feature.LockValues();
        return feature.TypeName;
    }
    static void SetErrorMessage(TavikFeatureInterface& feature, const std::string& message) {
        feature.SetErrorMessage(message);
    }
    template <class T>
    static void SetStoredValue(TavikFeature<T>& feature, const T& value) {
        feature.SetStoredValue(value);
    }
    template <class T>
    static void Bind(TavikFeature<T>& feature, typename TavikFeature<T>::GetterFunction getter,
                     typename TavikFeature<T>::SetterFunction setter) {
        feature.BindFunctions(std::move(getter), std::move(setter));
    }
    template <class T>
    static void BindMembers(TavikFeature<T>& feature, typename TavikFeature<T>::GetterMember getter,
                            typename TavikFeature<T>::SetterMember setter, TavikInterface* owner) {
        feature.BindFunctions(getter, setter, owner);
    }

    // Device parts, through the test device.
    static TavikSize (TavikInterface::*ResolutionGetter())(TavikFeature<TavikSize>&) {
        return test::MinimalDevice::ResolutionGetter();
    }
    static bool EvaluateTimeout(test::MinimalDevice& device, TavikTimeout& timeout) {
        return device.EvaluateTimeout(timeout);
    }
    static void ErrorMessage(const test::MinimalDevice& device, const std::string& text) { device.ErrorMessage(text); }
    static bool LogOut(test::MinimalDevice& device) { return device.LogOut(); }
    static int TriggerDeviceFrame(test::MinimalDevice& device) { return device.TriggerDeviceFrame(); }
    static bool DefaultSetTimeout(test::MinimalDevice& device, const TavikTimeout& value) {
        return device.DefaultSetTimeout(value);
    }
    static TavikTimeout DefaultGetTimeout(test::MinimalDevice& device) { return device.DefaultGetTimeout(); }
    static void SetConnected(test::MinimalDevice& device, bool connected) { device.SetConnected(connected); }
    static void SetAcquiring(test::MinimalDevice& device, bool acquiring) { device.SetAcquiring(acquiring); }
    static TavikFeatureInterface* FindFeature(TavikInterface& device, const std::string& name) {
        return (device.Features.*test::FeatureLookup())(name);
    }
};

}  // namespace api

namespace test {

using FeatureAccess = api::TavikCommunicationFeatureCommands<void, FeatureTestRecord>;

// Every test in its own working directory, with access to what the console log received since the test began.
class ConsoleLogTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        DefaultKelvaronConsole::GetConsole()->FlushLogFile(false);
        logStart_ = ReadConsoleLog().size();
    }
    static std::string LogPath() { return DefaultKelvaronConsole::GetConsole()->GetLogFilePath(); }
    // The whole console log. It was opened in the working directory of the first test of this process, which may
    // have been removed since.
    static std::string ReadConsoleLog() { return ReadOpenFile(LogPath()); }
    // Text appended to the console log since SetUp.
    std::string NewConsoleText() const {
        DefaultKelvaronConsole::GetConsole()->FlushLogFile(false);
        const std::string all = ReadConsoleLog();
        return all.size() >= logStart_ ? all.substr(logStart_) : all;
    }
    static size_t CountOccurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
        return count;
    }

private:
    size_t logStart_ = 0;
};

}  // namespace test
}  // namespace kel
