#include "backend/page_source.h"

#include <cstdlib>

#include "backend/base/log.h"
#include "backend/crypto/asset_crypto.h"
#include "backend/crypto/page_assets.h"

namespace kelvaro {
namespace {

bool hidden(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start && name[start] == '.' && name.substr(start, end - start) != ".") return true;
    start = end + 1;
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

base::Result<std::optional<std::string>> PageSource::read(const std::string& name) const {
  if (name.empty() || hidden(name) || !crypto::validPath(name)) return std::optional<std::string>();
  auto file = tree_->Open(name);
  if (!file) {
    const std::string& text = file.error().text();
    if (endsWith(text, ": file does not exist") || endsWith(text, ": invalid argument"))
      return std::optional<std::string>();
    return std::unexpected(file.error());
  }
  auto info = (*file)->Stat();
  if (!info) return std::unexpected(info.error());
  if ((*info)->IsDir()) return std::optional<std::string>();
  auto data = crypto::readAll(**file);
  if (!data) return std::unexpected(data.error());
  return std::optional<std::string>(std::move(*data));
}

std::shared_ptr<const crypto::MemoryTree> mustSub(const std::shared_ptr<const crypto::MemoryTree>& tree,
                                                  std::string_view folder) {
  auto sub = tree->Sub(folder);
  if (!sub) {
    base::logf("embedded folder %.*s: %s", int(folder.size()), folder.data(), sub.error().text().c_str());
    std::exit(1);
  }
  return *sub;
}

std::unique_ptr<PageSource> builtInPage() {
  auto all = crypto::MemoryTree::build(assets::pageFiles());
  if (!all) {
    base::logf("embedded files: %s", all.error().text().c_str());
    std::exit(1);
  }
  auto fs = crypto::NewDecryptFS(mustSub(*all, assets::kPageFolder));
  if (!fs) {
    base::logLine(fs.error().text());
    std::exit(1);
  }
  return std::make_unique<PageSource>(*fs);
}

}  // namespace kelvaro
