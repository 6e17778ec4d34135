// The files and folders a run makes for its own use and removes or renames
// before it ends: temporary files renamed over their targets once complete,
// temporary, staging and work folders. Each is listed here from its making
// until it is renamed into place or removed, so that a program that stops on
// an interruption (the pendra command's interruption watcher) can remove
// exactly what it made, and nothing else, before it exits.
//
// The list is process-wide. Whoever makes, renames or removes a listed path,
// or makes a folder inside a listed folder, does so while holding the list
// (hold()), so that the list and the file system agree whenever another
// thread holds it: nothing is made but unlisted, nor listed once it was
// renamed into place, and nothing comes back once the list is removed. (A
// file made without the hold inside a listed folder either goes with the
// folder or finds it gone.) Holding is reentrant; a thread that holds the
// list while it finishes a batch of work (a session's files moved into
// place) makes an interruption wait until it lets go.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace unfinished {

enum class PathKind {
    File,         // removed as a file
    Tree,         // a folder removed with everything in it
    EmptyFolder,  // a folder removed only when nothing is left in it
};

// The list, held for as long as the lock lives.
std::unique_lock<std::recursive_mutex> hold();

// Lists path, with the list held; returns the listing's number, for drop().
std::uint64_t add(const std::string& path, PathKind kind);
// Takes a listing off the list, with the list held; 0 is no listing.
void drop(std::uint64_t listing);

// Removes every listed path, the latest listed first, and empties the list.
// For the caller that holds the list and then ends the process.
void removeAll();

}  // namespace unfinished
