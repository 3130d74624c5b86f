// The texts of program_texts.def, each a constant of its name.
#pragma once

#include <string>

namespace kvadrat_test {

#define KVADRAT_TEXT(name, text) inline const std::string name = text;
#include "program_texts.def"
#undef KVADRAT_TEXT

} // namespace kvadrat_test
