/*
 * Checks the Authenticode signature of a program file, hashes bytes, and prepares folders and new
 * files with set access on Windows. A HeldFile keeps one read handle open, and verify, copyTo and
 * readAt all work through it, so the bytes whose signature was checked are the bytes later copied
 * or read. Sha256 wraps a CNG hash fed by update and ended by finish. makePrivateFolder and
 * makeAdminOnlyFolder share securedFolder and differ in the access list and owner they hand it. A
 * FreshFile is created under a new name, filled by write and deleted on destruction unless keep
 * succeeded.
 */
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>

#include "backend/base/strings.h"
#include "backend/platform/codesign.h"
#include "backend/platform/win_util.h"

namespace kelvaro::platform::codesign {

struct HeldFile::Impl {
  std::string path;
  win::Handle file;
};

namespace {

// WinVerifyTrust answers HRESULTs that FormatMessage often does not know; the usual ones are
// named here.
std::string trustText(LONG code) {
  // LONG is signed, so these codes arrive as negative numbers; the cast turns them back into the
  // unsigned form the case labels are written in.
  switch (static_cast<unsigned long>(code)) {
    case 0x80096010: return "the file was changed after it was signed";
    case 0x800B0109: return "the certificate chain ends in a root that is not trusted";
    case 0x800B0101: return "the signing certificate has expired or is not yet valid";
    case 0x800B010C: return "the signing certificate was revoked";
    case 0x800B0003: return "the file is not a signable program";
    case 0x800B0004: return "the file's signature is not trusted";
    case 0x80096001: return "the signature is malformed";
    case 0x80092010: return "a certificate in the chain was revoked";
    case 0x80092012: return "the revocation of a certificate in the chain could not be checked";
    case 0x80092013: return "the revocation server could not be reached";
    default: return win::errorText(static_cast<DWORD>(code));
  }
}

std::string nameText(CERT_NAME_BLOB* name) {
  // The first call only measures, and its count includes the terminating null: "CN=A" gives 5. A
  // count of 1 is therefore an empty name, and the resize to n - 1 below drops the null from the
  // text.
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
  if (n <= 1) return {};
  std::wstring buf(n, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, buf.data(), n);
  buf.resize(n - 1);
  return win::narrow(buf);
}

// The subject and issuer of the first signer's certificate, from the state data of a verification.
Result<Signature> signerNames(HANDLE state) {
  // Everything reached from here belongs to the verification state and is gone after
  // WTD_STATEACTION_CLOSE. The names are copied into strings, so the returned Signature outlives
  // the state.
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer = data ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
  // Element 0 of the chain is the signer's own certificate; the later ones lead up to the root.
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain || !signer->pasCertChain[0].pCert)
    return base::fail("the signer's certificate could not be read");
  CERT_INFO* info = signer->pasCertChain[0].pCert->pCertInfo;
  Signature sig{true, nameText(&info->Subject), nameText(&info->Issuer)};
  // A blank name is an error, so a Signature built here never has an empty subject or issuer for a
  // caller to compare against.
  if (sig.subject.empty()) return base::fail("the signer's certificate has no subject");
  if (sig.issuer.empty()) return base::fail("the signer's certificate has no issuer");
  return sig;
}

}  // namespace

bool supported() { return true; }

// The special members are defined here because unique_ptr can destroy an Impl only where that type
// is complete. A moved-from HeldFile has a null impl_ and may only be destroyed or assigned to.
HeldFile::HeldFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

const std::string& HeldFile::path() const { return impl_->path; }

