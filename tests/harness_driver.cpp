// Runs one command as a test runs the program, piped or at a console, and
// waits for it: a test process that the harness's own tests can stop
// meanwhile.
//   kvadrat_harness_driver piped|console COMMAND [ARG...]

#include "console.hpp"
#include "process.hpp"
#include "spawn.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 3 || (mode != "piped" && mode != "console")) {
        std::cerr << "usage: kvadrat_harness_driver piped|console COMMAND [ARG...]\n";
        return 2;
    }
    const std::vector<std::string> command(argv + 2, argv + argc);
    // Stopped, it must end its program before the test that runs it gives
    // up on it and kills it, which would leave the program running.
    kvadrat_test::stop_grace = kvadrat_test::kStopGrace / 2;
    if (mode == "piped") {
        const kvadrat_test::Finished run = kvadrat_test::run_piped(command, "");
        std::cout << "it ended with exit status " << run.exit_status << ", signal " << run.signal << '\n';
    } else {
        kvadrat_test::Console console(command);
        std::cout << "it ended with exit status " << console.wait_for_exit() << '\n';
    }
    return 0;
}
