// The monitor's command words, in the order of its command table, for completion at
// the debug host's console (the host cannot read the table out of the target program).
#include "sim/board/board.h"

namespace board {

const std::vector<std::string>& commandWords() {
    static const std::vector<std::string> words = {
        "help", "source", "statfs", "cd",     "ls",     "cp",   "mv",   "mkdir",
        "rm",   "stat",   "attr",   "format", "import", "list", "view", "del"};
    return words;
}

}  // namespace board
