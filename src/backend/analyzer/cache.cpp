#include "backend/analyzer/cache.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <utility>

#include "backend/base/path.h"
#include "backend/base/strings.h"
#include "backend/base/utf.h"
#include "backend/platform/file_identity.h"
#include "backend/platform/fs.h"

namespace kelvaro::analyzer {

namespace fs = platform::fs;

namespace {

// A JSON string. A name that is not UTF-8 (possible on POSIX) is written with replacement
// characters rather than losing the whole tree.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // A run that needs nothing goes in whole.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] != '"' && s[plain] != '\\') ++plain;
    out.append(s.substr(i, plain - i));
    if ((i = plain) == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      base::appendUtf8(out, base::decodeUtf8(s, i));
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out.append(base::strf("\\u%04x", c));
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

void appendNumber(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The list as one compact JSON object, written straight from the nodes into one text (no
// allocation per folder): {"version":2,"nodes":[[-1,"C:\\",size,files],[0,"Users",size,files],
// ...]}, each node as its parent's index (-1 for the root), its name (the root's whole text),
// size and file count, after its parent. No path is written: a deep chain costs its names.
std::string encodeTree(const TreeList& list) {
  std::string out;
  size_t names = 0;
  for (uint32_t i = 0; i < list.size(); ++i) names += list[i].nameLength;
  out.reserve(32 + names + list.size() * 48);
  out.append("{\"version\":");
  appendNumber(out, TreeCache::kFormatVersion);
  out.append(",\"nodes\":[");
  for (uint32_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    appendNumber(out, i == 0 ? -1 : static_cast<int64_t>(list[i].parent));
    out.push_back(',');
    appendString(out, list.name(i));
    out.push_back(',');
    appendNumber(out, list[i].size);
    out.push_back(',');
    appendNumber(out, list[i].fileCount);
    out.push_back(']');
  }
  out.append("]}");
  return out;
}

// Reads the file's text into a list as it goes, never holding a document of it: the file is the
// user's to write while this process runs elevated, so everything is checked as it comes. The
// version comes first; an older file (the list of paths an earlier release wrote) or a newer
// one is refused, never read as this one (nodes read before the version are dropped with the
// file when it is not this one's); browsing then measures live until a run writes the
// file again. Nodes after their parent, names that a listing could give, every path within
// what the walks build, and no more nodes than kMaxNodes.
class TreeReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeReader(TreeList& out) : out_(out) {}
  const std::string& error() const { return error_; }

  bool null() override { return fail("unexpected null"); }
  bool boolean(bool) override { return fail("unexpected boolean"); }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return v > static_cast<uint64_t>(INT64_MAX) ? fail("number out of range") : number(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return fail("unexpected fraction"); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool string(string_t& s) override {
    if (at_ != At::Field || field_ != 1) return fail("unexpected text");
    if (out_.empty() ? s.empty() : !nameIsSound(s)) return fail("a folder name no listing gives");
    name_ = std::move(s);
    ++field_;
    return true;
  }
  bool start_object(std::size_t) override {
    if (at_ != At::Start) return fail("nested deeper than a tree cache is");
    at_ = At::Key;
    return true;
  }
  bool key(string_t& k) override {
    if (at_ != At::Key) return fail("unexpected key");
    if (k == "version" && !versionSeen_) {
      at_ = At::Version;
    } else if (k == "nodes" && !nodesSeen_) {
      at_ = At::Nodes;
    } else {
      return fail("unexpected key");
    }
    return true;
  }
  bool end_object() override {
    if (at_ != At::Key || !versionSeen_) return fail("no version: a tree cache of another release");
    if (!nodesSeen_) return fail("no nodes");
    at_ = At::Done;
    return true;
  }
  bool start_array(std::size_t) override {
    if (at_ == At::Nodes) {
      at_ = At::List;
      nodesSeen_ = true;
      return true;
    }
    if (at_ != At::List)
      return fail(at_ == At::Start ? "a list of paths: a tree cache of another release"
                                   : "nested deeper than a tree cache is");
    if (out_.size() >= TreeCache::kMaxNodes) return fail("more folders than a tree cache holds");
    at_ = At::Field;
    field_ = 0;
    return true;
  }
  bool end_array() override {
    if (at_ == At::List) {
      at_ = At::Key;
      return true;
    }
    if (at_ != At::Field || field_ != 4) return fail("a node without its four fields");
    at_ = At::List;
    return add();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail("invalid JSON");
  }

 private:
  enum class At { Start, Key, Version, Nodes, List, Field, Done };

  bool fail(std::string_view why) {
    if (error_.empty()) error_ = std::string(why);
    return false;
  }
  bool number(int64_t v) {
    if (at_ == At::Version) {
      if (v != TreeCache::kFormatVersion) return fail("a tree cache of another release");
      versionSeen_ = true;
      at_ = At::Key;
      return true;
    }
    if (at_ != At::Field || field_ == 1 || field_ > 3) return fail("unexpected number");
    if (field_ == 0) {
      // The root first, then each node after its parent.
      const bool ok = out_.empty() ? v == -1 : v >= 0 && static_cast<uint64_t>(v) < out_.size();
      if (!ok) return fail("a folder before its parent");
      parent_ = v;
    } else {
      if (v < 0) return fail("a negative size");
      (field_ == 2 ? size_ : files_) = v;
    }
    ++field_;
    return true;
  }
  // A name as a listing gives it: no separator, no NUL, not "." or "..".
  static bool nameIsSound(std::string_view n) {
    if (n.empty() || n == "." || n == "..") return false;
    return std::none_of(n.begin(), n.end(), [](char c) { return c == '\0' || base::path::isSeparator(c); });
  }
  bool add() {
    if (out_.empty()) {
      if (name_.size() > kMaxPathBytes) return fail("a path longer than a walk builds");
      out_ = TreeList(name_);
      out_[0].size = size_;
      out_[0].fileCount = files_;
      pathBytes_.assign(1, static_cast<uint32_t>(name_.size()));
      return true;
    }
    const auto p = static_cast<uint32_t>(parent_);
    const size_t bytes = size_t{pathBytes_[p]} + 1 + name_.size();
    if (bytes > kMaxPathBytes) return fail("a path longer than a walk builds");
    out_.add(p, name_, DirAcc{size_, files_});
    pathBytes_.push_back(static_cast<uint32_t>(bytes));
    return true;
  }

  // Windows' limit on a path in UTF-16 units, each at most three bytes of UTF-8.
  static constexpr size_t kMaxPathBytes = 3 * base::path::kMaxPathUnits;
  TreeList& out_;
  std::string error_;
  At at_ = At::Start;
  bool versionSeen_ = false, nodesSeen_ = false;
  int field_ = 0;
  int64_t parent_ = 0, size_ = 0, files_ = 0;
  std::string name_;
  std::vector<uint32_t> pathBytes_;  // each node's path length, bounding its children's
};

}  // namespace

TreeCache::TreeCache(std::string path) : path_(std::move(path)) {
  // A save cut short (the process killed mid-write) leaves its temporary file behind.
  (void)fs::removeFile(path_ + ".tmp");
}

void TreeCache::save(TreeList list) {
  // A tree too large for the memory left is not kept: browsing then measures live.
  try {
    write(std::move(list));
  } catch (const std::exception&) {
    std::unique_lock lock(fileMu_);
    ++writes_;
    (void)fs::removeFile(path_ + ".tmp");
    keep(nullptr, {});
  }
}

void TreeCache::write(TreeList list) {
  // The text and the index are made side by side, before the lock is taken (browsing goes on
  // meanwhile); both only read the entries.
  auto tree = std::make_shared<TreeIndex>(std::move(list));
  auto indexed = std::async(std::launch::async, [&] { tree->index(); });
  const std::string text = encodeTree(tree->list());
  indexed.get();
  std::unique_lock lock(fileMu_);
  ++writes_;
  const std::string temp = path_ + ".tmp";
  if (!fs::writeFile(temp, text)) {
    (void)fs::removeFile(temp);
    keep(nullptr, {});
    return;
  }
  // Stamped before the rename, which keeps identity, size and time: should the file in place
  // be swapped after the rename, it no longer matches and is read.
  auto st = stamp(temp);
  if (!fs::renamePath(temp, path_)) {
    (void)fs::removeFile(temp);
    keep(nullptr, {});
    return;
  }
  if (st)
    keep(std::move(tree), *st);
  else
    keep(nullptr, {});
}

void TreeCache::clear() {
  std::unique_lock lock(fileMu_);
  ++writes_;
  keep(nullptr, {});
  (void)fs::removeFile(path_);
}

void TreeCache::keep(std::shared_ptr<const TreeIndex> tree, const Stamp& stamp) {
  std::shared_ptr<const TreeIndex> old;  // let go outside the lock
  std::lock_guard memo(memoMu_);
  old = std::exchange(memo_, std::move(tree));
  memoStamp_ = stamp;
}

base::Result<TreeCache::Stamp> TreeCache::stamp(const std::string& path) {
  auto id = fs::identify(path);
  if (!id) return std::unexpected(id.error());
  auto info = fs::lstat(path);
  if (!info) return std::unexpected(info.error());
  return Stamp{id->volume, id->fileId, info->size, info->modTime, writes_};
}

base::Result<std::shared_ptr<const TreeIndex>> TreeCache::load() {
  std::shared_lock lock(fileMu_);
  auto st = stamp(path_);
  if (st) {
    std::lock_guard memo(memoMu_);
    if (memo_ && memoStamp_ == *st) return memo_;
  }
  fileReads_.fetch_add(1);
  // The folder is the user's to write while this process runs elevated: the file is bounded
  // before it is read, and decoded as the flat list it is (a node's children are never read).
  if (st && st->size > kMaxFileBytes)
    return base::fail(base::strf("decode %s: %llu bytes, more than a tree cache holds", path_.c_str(),
                                 static_cast<unsigned long long>(st->size)));
  auto text = fs::readFile(path_);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxFileBytes) return base::fail("decode " + path_ + ": larger than a tree cache is");
  TreeList list;
  std::shared_ptr<TreeIndex> tree;
  // Memory may run short on a large file: it is then not browsed, and the program goes on.
  try {
    TreeReader reader(list);
    if (!nlohmann::json::sax_parse(*text, &reader) || !reader.error().empty())
      return base::fail("decode " + path_ + ": " + (reader.error().empty() ? "invalid JSON" : reader.error()));
    tree = std::make_shared<TreeIndex>(std::move(list));
    tree->index();
  } catch (const std::exception& e) {
    return base::fail("decode " + path_ + ": " + e.what());
  }
  if (st) {
    std::lock_guard memo(memoMu_);
    memo_ = tree;
    memoStamp_ = *st;
  }
  return tree;
}

}  // namespace kelvaro::analyzer
