// Writes the fuzz target's seed volumes into a folder: small images made by the test helpers,
// one for each structure the reader parses (names of every namespace, hard links, reparse points,
// attribute lists in and outside their record, extension records, a file table in two runs, its
// bitmap in and outside its record, damaged records, hostile names and sizes, a deep chain), each prefixed by the
// target's flag byte. Built by scripts/fuzz_ntfs.sh only.
#include <cstdio>
#include <fstream>
#include <string>

#include "backend/ntfs/testdata/image_builder.h"

using namespace kelvaro::ntfs::fixture;
namespace format = kelvaro::ntfs::format;

namespace {

// Small volumes: 512-byte clusters, 1 KiB records, a table of 32 records.
Image small() {
  Image img(512, 1024, 160);
  img.mftRuns = {{8, 64}};
  img.addRoot();
  return img;
}

Bytes bitmapValue(size_t records) {
  Bytes b((records + 7) / 8, 0);
  for (size_t r = 0; r < records; r += 3) b[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  return b;
}

void write(const std::string& dir, const std::string& name, const Bytes& img, bool mend = true) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  const char flag = mend ? 1 : 0;
  f.write(&flag, 1);
  f.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];

  {  // an ordinary tree: folders, files, a hard link, DOS aliases, sizes in and out of records
    Image img = small();
    img.addFolder(16, 5, "Users");
    img.addFolder(17, 16, "me");
    img.addFile(18, 17, "notes.txt", 12);
    Record linked;
    linked.attributes = {standardInfo(0, 0x20), fileName(ref(16, 1), "LONGNA~1.TXT", format::kNameDos),
                         fileName(ref(16, 1), "long name.txt"), fileName(ref(17, 1), "second.txt"), residentData(3)};
    img.put(19, linked);
    NonResident d;
    d.allocated = d.dataSize = d.initialized = 4096;
    d.highestVcn = 7;
    d.runs = encodeRuns({{100, 8}});
    Record big;
    big.attributes = {standardInfo(0, 0x20), fileName(ref(5, 5), "big.bin"), nonResident(format::kTypeData, d)};
    img.put(20, big);
    write(dir, "tree", img.bytes());
  }
  {  // reparse points: a link, a junction, a placeholder folder with content
    Image img = small();
    Record link;
    link.attributes = {standardInfo(0, 0x420), fileName(ref(5, 5), "link", format::kNameWin32, 0, 0xA000000C),
                       reparsePoint(0xA000000C)};
    img.put(16, link);
    Record junction;
    junction.dir = true;
    junction.attributes = {standardInfo(0, 0x410), fileName(ref(5, 5), "junction", format::kNameWin32, 0, 0xA0000003),
                           reparsePoint(0xA0000003)};
    img.put(17, junction);
    img.addFile(18, 17, "behind", 5);
    write(dir, "reparse", img.bytes());
  }
  {  // an attribute list in its record naming an extension record that holds the data and a name
    Image img = small();
    Record base;
    base.attributes = {standardInfo(0, 0x20),
                       resident(format::kTypeAttributeList, attributeListValue({{format::kTypeFileName, 0, ref(17, 1)},
                                                                                {format::kTypeData, 0, ref(18, 1)}})),
                       fileName(ref(5, 5), "base.txt")};
    img.put(17, base);
    Record ext;
    ext.baseRef = ref(17, 1);
    ext.attributes = {fileName(ref(5, 5), "alias.txt"), residentData(40)};
    img.put(18, ext);
    write(dir, "extension", img.bytes());
  }
  {  // an attribute list stored in clusters
    Image img = small();
    const Bytes list = attributeListValue({{format::kTypeData, 0, ref(18, 1)}});
    NonResident nr;
    nr.allocated = 512;
    nr.dataSize = nr.initialized = list.size();
    nr.runs = encodeRuns({{120, 1}});
    Record base;
    base.attributes = {standardInfo(0, 0x20), nonResident(format::kTypeAttributeList, nr),
                       fileName(ref(5, 5), "listed.txt")};
    img.put(17, base);
    Record ext;
    ext.baseRef = ref(17, 1);
    ext.attributes = {residentData(9)};
    img.put(18, ext);
    Bytes b = img.bytes();
    std::copy(list.begin(), list.end(), b.begin() + 120 * 512);
    write(dir, "list-outside", b);
  }
  {  // the file table in two runs, with its bitmap in its record
    Image img(512, 1024, 200);
    img.mftRuns = {{8, 32}, {150, 32}};
    img.addRoot();
    img.addFolder(16, 5, "a");
    img.addFile(30, 16, "far.txt", 1);
    Record m = img.mftRecord();
    m.attributes.push_back(resident(format::kTypeBitmap, bitmapValue(img.records())));
    img.put(0, m);
    write(dir, "two-runs-bitmap", img.bytes());
  }
  {  // the bitmap stored in clusters
    Image img = small();
    img.addFile(16, 5, "x", 1);
    NonResident nr;
    nr.allocated = 512;
    nr.dataSize = nr.initialized = 8;
    nr.runs = encodeRuns({{130, 1}});
    Record m = img.mftRecord();
    m.attributes.push_back(nonResident(format::kTypeBitmap, nr));
    img.put(0, m);
    Bytes b = img.bytes();
    b[130 * 512] = 0xFF;
    write(dir, "bitmap-outside", b);
  }
  {  // stale parents, a loop and a torn record, left as they are
    Image img = small();
    img.addFolder(16, 5, "kept");
    img.addFolder(17, 18, "loop a");
    img.addFolder(18, 17, "loop b");
    img.addFile(19, 16, "stale", 1, /*parentSeq=*/9);
    img.addFile(20, 16, "torn", 1);
    Bytes b = img.bytes();
    b[img.recordOffset(20) + 510] ^= 0xFF;
    write(dir, "damaged", b, false);
  }
  {  // names no listing gives, and sizes no disk holds
    Image img = small();
    img.addFolder(16, 5, "Temp");
    img.addFile(17, 16, "..", 1);
    img.addFile(18, 16, "a/b", 1);
    NonResident d;
    d.flags = format::kAttrFlagSparse;
    d.allocated = d.dataSize = d.initialized = 0xFFFFFFFFFFFFFFFFull;
    d.runs = encodeRuns({{format::Run::kSparse, 1}});
    Record huge;
    huge.attributes = {standardInfo(0, 0x220), fileName(ref(16, 1), "huge"), nonResident(format::kTypeData, d)};
    img.put(19, huge);
    write(dir, "hostile", img.bytes());
  }
  {  // a chain of folders as deep as the table allows
    Image img = small();
    uint32_t parent = 5;
    for (uint32_t r = 16; r < 31; ++r) {
      img.addFolder(r, parent, std::string(r % 5 + 1, static_cast<char>('a' + r % 26)));
      parent = r;
    }
    img.addFile(31, parent, "bottom", 1);
    write(dir, "deep-chain", img.bytes());
  }
  return 0;
}
