// Runs one command as a piped test runs the program, and waits for it: a test
// process that the harness's own tests can stop while its program runs.
//   kvadrat_piped_run_driver COMMAND [ARG...]

#include "process.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: kvadrat_piped_run_driver COMMAND [ARG...]\n";
        return 2;
    }
    const kvadrat_test::Finished run =
        kvadrat_test::run_piped(std::vector<std::string>(argv + 1, argv + argc), "");
    std::cout << "it ended with exit status " << run.exit_status << ", signal " << run.signal << '\n';
    return 0;
}