Result<HeldFile> HeldFile::open(const std::string& path) {
  // Read sharing only: while the handle lives nobody writes, renames or deletes the file.
  win::Handle h(CreateFileW(win::longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  // A program that already has the file open for writing makes the open fail too, since this
  // handle does not share writing.
  if (!h) return std::unexpected(win::apiError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(win::apiError("stat", path, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::fail("open " + path + ": is a folder");
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->file = std::move(h);
  return HeldFile(std::move(impl));
}

// Runs WinVerifyTrust twice, once to verify and once to release what the first call allocated. A
// file without a signature is a successful result holding a default Signature, so callers must
// look into the value and not just at success.
Result<Signature> HeldFile::verify() const {
  std::wstring wpath = win::wide(impl_->path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wpath.c_str();
  file.hFile = impl_->file.get();  // the held handle is what gets read, not the name
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Every certificate of the chain up to the root is checked for revocation (online where the
  // system must); a chain whose revocation cannot be established is refused.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that no user is there to be asked.
  const LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  Result<Signature> out;
  if (rc == 0) {
    // Must come before the closing call below, which frees the state this reads.
    out = signerNames(data.hWVTStateData);
  } else if (static_cast<unsigned long>(rc) == 0x800B0100) {  // TRUST_E_NOSIGNATURE
    out = Signature{};
  } else {
    out = base::fail(base::strf("%s (0x%08lX)", trustText(rc).c_str(), static_cast<unsigned long>(rc)));
  }
  // Runs for every outcome, failed verifications included, because the verify action leaves state
  // behind whatever it answers. That is why the branches above fill out instead of returning.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

Status HeldFile::copyTo(const std::string& to) const {
  LARGE_INTEGER zero{};
  // The handle has a single file position, which earlier copies and readAt calls move, so each
  // copy first goes back to the start.
  if (!SetFilePointerEx(impl_->file.get(), zero, nullptr, FILE_BEGIN))
    return std::unexpected(win::apiError("seek", impl_->path, GetLastError()));
  win::Handle out(
      CreateFileW(win::longPath(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // CREATE_ALWAYS empties a file already at the target, and share mode 0 keeps others out while it
  // is written. Copying onto the held file itself fails here, because the held handle shares
  // reading only.
  if (!out) return std::unexpected(win::apiError("create", to, GetLastError()));
  std::string buf(1 << 16, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(impl_->file.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return std::unexpected(win::apiError("read", impl_->path, GetLastError()));
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out.get(), buf.data(), got, &put, nullptr) || put != got)
      return std::unexpected(win::apiError("write", to, GetLastError()));
  }
  // The copy counts as done only once the system has pushed its buffers to the disk.
  if (!FlushFileBuffers(out.get())) return std::unexpected(win::apiError("flush", to, GetLastError()));
  return {};
}

// Fills the buffer from offset on and returns how many bytes it got, which is less than n only at
// the end of the file. Asking for 100 bytes at offset 950 of a 1000-byte file returns 50, and an
// offset past the end returns 0.
Result<size_t> HeldFile::readAt(uint64_t offset, void* buffer, size_t n) const {
  size_t done = 0;
  while (done < n) {
    OVERLAPPED at{};
    // The 64-bit position is split into two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>((offset + done) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1 << 20));
    if (!ReadFile(impl_->file.get(), static_cast<char*>(buffer) + done, want, &got, &at)) {
      // With an OVERLAPPED position, a read starting at the end fails with this code instead of
      // succeeding with zero bytes, so it ends the loop and is no error.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(win::apiError("read", impl_->path, GetLastError()));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE h = nullptr;
  // The hash goes before the provider it was created from. Either handle may be null when the
  // constructor got only part of the way.
  ~Impl() {
    if (h) BCryptDestroyHash(h);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

// A failure is not reported here: h stays null, update then skips its data and finish answers
// zeros. The hash is created without the reusable flag, so one object gives one digest.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0)
    BCryptCreateHash(impl_->alg, &impl_->h, nullptr, 0, nullptr, 0, 0);
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) {
  auto p = static_cast<const uint8_t*>(data);
  while (n > 0 && impl_->h) {
    // BCryptHashData takes a 32-bit length, so larger input goes in pieces of 1 GiB; 2.5 GiB takes
    // three calls. A plain cast of 5 GiB would keep only 1 GiB.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 0x40000000));
    BCryptHashData(impl_->h, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

// A provider that could not be opened answers zeros, which match no published digest.
std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  if (impl_->h) BCryptFinishHash(impl_->h, out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

namespace {
// A folder's access list and owner, replaced with those of sddl (a link in its place refused).
Status securedFolder(const std::string& path, const wchar_t* sddl, SECURITY_INFORMATION what) {
  // First tries to create the folder with the descriptor already on it, so a new folder never
  // exists with a looser list. Only when the name is taken is the existing folder opened and
  // changed. The parent must exist, and sddl must have a D: part, since the list taken from it
  // below would otherwise be null, which grants access to everyone.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(win::apiError("security descriptor", path, GetLastError()));
  struct LocalFreer {
    PSECURITY_DESCRIPTOR p;
    ~LocalFreer() { LocalFree(p); }
  } freer{sd};
  const std::wstring wpath = win::longPath(path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (CreateDirectoryW(wpath.c_str(), &sa)) return {};
  // Saved at once, before another call can overwrite the thread's last error.
  const DWORD err = GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return std::unexpected(win::apiError("mkdir", path, err));
  // The existing folder is opened without following a reparse point, and changed through that
  // handle, so what was checked is what gets secured.
  win::Handle dir(CreateFileW(wpath.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) return std::unexpected(win::apiError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return std::unexpected(win::apiError("stat", path, GetLastError()));
  // The handle was opened on the reparse point itself, so these attributes describe a link and not
  // the folder it leads to.
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return base::fail("mkdir " + path + ": a file or link is in the folder's place");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  // dacl and owner point into sd, so the descriptor has to stay allocated until SetSecurityInfo
  // has run; freer releases it on return.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorOwner(sd, &owner, &defaulted))
    return std::unexpected(win::apiError("security descriptor", path, GetLastError()));
  // The owner is passed only when what asks for it, as the SDDL of makeAdminOnlyFolder names none.
  const DWORD rc = SetSecurityInfo(dir.get(), SE_FILE_OBJECT, what, (what & OWNER_SECURITY_INFORMATION) ? owner : nullptr,
                                   nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(win::apiError("set access list", path, rc));
  return {};
}
}  // namespace

// The P in the SDDL blocks inheritance for a newly created folder. For an existing one
// PROTECTED_DACL_SECURITY_INFORMATION does it, because SetSecurityInfo receives the bare list
// without the descriptor's flags.
Status makePrivateFolder(const std::string& path) {
  // SYSTEM and Administrators alone, owned by Administrators: an owner keeps the right to change
  // the access list, so a folder someone else made is taken over as well as re-listed.
  return securedFolder(path, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
}

// Owns a file that is deleted again unless the handle was released first; an empty handle means
// there is nothing to delete, either because creation failed or because keep ran.
struct FreshFile::Impl {
  std::string path;
  win::Handle file;
  ~Impl() {
    if (!file) return;
    // Unkept: deleted through the handle that made it.
    FILE_DISPOSITION_INFO gone{TRUE};
    // This only marks the file, and it needs the DELETE right asked for in create. The file goes
    // when its handle closes, which the file member does right after this body.
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone);
  }
};

FreshFile::FreshFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FreshFile::FreshFile(FreshFile&&) noexcept = default;
// Assigning over a FreshFile destroys its former Impl, and with it that file if it was not kept.
FreshFile& FreshFile::operator=(FreshFile&&) noexcept = default;
FreshFile::~FreshFile() = default;
const std::string& FreshFile::path() const { return impl_->path; }

Result<FreshFile> FreshFile::create(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  auto name = detail::freshName(prefix, suffix);
  if (!name) return std::unexpected(name.error());
  auto impl = std::make_unique<Impl>();
  impl->path = folder + "\\" + *name;
  // CREATE_NEW never opens what is already there, a link included; readers may look meanwhile.
  impl->file = win::Handle(CreateFileW(win::longPath(impl->path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // When the name is taken the handle is empty, so destroying impl leaves the file already there
  // alone.
  if (!impl->file) return std::unexpected(win::apiError("create", impl->path, GetLastError()));
  return FreshFile(std::move(impl));
}

// Appends at the handle's position, so successive calls follow one another. Must not be called
// after keep, which closes the handle.
Status FreshFile::write(const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1 << 30));
    // Zero bytes written counts as a failure, otherwise the loop could run forever.
    if (!WriteFile(impl_->file.get(), p, want, &put, nullptr) || put == 0)
      return std::unexpected(win::apiError("write", impl_->path, GetLastError()));
    p += put;
    n -= put;
  }
  return {};
}

// Flushes first and then closes the handle, which is what stops the destructor from deleting the
// file. If the flush fails the handle stays, so the file is still removed on destruction.
Status FreshFile::keep() {
  if (!FlushFileBuffers(impl_->file.get())) return std::unexpected(win::apiError("flush", impl_->path, GetLastError()));
  impl_->file.reset();
  return {};
}

// Unlike makePrivateFolder this leaves the owner of an existing folder as it is and lets Users
// read. The OICI entries pass on to the files and folders made inside.
Status makeAdminOnlyFolder(const std::string& path) {
  // SYSTEM and Administrators: full control; Users: read and run; nothing inherited from above.
  // An existing folder may have been made by anyone: its access list is replaced.
  return securedFolder(path, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)",
                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
}

}  // namespace kelvaro::platform::codesign
