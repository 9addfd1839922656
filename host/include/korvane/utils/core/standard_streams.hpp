#pragma once

namespace korvane::utils {

// Puts standard output and standard error in binary mode, so that a program's lines end in "\n"
// on Windows as everywhere else (the C run-time's text mode writes "\r\n"). Called first thing
// in main; elsewhere it does nothing.
//
//   int main(int argc, char** argv) { korvane::utils::useBinaryStandardStreams(); ... }
void useBinaryStandardStreams();

} // namespace korvane::utils
