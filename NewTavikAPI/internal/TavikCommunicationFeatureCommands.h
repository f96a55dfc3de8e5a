// Feature command pairs: one feature of a device tied to the control application through the device channel.
// "Get" + feature name reads the setting on the serving side, "Set" + feature name writes it there; both carry
// (value, stored, error) records of signature TavikCommandCatalogue::FeatureCommandSignature<I>.
//
// One pair serves both roles: as a client, Get and Set send the commands and mirror the answer into the feature;
// as a server, the bodies bound to the commands answer a peer's request from the feature. The bodies are bound
// whatever the role and run only when a peer sends the command to this process.
//
// Life: the device channel makes its pairs after its manager exists and before RegisterServices; before it
// destroys them it makes the manager ignore the peer's requests (the manager keeps the commands, whose bodies
// point at the pair). The pair holds no lock; the feature guards its own fields.
#pragma once

#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"
#include "NewTavikAPI/TavikFeature.h"
#include "NewTavikAPI/internal/TavikFeatureTypesInternal.h"

#include <memory>
#include <string>

namespace kel {
namespace api {

template <class T, class I>
class TavikCommunicationFeatureCommands {
public:
    using Signature = TavikCommandCatalogue::FeatureCommandSignature<I>;

    // Text a client call leaves on the feature when the pair's commands could not both be registered.
    static constexpr const char* NotInitiatedMessage = "Not Initiated!";
    // Text a client call leaves when the exchange did not end with Success; the status text follows directly.
    static constexpr const char* CommunicationProblemMessage = "Communication Problem Between API and Tavik Control";

    // Makes "Get" + name and "Set" + name (the feature's name), binds the bodies and registers "Get" then "Set"
    // on manager; isInitiated() tells whether both registrations succeeded. The feature must outlive the pair.
    TavikCommunicationFeatureCommands(bool isServer, const std::shared_ptr<kel::Interprocess::CommandManager>& manager,
                                      TavikFeature<T>& feature)
        : IsServer(isServer), Feature(&feature), Manager(manager),
          GetCommand(TavikCommandCatalogue::MakeFeatureCommand<I>(TavikCommandCatalogue::GetCommandName(feature.GetName()))),
          SetCommand(TavikCommandCatalogue::MakeFeatureCommand<I>(TavikCommandCatalogue::SetCommandName(feature.GetName()))) {
        GetCommand->Body = [this](I& value, I& stored, FeatureErrorCodeInternal& error) {
            return InvokedGetBody(value, stored, error);
        };
        SetCommand->Body = [this](I& value, I& stored, FeatureErrorCodeInternal& error) {
            return InvokedSetBody(value, stored, error);
        };
        Initiated = true;
        if (!Manager || !Manager->RegisterCommand(GetCommand)) Initiated = false;
        // Attempted even after a refused "Get": a pair registers what it can.
        if (!Manager || !Manager->RegisterCommand(SetCommand)) Initiated = false;
    }

    // Releases both commands, then the manager; sends nothing and unregisters nothing.
    ~TavikCommunicationFeatureCommands() {
        GetCommand.reset();
        SetCommand.reset();
        Manager.reset();
    }
    TavikCommunicationFeatureCommands(const TavikCommunicationFeatureCommands&) = delete;
    TavikCommunicationFeatureCommands& operator=(const TavikCommunicationFeatureCommands&) = delete;

    bool isInitiated() const { return Initiated; }
    bool isServer() const { return IsServer; }

    // Client write: sends "Set" with the value and the feature's stored value. After a Success exchange the
    // feature stores the answered value (its initiated flag untouched), takes the serving side's message and the
    // serving side's result is returned. Otherwise false with "Not Initiated!" or the communication-problem text
    // on the feature, whose stored value is left as it was. Blocks up to the command's timeout.
    bool Set(const T& value, TavikFeature<T>& feature) {
        if (!Initiated) {
            feature.SetErrorMessage(NotInitiatedMessage);
            return false;
        }
        FeatureErrorCodeInternal error;
        I sent(value);
        I stored(feature.GetStoredValue());
        const bool result = SetCommand(sent, stored, error);
        return TakeAnswer(*SetCommand, stored, error, feature) && result;
    }

    // Client read: sends "Get" with a default-built value and the feature's stored value. After a Success
    // exchange as Set, returning the value the serving side read (even when it left a message); otherwise T()
    // with the message as Set.
    T Get(TavikFeature<T>& feature) {
        if (!Initiated) {
            feature.SetErrorMessage(NotInitiatedMessage);
            return T();
        }
        FeatureErrorCodeInternal error;
        I read;
        I stored(feature.GetStoredValue());
        GetCommand(read, stored, error);
        if (!TakeAnswer(*GetCommand, stored, error, feature)) return T();
        return static_cast<T>(read);
    }

    // Serving side of "Set": writes value through the feature (checks, then its setter or the local store) and
    // answers its message and stored value; value goes back as it came.
    bool InvokedSetBody(I& value, I& stored, FeatureErrorCodeInternal& error) {
        const bool written = Feature->SetValue(static_cast<T>(value));
        error = FeatureErrorCodeInternal(Feature->GetLastErrorMessage());
        stored = I(Feature->GetStoredValue());
        return written;
    }

    // Serving side of "Get": reads through the feature (T() on failure) and answers its message and stored value.
    bool InvokedGetBody(I& value, I& stored, FeatureErrorCodeInternal& error) {
        T read;
        const bool successful = Feature->ReadValue(read);
        value = I(read);
        error = FeatureErrorCodeInternal(Feature->GetLastErrorMessage());
        stored = I(Feature->GetStoredValue());
        return successful;
    }

private:
    // Mirrors a Success answer into the feature; otherwise leaves the communication-problem text. True on Success.
    static bool TakeAnswer(const kel::Interprocess::Command<Signature>& command, const I& stored,
                           const FeatureErrorCodeInternal& error, TavikFeature<T>& feature) {
        const kel::Interprocess::CommandReturnType status = command.GetLastStatus();
        if (!status) {
            feature.SetErrorMessage(CommunicationProblemMessage + static_cast<std::string>(status));
            return false;
        }
        feature.ReplaceStoredValue(static_cast<T>(stored));
        feature.SetErrorMessage(error.Message);
        return true;
    }

    bool IsServer;  // kept; no operation depends on it
    bool Initiated = false;
    TavikFeature<T>* Feature;
    std::shared_ptr<kel::Interprocess::CommandManager> Manager;
    kel::Interprocess::PCommand<Signature> GetCommand;
    kel::Interprocess::PCommand<Signature> SetCommand;
};

}  // namespace api
}  // namespace kel
