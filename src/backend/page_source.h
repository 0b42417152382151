// The page files as the window shell serves them: the sealed folder built into the program,
// deciphered on each read. Read-only after construction, so reads run on many server threads.
#pragma once

#include <memory>
#include <string>

#include "backend/crypto/file_tree.h"
#include "backend/shell/file_source.h"

namespace kelvaro {

class PageSource final : public shell::FileSource {
 public:
  explicit PageSource(std::shared_ptr<const crypto::FileTree> tree) : tree_(std::move(tree)) {}
  // Missing names, folders and names with an element starting with "." (the key file) are no
  // file; a stored file that does not decipher is an error.
  base::Result<std::optional<std::string>> read(const std::string& name) const override;

 private:
  std::shared_ptr<const crypto::FileTree> tree_;
};

// The sealed page built into the program, ready to serve; fails when the folder or its key is
// missing from the program (a broken build).
base::Result<std::unique_ptr<PageSource>> builtInPage();

}  // namespace kelvaro
