// Prints the texts of program_texts.def, as the compiler reads them.

#include <iostream>
#include <string_view>

namespace {

// A text that a line cannot hold whole cannot be looked for: it fails.
bool print(std::string_view name, std::string_view text)
{
    if (text.find_first_of("\t\n") != std::string_view::npos) {
        std::cerr << "kvadrat_program_texts: " << name << " holds a tab or a line end\n";
        return false;
    }
    std::cout << name << '\t' << text << '\n';
    return true;
}

} // namespace

int main()
{
    bool printed = true;
#define KVADRAT_TEXT(name, text) printed = print(#name, text) && printed;
#include "program_texts.def"
#undef KVADRAT_TEXT
    std::cout.flush();
    return printed && std::cout ? 0 : 1;
}
