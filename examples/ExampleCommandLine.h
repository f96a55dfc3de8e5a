// The command line every example program answers alike: --help (or -h) anywhere prints the usage on standard
// output, --version the program's version, both ending with status 0; any other word that begins with '-', or
// more operands than the program takes, is refused with a message and the usage on standard error, status 2.
#pragma once

#include <iostream>
#include <string>
#include <vector>

namespace kel {
namespace examples {

struct CommandLine {
    std::vector<std::string> Operands;  // the words that are not options, in order
    int ExitStatus = -1;                // -1: go on; else the program ends with it (it has answered)
};

// program: the name printed; usage: the whole usage text, ending with a line end; maxOperands: how many
// operands the program takes at most.
inline CommandLine ReadCommandLine(int argc, char** argv, const std::string& program, const std::string& usage,
                                   std::size_t maxOperands) {
    CommandLine line;
    const std::vector<std::string> words(argv + 1, argv + argc);
    for (const std::string& word : words)
        if (word == "--help" || word == "-h") {
            std::cout << usage;
            line.ExitStatus = 0;
            return line;
        }
    for (const std::string& word : words) {
        if (word == "--version") {
            std::cout << program << " " << KEL_PROJECT_VERSION << "\n";
            line.ExitStatus = 0;
            return line;
        }
    }
    for (const std::string& word : words) {
        if (!word.empty() && word[0] == '-') {
            std::cerr << program << ": unknown option " << word << "\n" << usage;
            line.ExitStatus = 2;
            return line;
        }
        line.Operands.push_back(word);
    }
    if (line.Operands.size() > maxOperands) {
        std::cerr << program << ": too many arguments\n" << usage;
        line.ExitStatus = 2;
    }
    return line;
}

}  // namespace examples
}  // namespace kel
