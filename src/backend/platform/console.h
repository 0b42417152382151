// The program's console as a command-line tool sees it: its arguments as UTF-8, whether a stream
// is a terminal, and writing UTF-8 text so that Chinese paths read right. Windows: arguments from
// GetCommandLineW (the narrow argv is in the ANSI code page and loses characters); text to a
// console goes through WriteConsoleW as UTF-16, text to a pipe or file as UTF-8 bytes; lines are
// read from a console with ReadConsoleW. POSIX: argv as given, bytes as they are.
// Safe from any thread; a write of one text is one call, so texts of two threads never mix.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::platform::console {

enum class Stream { In, Out, Err };

// The program's arguments, the program's own name first, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
// Whether the stream is an interactive console (not a pipe, file or nothing).
bool isTerminal(Stream s);
// Writes the UTF-8 text whole; false when it could not (the stream is closed or absent).
bool write(Stream s, std::string_view utf8);
// A path given on the command line, made absolute against the working folder ("." and ".."
// resolved by text). A drive alone ("C:", "c:\\") stays as written: it names the drive, not the
// drive's current folder. Unchanged when the working folder cannot be had.
std::string absolutePath(const std::string& path);
// One line typed at the console, without its line end; nullopt at end of input or when the
// input is no console. At most 4096 bytes are kept.
std::optional<std::string> readLine();

}  // namespace kelvaro::platform::console
