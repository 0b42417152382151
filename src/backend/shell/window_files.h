// The small files the window shell keeps in the data folder, each readable by the user alone:
//   - a launch page: the browser is started on this file, which forwards it to the launch URL, so
//     the one-time launch token never appears on a command line (which other users' processes
//     can read on Linux, and any process of the user on Windows). It is removed once the page has
//     opened its session, or at exit;
//   - the hand-over note of a running instance in window mode: its port and a secret, so that a
//     second start can ask it for a new window.
// Nothing here keeps state or blocks for long; requestHandOver waits for the running instance's
// answer (a few seconds at most).
#pragma once

#include <string>
#include <string_view>

#include "backend/base/error.h"

namespace kelvaro::shell {

// file:///C:/Users/x/a%20b.html for C:\Users\x\a b.html; file:///home/x/a.html for /home/x/a.html.
// Every byte outside the unreserved characters, "/" and ":" is percent-encoded (UTF-8).
std::string fileUrl(std::string_view path);

// The launch page's HTML: it forwards to the url at once and offers a link should it not.
std::string launchPageHtml(std::string_view url);

// Writes a new launch page for the url into the folder (made if needed) under a name of its own,
// readable by the user alone; answers its path.
base::Result<std::string> writeLaunchPage(const std::string& folder, std::string_view url);

// <folder>/.instance.handover
std::string handOverNotePath(const std::string& folder);
// Replaces the note with a new one, readable by the user alone, naming the port and the secret.
base::Status writeHandOverNote(const std::string& path, int port, std::string_view token);
// Asks the instance that the note names for a window: answers what it answered (true when it is
// opening one). Fails when there is no usable note or no instance answers.
base::Result<bool> requestHandOver(const std::string& notePath);

}  // namespace kelvaro::shell
