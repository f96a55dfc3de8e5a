// Runs a list of boolean functions away from the caller's thread and combines their results by logical AND.
// Every operation copies the list before any thread starts, so the caller's list may change or go away as soon
// as the call returns. Threads are detached at once; the future is the only link to the result. A function
// that throws puts its exception into the future, where get() rethrows that same exception object, of the type
// it was thrown with. Nothing here takes a lock: the
// functions must be safe to run with each other (parallel forms) and with the caller.
//
// The one public header that needs more than the standard library: Boost.Thread's future (Boost 1.74, linked
// with boost_thread; the TavikApi package and TavikApi.pc bring both). The library and its users must agree on
// the future's type, so this header needs Boost.Thread's default interface version 2, which names it
// boost::unique_future.
#pragma once

#include "NewTavikAPI/TavikApiExport.h"

#include <functional>
#include <vector>

#include <boost/thread/future.hpp>

#if defined(BOOST_THREAD_PROVIDES_FUTURE)
#error "NewTavikAPI/TavikEvent.h needs Boost.Thread's interface version 2 (boost::unique_future): do not set BOOST_THREAD_VERSION above 2"
#endif

namespace kel {
namespace api {

class TAVIK_API TavikEventInterface {
public:
    using FunctionList = std::vector<std::function<bool()>>;

    TavikEventInterface() = default;
    virtual ~TavikEventInterface();

    // One thread runs every function in list order (all of them, also after a false); an empty list gives
    // true. A throwing function ends the run: the rest are not called; get() rethrows its exception with the
    // type it was thrown with. Throws boost::thread_resource_error when no thread can be started.
    boost::unique_future<bool> ExecuteAsync(const FunctionList& functions) const;
    // Each function on a thread of its own, combined in index order by a coordinating thread. The first
    // exception met in index order is stored in the future; functions still running are not stopped.
    boost::unique_future<bool> ExecuteAsyncAll(const FunctionList& functions) const;
    // ExecuteAsyncAll, then waits for the combined result (rethrows a stored exception).
    bool ExecuteSyncParallel(const FunctionList& functions) const;
};

}  // namespace api
}  // namespace kel
