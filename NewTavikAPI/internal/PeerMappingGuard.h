// Reading shared memory that a peer owns. The peer can shrink the object (ftruncate) at any time; pages of our
// mapping past its new end lose their backing, and touching them raises SIGBUS, which would end this process.
// Checking the object's size before an access leaves a race, so the accesses themselves are guarded, as display
// servers guard client buffers: inside a PeerMappingGuard scope, a SIGBUS on the guarded mapping replaces the
// mapping from the faulting page to its end with private zero pages and marks the mapping lost; the access
// completes on zeros and the caller reports a failure instead of using what it read.
//
// The SIGBUS handler is installed once, on first use, and hands every other SIGBUS to the handler that was
// installed before it as the kernel would have (with that handler's sa_mask and SA_NODEFER; a SA_RESETHAND handler
// once, the default action after it), or by default ends the process as it would have without it. A handler that the application
// installs later replaces it, and then a vanished page ends the process again.
//
// On Windows no page of a view can vanish (a file with a mapped view cannot be shrunk), so the guard there does
// nothing and Lost stays false: PeerMappingGuardLinux.cpp, PeerMappingGuardWindows.cpp.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>

namespace kel {
namespace api {

// One mapping of a peer's object: its page-aligned start and length, and whether a page of it has vanished.
struct PeerMapping {
    // Sets the range; size is rounded up to whole pages. Never throws.
    void Assign(void* begin, std::size_t size) noexcept;

    unsigned char* Begin = nullptr;
    std::size_t Size = 0;
    // Set (also from the signal handler) once a page vanished; the mapping then holds zeros from there on.
    std::atomic<bool> Lost{false};
};

// Guards the accesses of this thread to one mapping for the scope's lifetime. Cheap: it sets a thread-local
// pointer. Scopes do not nest. Never throws.
class PeerMappingGuard {
public:
    explicit PeerMappingGuard(PeerMapping& mapping) noexcept;
    ~PeerMappingGuard();
    PeerMappingGuard(const PeerMappingGuard&) = delete;
    PeerMappingGuard& operator=(const PeerMappingGuard&) = delete;

    // True when a page of the mapping vanished, in this scope or before it (by any thread): what was read from
    // it is not the peer's data.
    bool Lost() const noexcept { return Mapping.Lost.load(); }

    PeerMapping& Mapping;
};

// True when a guarded access survives a vanished page: on Linux, when the SIGBUS handler is in place (installed
// once, by the first mapping assigned); false when the process keeps SIGBUS to another runtime, as AddressSanitizer
// does with handle_sigbus=2: a vanished page then ends the process with that runtime's report. Always true on
// Windows, where no page vanishes. Never throws.
bool PeerMappingGuardInstalled() noexcept;

}  // namespace api
}  // namespace kel
