/*
 * Keeps a read-only tree of files in memory and hands out independent readers over it. build sorts
 * a flat list of paths into MutableNodes, and freeze turns these into shared constant Nodes. Open
 * and Sub check the path, walk down with find, and wrap the node they reach in a NodeFile or a new
 * tree. Nodes hold views, not bytes, so trees and opened files also carry the owned pointer that
 * keeps copied bytes alive; it is null for trees made by build, whose bytes the caller must keep.
 */
#include "backend/crypto/file_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "backend/base/strings.h"

namespace kelvaro::crypto {
namespace {

using Node = MemoryTree::Node;
using NodePtr = std::shared_ptr<const Node>;

std::string_view baseOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Shares the node, so it may outlive the file it came from. It carries no owner of the bytes and
// needs none, as it uses only the length of the view and never reads through it.
class NodeInfo : public FileInfo {
 public:
  NodeInfo(std::string name, NodePtr node) : name_(std::move(name)), node_(std::move(node)) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return node_->dir ? 0 : static_cast<int64_t>(node_->data.size()); }
  uint32_t Mode() const override { return node_->dir ? (kModeDir | 0555) : 0444; }
  std::chrono::sys_seconds ModTime() const override { return zeroTime(); }
  bool IsDir() const override { return node_->dir; }
  const void* Sys() const override { return nullptr; }

 private:
  std::string name_;
  NodePtr node_;
};

// An opened file or folder of a MemoryTree. It keeps its node and the tree's bytes alive.
class NodeFile : public File {
 public:
  NodeFile(std::string name, NodePtr node, std::shared_ptr<const void> owned)
      : name_(std::move(name)), node_(std::move(node)), owned_(std::move(owned)) {}

  base::Result<size_t> Read(void* buf, size_t n) override {
    if (node_->dir) return base::fail("read " + name_ + ": is a directory");
    const auto& d = node_->data;
    // Seek may leave the position past the end, so this check has to come before the subtraction
    // below, which is unsigned and would wrap to a huge count.
    if (offset_ >= static_cast<int64_t>(d.size())) return base::fail(eofError());
    size_t k = std::min(n, d.size() - static_cast<size_t>(offset_));
    std::memcpy(buf, d.data() + offset_, k);
    offset_ += static_cast<int64_t>(k);
    return k;
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (node_->dir) return base::fail("seek " + name_ + ": is a directory");
    int64_t base;
    switch (whence) {
      case 0: base = 0; break;
      case 1: base = offset_; break;
      case 2: base = static_cast<int64_t>(node_->data.size()); break;
      default: return base::fail(base::strf("seek %s: invalid argument", name_.c_str()));
    }
    int64_t pos;
    // The sum is checked for overflow before it is used, and offset_ is set only after both
    // checks, so a refused seek leaves the position where it was.
    if (__builtin_add_overflow(base, offset, &pos) || pos < 0)
      return base::fail(base::strf("seek %s: invalid argument", name_.c_str()));
    offset_ = pos;
    return pos;
  }

  base::Result<std::vector<FileInfoPtr>> Readdir(int count) override {
    if (!node_->dir) return base::fail("readdir " + name_ + ": not a directory");
    std::vector<FileInfoPtr> out;
    auto it = node_->children.begin();
    // The place is found again from the number of entries already listed. That works because a
    // frozen node's children never change between calls.
    std::advance(it, std::min(listed_, node_->children.size()));
    for (; it != node_->children.end() && (count <= 0 || out.size() < static_cast<size_t>(count)); ++it) {
      out.push_back(std::make_shared<NodeInfo>(it->first, it->second));
      ++listed_;
    }
    // Only a call with a positive count reports the end as an error; with count <= 0 the same
    // situation is an empty list.
    if (count > 0 && out.empty()) return base::fail(eofError());
    return out;
  }

  base::Result<FileInfoPtr> Stat() const override {
    // Only the last element of the path is given as the name, while the error messages use the
    // full path as opened.
    return std::make_shared<NodeInfo>(std::string(baseOf(name_)), node_);
  }

  base::Status Close() override { return {}; }

 private:
  std::string name_;
  NodePtr node_;
  // Never read, only held. A shared_ptr to void still destroys the object with its original type.
  std::shared_ptr<const void> owned_;
  int64_t offset_ = 0;
  // Entries handed out by Readdir so far; at most the number of children.
  size_t listed_ = 0;
};

// The form a node has while build is still adding to it. Map elements do not move on insertion, so
// build can keep a pointer to a folder as it descends.
struct MutableNode {
  bool dir = false;
  std::string_view data;
  std::map<std::string, MutableNode, std::less<>> children;
};

// Copies the node and everything below it, children before their parent is returned. Only the view
// of the data is copied. The recursion goes as deep as the longest path has elements.
NodePtr freeze(const MutableNode& m) {
  auto n = std::make_shared<Node>();
  n->dir = m.dir;
  n->data = m.data;
  for (const auto& [name, child] : m.children) n->children.emplace(name, freeze(child));
  return n;
}

}  // namespace

base::Error eofError() { return base::Error(base::ErrorCode::kEndOfFile, std::string(kEOF)); }
// Goes by the error code, so another error whose text happens to be "EOF" does not count.
bool isEOF(const base::Error& e) { return e.isEndOfFile(); }

