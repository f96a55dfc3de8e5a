#include "NewTavikAPI/TavikEvent.h"

#include <boost/exception_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <exception>
#include <utility>

namespace kel {
namespace api {

namespace {

// The exception being handled, kept whole for boost::rethrow_exception and so for a future's get().
// boost::current_exception(), which boost::packaged_task uses, catches the standard exception types by their
// standard class and keeps a copy of that class only: a type derived from std::runtime_error would reach get()
// as a plain std::runtime_error. For every other type Boost 1.74 keeps the thrown object itself in a
// std::exception_ptr, wrapped in std_exception_ptr_wrapper, and boost::rethrow_exception rethrows that object.
// Doing the same for every type keeps it whole, and no thread ever holds a copy of it: Boost.Exception shares
// the data attached to copies of an exception with a count that is not atomic. (Boost.Exception has no public
// way to make an exception_ptr from a std::exception_ptr; Boost is pinned to 1.74, and the tests show a loss at
// once.)
boost::exception_ptr CurrentExceptionWhole() {
    return boost::copy_exception(boost::exception_detail::std_exception_ptr_wrapper(std::current_exception()));
}

// Starts task on a detached thread and hands back its future, which holds the task's result or its exception.
template <class Task>
boost::unique_future<bool> RunDetached(Task&& task) {
    boost::promise<bool> promise;
    boost::unique_future<bool> future = promise.get_future();
    boost::thread([promise = boost::move(promise), task = std::forward<Task>(task)]() mutable {
        try {
            promise.set_value(task());
        } catch (...) {
            promise.set_exception(CurrentExceptionWhole());
        }
    }).detach();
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
        std::vector<boost::unique_future<bool>> results;
        results.reserve(functions.size());
        for (const auto& function : functions) results.push_back(RunDetached(function));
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
