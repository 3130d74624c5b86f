// What the program writes, as the tests expect it to the letter.
#pragma once

#include <string>

namespace kvadrat_test {

inline const std::string kFirstPrompt = "Unesite prvu stranicu->";
inline const std::string kSecondPrompt = "Unesite drugu stranicu->";
inline const std::string kSquare = "Kvadrat!";
inline const std::string kRectangle = "Pravougaonik!";
inline const std::string kAuthor = "Program napravio: Tovren Dulvek";
// The POSIX pause; on Windows the command processor writes its own.
inline const std::string kPosixPause = "Pritisnite Enter za kraj . . .";
// How the Windows command processor's PAUSE text begins, in English: its end
// differs from one cmd to another.
inline const std::string kWindowsPauseBeginning = "Press any key to continue";

// On standard error, each on a line of its own.
inline const std::string kUnreadableInput = "kvadrat: greska pri citanju standardnog ulaza";
inline const std::string kOutOfMemory = "kvadrat: nema dovoljno memorije za citanje broja";
inline const std::string kLostOutput = "kvadrat: greska pri pisanju na standardni izlaz";

} // namespace kvadrat_test
