#include "NewTavikAPI/TavikEvent.h"

#include <boost/thread/thread.hpp>

#include <future>
#include <thread>
#include <utility>

namespace kel {
namespace api {

namespace {

// Starts task on a detached thread and hands back its future.
template <class Task>
boost::unique_future<bool> RunDetached(Task&& task) {
    boost::packaged_task<bool> packaged(std::forward<Task>(task));
    boost::unique_future<bool> future = packaged.get_future();
    boost::thread(boost::move(packaged)).detach();
    return future;
}

// The same with a standard future, for the coordinating thread's own use: a Boost exception pointer shares the
// exception's attached data between its copies with a count that is not atomic, so the coordinating thread and a
// function's thread must not both hold copies. A standard exception pointer rethrows the one object it counts
// atomically.
std::future<bool> RunDetachedStandard(const std::function<bool()>& task) {
    std::packaged_task<bool()> packaged(task);
    std::future<bool> future = packaged.get_future();
    std::thread(std::move(packaged)).detach();
    return future;
}

}  // namespace

TavikEventInterface::~TavikEventInterface() = default;

boost::unique_future<bool> TavikEventInterface::ExecuteAsync(const FunctionList& functions) const {
    return RunDetached([functions]() {
        bool result = true;
        for (const auto& function : functions) result = function() && result;
        return result;
    });
}

boost::unique_future<bool> TavikEventInterface::ExecuteAsyncAll(const FunctionList& functions) const {
    return RunDetached([functions]() {
        std::vector<std::future<bool>> results;
        results.reserve(functions.size());
        for (const auto& function : functions) results.push_back(RunDetachedStandard(function));
        bool result = true;
        for (auto& future : results) result = future.get() && result;
        return result;
    });
}

bool TavikEventInterface::ExecuteSyncParallel(const FunctionList& functions) const {
    return ExecuteAsyncAll(functions).get();
}

}  // namespace api
}  // namespace kel
