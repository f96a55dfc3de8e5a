// Runs the command framework's self-test and prints its results to standard output.
//
//   InterprocessCommandTestRunner                      the full run on "TestChannel" (takes a long time)
//   InterprocessCommandTestRunner CHANNEL VALUES EXCHANGES CALLS
//                                                      a shorter run: CHANNEL as the managers' name, VALUES doubles
//                                                      in the large record, EXCHANGES record exchanges, CALLS
//                                                      framework calls and as many direct calls
#include "Common/InterprocessTools/InterprocessCommandTest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool ParseCount(const char* text, unsigned long long limit, unsigned long long& value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != nullptr && *end == '\0' && value <= limit;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        kel::Interprocess::InterprocessCommandTest test;
        return 0;
    }
    unsigned long long values = 0, exchanges = 0, calls = 0;
    if (argc != 5 || std::string(argv[1]).empty() || !ParseCount(argv[2], 100000000ULL, values) ||
        !ParseCount(argv[3], 1000000ULL, exchanges) || !ParseCount(argv[4], 1000000ULL, calls)) {
        std::fprintf(stderr, "usage: %s [CHANNEL VALUES EXCHANGES CALLS]\n", argv[0]);
        return 2;
    }
    kel::Interprocess::InterprocessCommandTest test(argv[1], static_cast<std::size_t>(values),
                                                    static_cast<int>(exchanges), static_cast<int>(calls));
    return 0;
}
