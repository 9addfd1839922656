#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace korvane::test {

// The argument vector that starts one of the build's programs. In a cross build the programs run
// under the emulator that ctest uses (KORVANE_EMULATOR, its words separated by blanks), which
// then comes first; the vector is to be started with a PATH search (execvp, posix_spawnp).
//
//   const auto command = programCommand(KORVANE_BIN_DIR "/korvane-host", {"model.json"});
inline std::vector<std::string> programCommand(const std::string& program,
                                               const std::vector<std::string>& arguments) {
    std::vector<std::string> command;
    std::istringstream emulator(KORVANE_EMULATOR);
    for (std::string word; emulator >> word;)
        command.push_back(word);
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace korvane::test
