#pragma once

#include <string>
#include <vector>

namespace korvane::utils {

// The program's command line as UTF-8 text, program name first. Windows hands main its arguments
// in the ANSI code page, which cannot spell every file name, so there they are taken from the
// UTF-16 command line; elsewhere they are main's own.
//
//   int main(int argc, char** argv) { const auto arguments = commandLineArguments(argc, argv); }
std::vector<std::string> commandLineArguments(int argc, char** argv);

} // namespace korvane::utils
