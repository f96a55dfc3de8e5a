#include "NewTavikAPI/internal/PeerMappingGuard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kel {
namespace api {

namespace {

// The mapping the current thread guards, or null. Read by the signal handler: initial-exec, so that reading it
// there never allocates, also when the library was loaded by dlopen.
__attribute__((tls_model("initial-exec"))) thread_local PeerMapping* GuardedMapping = nullptr;

std::size_t PageSize = 4096;
// The SIGBUS action in place before ours; written before ours is installed, and afterwards only by ChainToPrevious
// when that action is one to be reset after its first call.
struct sigaction PreviousAction;

// Hands a SIGBUS that is not ours to the action that was in place before, as the kernel would have delivered it.
void ChainToPrevious(int signal, siginfo_t* info, void* context)
{
    const struct sigaction previous = PreviousAction;
    if ((previous.sa_flags & SA_RESETHAND) != 0) {
        // A one-shot handler: the kernel would have reset it to the default action before calling it, so the next
        // SIGBUS that is not ours ends the process.
        PreviousAction.sa_handler = SIG_DFL;
        PreviousAction.sa_flags = 0;
        sigemptyset(&PreviousAction.sa_mask);
    }
    // SIG_DFL and SIG_IGN are told by the handler's value whatever the flags say (the two members share storage).
    const auto handler = previous.sa_handler;
    if (handler == SIG_DFL || handler == SIG_IGN) {
        const bool sentByAProcess = info != nullptr && info->si_code <= 0;
        if (handler == SIG_IGN && sentByAProcess) return;
        // As if this handler had never been there: the default action ends the process with SIGBUS when the
        // signal, blocked while it is handled, is delivered again on return.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        ::sigaction(signal, &byDefault, nullptr);
        ::raise(signal);
        return;
    }
    // The handler runs with what the kernel would have blocked for it: the signals blocked when SIGBUS came, its
    // own sa_mask, and SIGBUS itself unless it asked for SA_NODEFER.
    sigset_t during;
    const auto* interrupted = static_cast<const ucontext_t*>(context);
    if (interrupted != nullptr) {
        during = interrupted->uc_sigmask;
    } else {
        ::pthread_sigmask(SIG_BLOCK, nullptr, &during);
    }
    sigorset(&during, &during, &previous.sa_mask);
    if ((previous.sa_flags & SA_NODEFER) != 0) {
        sigdelset(&during, signal);
    } else {
        sigaddset(&during, signal);
    }
    sigset_t ours;
    ::pthread_sigmask(SIG_SETMASK, &during, &ours);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal, info, context);
    } else {
        handler(signal);
    }
    ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
}

extern "C" void OnSigbus(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    PeerMapping* mapping = GuardedMapping;
    if (mapping != nullptr && info != nullptr) {
        auto* address = static_cast<unsigned char*>(info->si_addr);
        if (address >= mapping->Begin && address < mapping->Begin + mapping->Size) {
            // Marked first: a thread that meets the zero pages without a fault of its own learns it from the mark.
            mapping->Lost.store(true);
            auto* page = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(address) & ~(PageSize - 1));
            const std::size_t rest = static_cast<std::size_t>(mapping->Begin + mapping->Size - page);
            if (::mmap(page, rest, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
                errno = savedErrno;
                return;
            }
        }
    }
    errno = savedErrno;
    ChainToPrevious(signal, info, context);
}

bool InstallOnce() noexcept
{
    static const bool installed = [] {
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pageSize > 0) PageSize = static_cast<std::size_t>(pageSize);
        if (::sigaction(SIGBUS, nullptr, &PreviousAction) != 0) return false;
        struct sigaction action {};
        action.sa_sigaction = OnSigbus;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        // Read back: a runtime that keeps SIGBUS to itself (AddressSanitizer's handle_sigbus=2) accepts the call
        // but installs nothing.
        struct sigaction installed {};
        return ::sigaction(SIGBUS, &action, nullptr) == 0 && ::sigaction(SIGBUS, nullptr, &installed) == 0 &&
               (installed.sa_flags & SA_SIGINFO) != 0 && installed.sa_sigaction == OnSigbus;
    }();
    return installed;
}

}  // namespace

void PeerMapping::Assign(void* begin, std::size_t size) noexcept
{
    InstallOnce();
    Begin = static_cast<unsigned char*>(begin);
    Size = (size + PageSize - 1) & ~(PageSize - 1);
    Lost.store(false);
}

PeerMappingGuard::PeerMappingGuard(PeerMapping& mapping) noexcept : Mapping(mapping)
{
    GuardedMapping = &mapping;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

PeerMappingGuard::~PeerMappingGuard()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    GuardedMapping = nullptr;
}

bool PeerMappingGuardInstalled() noexcept { return InstallOnce(); }

}  // namespace api
}  // namespace kel
