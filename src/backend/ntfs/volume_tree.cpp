/*
 * Ties a folder path to its node in a file table read from the whole volume. For a live folder,
 * the platform's answers about the volume come first, then the raw read, and then the volume
 * serial and file id prove that both views mean the same folder. An image gets only the path
 * lookup. Both readers end by moving the table into shared ownership next to the node's index.
 */
#include "backend/ntfs/volume_tree.h"

#include <cstdio>

#include "backend/base/utf.h"
#include "backend/platform/file_identity.h"

namespace kelvaro::ntfs {

namespace {

// Path texts compared as Windows compares them: case and the kind of slash aside.
std::string folded(std::string_view p) {
  std::string s = base::lowerUtf8(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

FileRef fileRef(const Table& table, uint32_t node) {
  // The mask keeps the low half of the serial: 0x1122334455667788 gives volume 0x55667788.
  return FileRef{table.volume().serial & 0xFFFFFFFFu, table[node].id};
}

base::Result<uint32_t> locateFolder(const Table& table, std::string_view relative, uint64_t fileId) {
  auto node = table.find(relative);
  if (!node) return node;
  const Node& n = table[*node];
  // A junction is a folder too, but it leads to another place, so its own node has none of the
  // target's children.
  if (!n.isFolder() || n.isReparse())
    return base::fail("not a plain folder in the file table: " + std::string(relative));
  if (n.id != fileId) {
    char ids[80];
    std::snprintf(ids, sizeof ids, " (file %#llx there, %#llx asked)", static_cast<unsigned long long>(n.id),
                  static_cast<unsigned long long>(fileId));
    return base::fail("the file table names another folder at " + std::string(relative) + ids);
  }
  return *node;
}

base::Result<VolumeTree> readVolumeTree(const std::string& folder, const ReadOptions& options) {
  auto vol = platform::fs::volumeOf(folder);
  if (!vol) return std::unexpected(vol.error());
  if (vol->fileSystem != "NTFS") return base::fail(vol->root + " holds " + vol->fileSystem + ", not NTFS");
  if (!vol->fixed) return base::fail(vol->root + " is not a fixed local disk");
  if (vol->device.empty()) return base::fail(vol->root + " has no drive letter");
  const std::string root = folded(vol->root), path = folded(folder);
  // The second test accepts the root without its closing slash: "C:" matches root "C:\", and the
  // relative path is then empty. With the same root, "C:\a\b" gives "a\b", cut from the unfolded
  // text.
  if (path.compare(0, root.size(), root) != 0 && path + "\\" != root)
    return base::fail(folder + " is not below its volume's root " + vol->root);
  const std::string relative = path.size() > root.size() ? folder.substr(root.size()) : std::string();
  // The folder as the system knows it, checked against what the table finds at its path.
  auto id = platform::fs::identify(folder);
  if (!id) return std::unexpected(id.error());
  auto source = openVolume(vol->device);
  if (!source) return std::unexpected(source.error());
  auto table = readVolume(**source, options);
  if (!table) return std::unexpected(table.error());
  // Node 0 serves as well as any other, since the volume half of a FileRef is the same for the
  // whole table.
  if (fileRef(*table, 0).volume != (id->volume & 0xFFFFFFFFu))
    return base::fail("the volume read at " + vol->device + " is not the one holding " + folder);
  auto top = locateFolder(*table, relative, id->fileId);
  if (!top) return std::unexpected(top.error());
  // The node is an index, not a pointer, so it stays valid when the table moves.
  return VolumeTree{std::make_shared<const Table>(std::move(*table)), *top};
}

base::Result<VolumeTree> readImageTree(const std::string& image, std::string_view relative,
                                       const ReadOptions& options) {
  auto source = openImage(image);
  if (!source) return std::unexpected(source.error());
  auto table = readVolume(**source, options);
  if (!table) return std::unexpected(table.error());
  auto top = table->find(relative);
  if (!top) return std::unexpected(top.error());
  return VolumeTree{std::make_shared<const Table>(std::move(*table)), *top};
}

}  // namespace kelvaro::ntfs