std::chrono::sys_seconds zeroTime() {
  using namespace std::chrono;
  return sys_seconds(sys_days(year(1) / January / 1));
}

bool validPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    size_t slash = name.find('/');
    // Without a slash, npos makes this the whole rest. A trailing slash, as in "a/", leaves an
    // empty last element, which the next check refuses.
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

base::Result<std::string> readAll(File& f) {
  std::string out;
  // The size is only a hint that saves regrowing. If Stat fails, reading goes on and the real
  // error, if any, comes from Read.
  if (auto info = f.Stat(); info && (*info)->Size() > 0) out.reserve(static_cast<size_t>((*info)->Size()));
  char buf[64 * 1024];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n) {
      if (isEOF(n.error())) return out;
      // What was read so far is dropped: the caller gets the whole rest of the file or an error.
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
}

base::Result<std::shared_ptr<const MemoryTree>> MemoryTree::build(std::span<const EmbeddedFile> files) {
  MutableNode root;
  root.dir = true;
  for (const auto& f : files) {
    std::string_view path = f.path ? f.path : "";
    // "." is valid for Open but refused here, since the top already exists as a folder.
    if (!validPath(path) || path == ".") return base::fail(base::strf("embedded file %s: invalid path", f.path));
    MutableNode* at = &root;
    for (;;) {
      size_t slash = path.find('/');
      std::string elem(path.substr(0, slash));
      auto [it, fresh] = at->children.try_emplace(elem);
      MutableNode& n = it->second;
      if (slash == std::string_view::npos) {
        // Also reached when the name already serves as a folder: "a/b" followed by "a" is reported
        // as given twice.
        if (!fresh) return base::fail(base::strf("embedded file %s: given twice", f.path));
        n.data = std::string_view(reinterpret_cast<const char*>(f.data), f.size);
        break;
      }
      if (fresh) n.dir = true;
      // The element existed already and is a file, as with "a" followed by "a/b".
      if (!n.dir) return base::fail(base::strf("embedded file %s: a file is used as a folder", f.path));
      at = &n;
      path.remove_prefix(slash + 1);
    }
  }
  return std::shared_ptr<const MemoryTree>(new MemoryTree(freeze(root), nullptr));
}

base::Result<std::shared_ptr<const MemoryTree>> MemoryTree::copyOf(
    const std::vector<std::pair<std::string, std::string>>& files) {
  struct Store {
    std::vector<std::string> paths, data;
  };
  auto store = std::make_shared<Store>();
  // Reserving is required, not a matter of speed. The list below points into these strings, and
  // short strings keep their characters inside the object, so a growing vector would leave the
  // pointers dangling.
  store->paths.reserve(files.size());
  store->data.reserve(files.size());
  std::vector<EmbeddedFile> list;
  for (const auto& [path, data] : files) {
    store->paths.push_back(path);
    store->data.push_back(data);
    list.push_back({store->paths.back().c_str(), reinterpret_cast<const unsigned char*>(store->data.back().data()),
                    store->data.back().size()});
  }
  auto tree = build(list);
  if (!tree) return tree;
  // The tree from build does not own the bytes, so its root is put into a second tree that holds
  // the store.
  return std::shared_ptr<const MemoryTree>(new MemoryTree((*tree)->root_, store));
}

// Expects a name that passed validPath. Answers null when an element is missing or when a file
// stands where a folder is needed, so Open reports "b.txt/c" as not existing.
NodePtr MemoryTree::find(std::string_view name) const {
  if (name == ".") return root_;
  NodePtr at = root_;
  for (;;) {
    size_t slash = name.find('/');
    // The transparent std::less<> lets the map be searched with a string_view, without building a
    // string for each element.
    auto it = at->children.find(name.substr(0, slash));
    if (it == at->children.end()) return nullptr;
    at = it->second;
    if (slash == std::string_view::npos) return at;
    if (!at->dir) return nullptr;
    name.remove_prefix(slash + 1);
  }
}

base::Result<std::unique_ptr<File>> MemoryTree::Open(std::string_view name) const {
  const std::string n(name);
  if (!validPath(name))
    return base::fail(base::Error(base::ErrorCode::kInvalidArgument, "open " + n + ": invalid argument"));
  NodePtr node = find(name);
  if (!node) return base::fail(base::Error(base::ErrorCode::kNotFound, "open " + n + ": file does not exist"));
  // Each call makes a new NodeFile with its own position, so readers of the same file do not
  // disturb each other.
  return std::unique_ptr<File>(new NodeFile(n, std::move(node), owned_));
}

base::Result<std::shared_ptr<const MemoryTree>> MemoryTree::Sub(std::string_view dir) const {
  const std::string d(dir);
  if (!validPath(dir))
    return base::fail(base::Error(base::ErrorCode::kInvalidArgument, "sub " + d + ": invalid argument"));
  NodePtr node = find(dir);
  if (!node) return base::fail(base::Error(base::ErrorCode::kNotFound, "open " + d + ": file does not exist"));
  if (!node->dir) return base::fail("sub " + d + ": not a directory");
  // The node becomes the top of the new tree, and owned_ goes with it, so the parent tree may be
  // released.
  return std::shared_ptr<const MemoryTree>(new MemoryTree(std::move(node), owned_));
}

}  // namespace kelvaro::crypto
