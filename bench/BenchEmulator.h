// The emulator as a separate process for the end-to-end benchmarks: started with the given options, and handed
// back only once it has printed its READY line (it serves from then on), so that no benchmark times its start.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace bench {

class Emulator {
public:
    explicit Emulator(std::vector<std::string> options)
    {
        int output[2];
        if (pipe(output) != 0) return;
        std::vector<char*> argv;
        static char path[] = KEL_EMULATOR_PATH;
        argv.push_back(path);
        for (std::string& option : options) argv.push_back(&option[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(output[1], STDOUT_FILENO);
            close(output[0]);
            close(output[1]);
            execv(path, argv.data());
            _exit(127);
        }
        close(output[1]);
        stdout_ = fdopen(output[0], "r");
        char line[1024];
        while (pid_ > 0 && stdout_ != nullptr && std::fgets(line, sizeof line, stdout_) != nullptr) {
            if (std::string(line).rfind("READY", 0) == 0) {
                ready_ = true;
                break;
            }
        }
        // What it prints later is read and dropped, so that it never blocks on a full pipe.
        if (stdout_ != nullptr)
            drain_ = std::thread([this] {
                char rest[1024];
                while (std::fgets(rest, sizeof rest, stdout_) != nullptr) {
                }
            });
    }
    ~Emulator()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // The pipe ends with the emulator.
        if (drain_.joinable()) drain_.join();
        if (stdout_ != nullptr) std::fclose(stdout_);
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // The emulator printed READY: it serves.
    bool Ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    std::FILE* stdout_ = nullptr;
    bool ready_ = false;
    std::thread drain_;
};

}  // namespace bench
}  // namespace kel
