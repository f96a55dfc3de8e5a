// Runs the command framework's self-test and prints its results to standard output.
//
//   InterprocessCommandTestRunner                      the full run on "TestChannel" (takes a long time)
//   InterprocessCommandTestRunner CHANNEL VALUES EXCHANGES CALLS
//                                                      a shorter run: CHANNEL as the managers' name, VALUES doubles
//                                                      in the large record, EXCHANGES record exchanges, CALLS
//                                                      framework calls and as many direct calls
#include "Common/InterprocessTools/InterprocessCommandTest.h"
#include "ExampleCommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const char* const Usage =
    "usage: InterprocessCommandTestRunner [CHANNEL VALUES EXCHANGES CALLS]\n"
    "  Runs the command framework's self-test: without arguments the full run on \"TestChannel\" (takes a long\n"
    "  time); else a shorter one with CHANNEL as the managers' name, VALUES doubles in the large record,\n"
    "  EXCHANGES record exchanges and CALLS framework calls and as many direct calls.\n"
    "  --version  print the program's version and exit\n"
    "  --help     print this text and exit\n";

bool ParseCount(const char* text, unsigned long long limit, unsigned long long& value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != nullptr && *end == '\0' && value <= limit;
}

}  // namespace

int main(int argc, char** argv) {
    const kel::examples::CommandLine line =
        kel::examples::ReadCommandLine(argc, argv, "InterprocessCommandTestRunner", Usage, 4);
    if (line.ExitStatus >= 0) return line.ExitStatus;
    const std::vector<std::string>& words = line.Operands;
    if (words.empty()) {
        kel::Interprocess::InterprocessCommandTest test;
        return 0;
    }
    unsigned long long values = 0, exchanges = 0, calls = 0;
    if (words.size() != 4 || words[0].empty() || !ParseCount(words[1].c_str(), 100000000ULL, values) ||
        !ParseCount(words[2].c_str(), 1000000ULL, exchanges) || !ParseCount(words[3].c_str(), 1000000ULL, calls)) {
        std::cerr << "InterprocessCommandTestRunner: CHANNEL VALUES EXCHANGES CALLS, the last three numbers\n" << Usage;
        return 2;
    }
    kel::Interprocess::InterprocessCommandTest test(words[0], static_cast<std::size_t>(values),
                                                    static_cast<int>(exchanges), static_cast<int>(calls));
    return 0;
}
