#include "NewTavikAPI/TavikEvent.h"

#include <boost/exception_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <exception>
#include <future>
#include <thread>
#include <utility>

namespace kel {
namespace api {

namespace {

// The exception being handled, kept whole for boost::rethrow_exception and so for a future's get().
// boost::current_exception(), which boost::packaged_task uses, catches the standard exception types by their
// standard class and keeps a copy of that class only: a type derived from std::runtime_error would reach get()
// as a plain std::runtime_error. For every other type Boost 1.74 keeps the thrown object itself in a
// std::exception_ptr, wrapped in std_exception_ptr_wrapper, and boost::rethrow_exception rethrows that object.
// Doing the same for every type keeps it whole. (Boost.Exception has no public way to make an exception_ptr
// from a std::exception_ptr; Boost is pinned to 1.74, and the tests show a loss at once.)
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
