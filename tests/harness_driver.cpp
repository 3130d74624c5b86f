// Runs one command as a test runs the program, piped or at a console, and
// waits for it: a test process that the harness's own tests can stop
// meanwhile.
//   kvadrat_harness_driver GRACE_MS piped|console COMMAND [ARG...]
// GRACE_MS is its stop_grace (tests/spawn.hpp).

#include "console.hpp"
#include "process.hpp"
#include "spawn.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::string grace = argc > 1 ? argv[1] : "";
    const std::string mode = argc > 2 ? argv[2] : "";
    if (argc < 4 || grace.empty() || grace.find_first_not_of("0123456789") != std::string::npos ||
        (mode != "piped" && mode != "console")) {
        std::cerr << "usage: kvadrat_harness_driver GRACE_MS piped|console COMMAND [ARG...]\n";
        return 2;
    }
    kvadrat_test::stop_grace = std::chrono::milliseconds(std::stoll(grace));
    const std::vector<std::string> command(argv + 3, argv + argc);
    // A run that fails says why, as a case would.
    try {
        if (mode == "piped") {
            const kvadrat_test::Finished run = kvadrat_test::run_piped(command, "");
            std::cout << "it ended with exit status " << run.exit_status << ", signal " << run.signal << '\n';
        } else {
            kvadrat_test::Console console(command);
            const int status = console.wait_for_exit();
            std::cout << "it ended with exit status " << status << '\n';
        }
    } catch (const std::exception& error) {
        std::cerr << "kvadrat_harness_driver: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
