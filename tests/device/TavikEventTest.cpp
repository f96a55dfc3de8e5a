// The asynchronous execution helper: AND of the results, order and completeness of the sequential form,
// concurrency of the parallel forms, exceptions carried through the futures, and the caller's list copied.
#include "NewTavikAPI/TavikEvent.h"

#include <boost/exception/exception.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <vector>

namespace kel {
namespace api {
namespace {

using Functions = TavikEventInterface::FunctionList;
constexpr auto Bound = boost::chrono::seconds(20);

enum class Form { Async, AsyncAll, SyncParallel };

// Runs functions in one form and returns the combined result (waiting at most Bound for a future).
bool RunIn(Form form, const Functions& functions) {
    TavikEventInterface events;
    if (form == Form::SyncParallel) return events.ExecuteSyncParallel(functions);
    boost::unique_future<bool> future =
        form == Form::Async ? events.ExecuteAsync(functions) : events.ExecuteAsyncAll(functions);
    EXPECT_EQ(future.wait_for(Bound), boost::future_status::ready);
    return future.get();
}

class EveryForm : public ::testing::TestWithParam<Form> {};
INSTANTIATE_TEST_SUITE_P(TavikEvent, EveryForm, ::testing::Values(Form::Async, Form::AsyncAll, Form::SyncParallel));

TEST_P(EveryForm, CombinesResultsByAnd) {
    EXPECT_TRUE(RunIn(GetParam(), {}));
    EXPECT_TRUE(RunIn(GetParam(), {[] { return true; }, [] { return true; }}));
    auto calls = std::make_shared<std::atomic<int>>(0);
    const Functions mixed = {[calls] { return ++*calls, true; }, [calls] { return ++*calls, false; },
                             [calls] { return ++*calls, true; }};
    EXPECT_FALSE(RunIn(GetParam(), mixed));
    EXPECT_EQ(calls->load(), 3) << "every function runs, also after one returned false";
}

TEST_P(EveryForm, ExceptionOfAFunctionReachesTheCaller) {
    const Functions throwing = {[] { return true; }, []() -> bool { throw std::runtime_error("broken"); }};
    EXPECT_THROW(RunIn(GetParam(), throwing), std::runtime_error);
}

// Exception types an application may throw from its functions; Code is a field only the whole object has.
struct DeviceFault : std::runtime_error {
    explicit DeviceFault(int code) : std::runtime_error("device fault"), Code(code) {}
    int Code;
};
struct BadSetting : std::invalid_argument {
    explicit BadSetting(int code) : std::invalid_argument("bad setting"), Code(code) {}
    int Code;
};
struct OwnFault : std::exception {
    explicit OwnFault(int code) : Code(code) {}
    int Code;
};
struct BoostFault : virtual boost::exception, virtual std::runtime_error {
    explicit BoostFault(int code) : std::runtime_error("boost fault"), Code(code) {}
    int Code;
};
struct NotAnException {
    int Code;
};

// get() rethrows a function's exception with the type it was thrown with, not the standard class it derives from.
template <class Thrown>
void ExpectRethrownWhole(Form form, const Thrown& thrown) {
    const char* name = typeid(Thrown).name();
    try {
        RunIn(form, {[] { return true; }, [thrown]() -> bool { throw thrown; }});
        ADD_FAILURE() << name << ": nothing thrown";
    } catch (const Thrown& caught) {
        EXPECT_EQ(typeid(caught), typeid(Thrown)) << name;
        EXPECT_EQ(caught.Code, thrown.Code) << name;
    } catch (const std::exception& other) {
        ADD_FAILURE() << name << " arrived as " << typeid(other).name() << " (" << other.what() << ")";
    } catch (...) {
        ADD_FAILURE() << name << " arrived as another type";
    }
}

TEST_P(EveryForm, ExceptionKeepsTheTypeItWasThrownWith) {
    ExpectRethrownWhole(GetParam(), DeviceFault(7));
    ExpectRethrownWhole(GetParam(), BadSetting(8));
    ExpectRethrownWhole(GetParam(), OwnFault(9));
    ExpectRethrownWhole(GetParam(), BoostFault(10));
    ExpectRethrownWhole(GetParam(), NotAnException{11});
}

TEST(TavikEvent, AsyncRunsInOrderOnOneThreadAndStopsAtAnException) {
    auto order = std::make_shared<std::vector<int>>();  // one thread writes it; the future orders the read
    TavikEventInterface events;
    boost::unique_future<bool> future = events.ExecuteAsync(
        {[order] { return order->push_back(1), true; }, [order] { return order->push_back(2), false; },
         [order] { return order->push_back(3), true; }});
    ASSERT_EQ(future.wait_for(Bound), boost::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));

    order->clear();
    boost::unique_future<bool> stopped =
        events.ExecuteAsync({[order] { return order->push_back(1), true; },
                             []() -> bool { throw std::logic_error("stop"); },
                             [order] { return order->push_back(3), true; }});
    ASSERT_EQ(stopped.wait_for(Bound), boost::future_status::ready);
    EXPECT_THROW(stopped.get(), std::logic_error);
    EXPECT_EQ(*order, (std::vector<int>{1}));
}

// Two functions that each wait for the other's signal finish only when they run at the same time.
TEST(TavikEvent, ParallelFormsRunEachFunctionOnItsOwnThread) {
    struct Rendezvous {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        bool Meet() {
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            changed.notify_all();
            return changed.wait_for(lock, std::chrono::seconds(10), [this] { return arrived >= 2; });
        }
    };
    for (const Form form : {Form::AsyncAll, Form::SyncParallel}) {
        auto meeting = std::make_shared<Rendezvous>();
        EXPECT_TRUE(RunIn(form, {[meeting] { return meeting->Meet(); }, [meeting] { return meeting->Meet(); }}));
    }
}

TEST(TavikEvent, CallersListMayGoAwayAtOnce) {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    TavikEventInterface events;
    boost::unique_future<bool> future;
    {
        Functions functions = {[open] { return open.wait(), true; }};
        future = events.ExecuteAsyncAll(functions);
        functions.clear();
    }
    gate->set_value();
    ASSERT_EQ(future.wait_for(Bound), boost::future_status::ready);
    EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace api
}  // namespace kel
