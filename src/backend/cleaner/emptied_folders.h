// Folders that a cleanup of a community rule's files leaves empty, removed once it ends (the
// rule's REMOVESELF). Only a folder that held a file this cleanup removed, or held only such
// folders, and that lies under one of its rule's folders goes; never a folder that is not empty,
// is no longer the folder the cleanup met, lies in or is a protected folder, or is the root of
// a volume. Each folder is opened once, checked through that opening and removed through it.
//
// Threads: trail() and add() are called from many clean workers at once (one mutex guards the
// noted folders and the cache); removeEmptied() runs once, after the workers. Everything
// blocks on the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/cleaner/recyclebin.h"
#include "backend/platform/shell.h"

namespace kelvaro::cleaner {

// What the rules say about emptied folders for the categories of one cleanup.
struct EmptiedFolderRules {
  // By category: the folders that go once emptied, together with every emptied folder below.
  std::map<std::string, std::vector<std::string>> roots;
  // Folders that never go themselves, whatever a rule says (those a rule's variables stand for).
  std::vector<std::string> keep;
};

class EmptiedFolders {
 public:
  // The folders between a file and its rule's folder, nearest first, each by path and identity.
  using Trail = std::vector<std::pair<std::string, platform::shell::FolderId>>;

  EmptiedFolders() = default;
  // `protectedPlace` tells whether an opened folder must stay (the cleaner's own check).
  EmptiedFolders(const EmptiedFolderRules& rules, const platform::shell::ProtectedFolders& protectedFolders,
                 std::function<bool(const CheckedPlace&)> protectedPlace);

  bool empty() const { return rootIds_.empty(); }
  // Before a file listed under `category` goes: its folders up to the nearest folder of that
  // category's rules that holds it, read from the file's opening; empty when none holds it.
  Trail trail(const std::string& category, const CheckedPlace& file);
  // After that file went.
  void add(Trail trail);
  // Removes the noted folders that are empty now, deepest first; the paths removed.
  std::vector<std::string> removeEmptied();

 private:
  std::map<std::string, std::set<platform::shell::FolderId>> rootIds_;  // by category
  std::set<platform::shell::FolderId> keep_;
  std::function<bool(const CheckedPlace&)> protectedPlace_;
  std::mutex mu_;                                           // guards trails_ and noted_
  std::unordered_map<std::string, Trail> trails_;           // by category and folder
  std::map<platform::shell::FolderId, std::string> noted_;  // folders that lost a file
};

}  // namespace kelvaro::cleaner
