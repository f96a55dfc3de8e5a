// Runs a list of boolean functions away from the caller's thread and combines their results by logical AND.
// Every operation copies the list before any thread starts, so the caller's list may change or go away as soon
// as the call returns. Threads are detached at once; the future is the only link to the result. A function
// that throws puts its exception into the future, where get() rethrows it. Nothing here takes a lock: the
// functions must be safe to run with each other (parallel forms) and with the caller.
#pragma once

#include <functional>
#include <vector>

#include <boost/thread/future.hpp>

namespace kel {
namespace api {

class TavikEventInterface {
public:
    using FunctionList = std::vector<std::function<bool()>>;

    TavikEventInterface() = default;
    virtual ~TavikEventInterface();

    // One thread runs every function in list order (all of them, also after a false); an empty list gives
    // true. A throwing function ends the run: the rest are not called. Throws boost::thread_resource_error when
    // no thread can be started.
    boost::unique_future<bool> ExecuteAsync(const FunctionList& functions) const;
    // Each function on a thread of its own, combined in index order by a coordinating thread. The first
    // exception met in index order is stored in the future; functions still running are not stopped.
    boost::unique_future<bool> ExecuteAsyncAll(const FunctionList& functions) const;
    // ExecuteAsyncAll, then waits for the combined result (rethrows a stored exception).
    bool ExecuteSyncParallel(const FunctionList& functions) const;
};

}  // namespace api
}  // namespace kel
