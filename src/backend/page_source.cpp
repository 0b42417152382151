/*
 * Serves page files by name out of a deciphering file tree. A name is screened before the tree is
 * touched, then opened, checked not to be a folder and read whole. The result has three outcomes:
 * the bytes, an empty optional for what counts as no file, and an error for real failures.
 */
#include "backend/page_source.h"

#include "backend/crypto/asset_crypto.h"
#include "backend/crypto/page_assets.h"

namespace kelvaro {
namespace {

// Looks at each element between slashes: "a/.b" is hidden by its second element, and ".." counts
// as hidden too. Empty elements and a lone "." pass, leaving them to validPath.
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

}  // namespace

base::Result<std::optional<std::string>> PageSource::read(const std::string& name) const {
  if (name.empty() || hidden(name) || !crypto::validPath(name)) return std::optional<std::string>();
  auto file = tree_->Open(name);
  if (!file) {
    if (file.error().isNotFound() || file.error().isInvalidArgument()) return std::optional<std::string>();
    return std::unexpected(file.error());
  }
  auto info = (*file)->Stat();
  if (!info) return std::unexpected(info.error());
  if ((*info)->IsDir()) return std::optional<std::string>();
  auto data = crypto::readAll(**file);
  if (!data) return std::unexpected(data.error());
  return std::optional<std::string>(std::move(*data));
}

base::Result<std::unique_ptr<PageSource>> builtInPage() {
  auto all = crypto::MemoryTree::build(assets::pageFiles());
  if (!all) return base::fail(base::wrap("embedded files", all.error()));
  auto sub = (*all)->Sub(assets::kPageFolder);
  if (!sub) return base::fail(base::wrap("embedded folder " + std::string(assets::kPageFolder), sub.error()));
  auto fs = crypto::NewDecryptFS(*sub);
  if (!fs) return base::fail(fs.error());
  return std::make_unique<PageSource>(*fs);
}

}  // namespace kelvaro
