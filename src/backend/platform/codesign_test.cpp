/*
 * Tests the version reader on a PE image built by hand, and the lifetime of fresh files in a
 * temporary folder. smallProgram() returns a valid image; each case of the first test alters its
 * own copy, writes it out and reads it back through HeldFile, so a wrong result points to that one
 * change. The second test destroys one file without keeping it and checks that only the kept one
 * remains.
 */
#include "backend/platform/codesign.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "backend/platform/fs.h"
#include "testutil/testutil.h"

namespace kelvaro::platform::codesign {
namespace {

// Writes in place, so b must already reach past at + 1.
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// The smallest PE32+ file with a version resource of 2.6.1.7: one section at RVA 0x1000, file
// offset 0x200, holding the resource tree (type 16, name 1, language 0x409) and its data.
std::string smallProgram() {
  // 0x200 bytes for the headers and 0x200 for the single section.
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  std::memcpy(&b[0x40], "PE\0\0", 4);
  put16(b, 0x44, 0x8664);  // machine
  put16(b, 0x46, 1);       // sections
  put16(b, 0x54, 0xF0);    // optional header size
  // The PE header at 0x40 plus 24 bytes of signature and COFF header.
  const size_t opt = 0x58;
  put16(b, opt, 0x20B);
  put32(b, opt + 108, 16);                             // data directories
  put32(b, opt + 112 + 16, 0x1000);                    // resources: RVA
  put32(b, opt + 112 + 20, 0x200);                     // and size
  const size_t sec = opt + 0xF0;
  std::memcpy(&b[sec], ".rsrc", 5);
  put32(b, sec + 8, 0x200);    // virtual size
  put32(b, sec + 12, 0x1000);  // RVA
  put32(b, sec + 16, 0x200);   // raw size
  put32(b, sec + 20, 0x200);   // file offset
  const size_t rs = 0x200;
  // Writes a directory with a single numeric entry: 16 header bytes and 8 for the entry, which is
  // why the three lie 0x18 apart and the data entry follows at 0x48.
  auto dir = [&](size_t at, uint32_t id, uint32_t to) {
    put16(b, rs + at + 14, 1);
    put32(b, rs + at + 16, id);
    put32(b, rs + at + 20, to);
  };
  // The high bit says that the target is another directory; the third entry lacks it and leads to
  // the data entry.
  dir(0x00, 16, 0x80000018);
  dir(0x18, 1, 0x80000030);
  dir(0x30, 0x409, 0x48);
  // RVA 0x1060 is 0x60 into the section, so file offset 0x260, where vi starts.
  put32(b, rs + 0x48, 0x1060);  // data: RVA
  put32(b, rs + 0x4C, 0x80);    // and size
  const size_t vi = rs + 0x60;
  put16(b, vi, 0x80);
  put16(b, vi + 2, 52);
  const char16_t key[] = u"VS_VERSION_INFO";
  for (size_t i = 0; key[i]; ++i) put16(b, vi + 6 + 2 * i, key[i]);
  // The key ends at byte 38 and the fixed part starts at the next multiple of four.
  put32(b, vi + 40, 0xFEEF04BD);
  put32(b, vi + 48, 2 << 16 | 6);  // 2.6
  put32(b, vi + 52, 1 << 16 | 7);  // .1.7
  return b;
}

TEST(CodesignVersion, ReadsTheVersionResourceAndRefusesBrokenFiles) {
  testutil::TempDir dir;
  struct {
    const char* name;
    std::function<void(std::string&)> change;
    // True with an empty want stands for a program without a version, which is no error; when
    // false, want is not looked at.
    bool ok;
    std::optional<FileVersion> want;
  } cases[] = {
      {"whole", [](std::string&) {}, true, FileVersion{2, 6, 1, 7}},
      {"no resources", [](std::string& b) { put32(b, 0x58 + 112 + 20, 0); }, true, std::nullopt},
      {"no version among them", [](std::string& b) { put32(b, 0x200 + 16, 3); }, true, std::nullopt},
      {"no MZ", [](std::string& b) { b[0] = 'X'; }, false, {}},
      {"no PE", [](std::string& b) { b[0x41] = 'X'; }, false, {}},
      {"header past the end", [](std::string& b) { put32(b, 0x3C, 0x7FFFFFF0); }, false, {}},
      {"cut inside the headers", [](std::string& b) { b.resize(0x100); }, false, {}},
      {"resources outside the sections", [](std::string& b) { put32(b, 0x58 + 112 + 16, 0x9000); }, false, {}},
      {"a directory pointing outside", [](std::string& b) { put32(b, 0x200 + 20, 0x8000FFF0); }, false, {}},
      {"countless entries", [](std::string& b) { put16(b, 0x200 + 14, 0xFFFF); }, false, {}},
      {"a loop in the tree", [](std::string& b) { put32(b, 0x200 + 0x18 + 20, 0x80000000); }, false, {}},
      {"data outside the file", [](std::string& b) { put32(b, 0x200 + 0x48, 0x7FFF0000); }, false, {}},
      {"no fixed part", [](std::string& b) { put32(b, 0x200 + 0x60 + 40, 0); }, false, {}},
  };
  for (const auto& c : cases) {
    std::string bytes = smallProgram();
    c.change(bytes);
    const std::string path = dir / (std::string(c.name) + ".exe");
    testutil::writeFile(path, bytes);
    auto held = HeldFile::open(path);
    // Broken images must still open, so that the refusal comes from version().
    ASSERT_TRUE(held) << c.name;
    auto v = held->version();
    ASSERT_EQ(v.has_value(), c.ok) << c.name << ": " << (v ? "" : v.error().text());
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.name;
    }
  }
  EXPECT_EQ(versionText(FileVersion{2, 6, 1, 7}), "2.6.1.7");
}

TEST(CodesignFiles, FreshFilesAreNewAndGoneUnlessKept) {
  testutil::TempDir dir;
  // Both calls use the same prefix and suffix, so only the random digits can tell the names apart.
  auto a = FreshFile::create(dir.path(), "u_", ".exe");
  auto b = FreshFile::create(dir.path(), "u_", ".exe");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  ASSERT_TRUE(a->write("kept", 4));
  ASSERT_TRUE(a->keep());
  ASSERT_TRUE(b->write("dropped", 7));
  // Copied because the move takes the path away from b; the moved-to object dies at the closing
  // brace below, and its file with it.
  const std::string dropped = b->path();
  { auto gone = std::move(*b); }
  EXPECT_EQ(fs::readFile(a->path()).value_or(""), "kept");
  EXPECT_FALSE(fs::exists(dropped));
}

}  // namespace
}  // namespace kelvaro::platform::codesign
