#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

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
  switch (static_cast<unsigned long>(code)) {
    case 0x80096010: return "the file was changed after it was signed";
    case 0x800B0109: return "the certificate chain ends in a root that is not trusted";
    case 0x800B0101: return "the signing certificate has expired or is not yet valid";
    case 0x800B010C: return "the signing certificate was revoked";
    case 0x800B0003: return "the file is not a signable program";
    case 0x800B0004: return "the file's signature is not trusted";
    case 0x80096001: return "the signature is malformed";
    default: return win::errorText(static_cast<DWORD>(code));
  }
}

// The subject of the first signer's certificate, from the state data of a verification.
Result<std::string> signerSubject(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer = data ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain || !signer->pasCertChain[0].pCert)
    return base::fail("the signer's certificate could not be read");
  CERT_NAME_BLOB* name = &signer->pasCertChain[0].pCert->pCertInfo->Subject;
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
  if (n <= 1) return base::fail("the signer's certificate has no subject");
  std::wstring buf(n, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, buf.data(), n);
  buf.resize(n - 1);
  return win::narrow(buf);
}

}  // namespace

bool supported() { return true; }

HeldFile::HeldFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFile::HeldFile(HeldFile&&) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&&) noexcept = default;
HeldFile::~HeldFile() = default;

const std::string& HeldFile::path() const { return impl_->path; }

Result<HeldFile> HeldFile::open(const std::string& path) {
  // Read sharing only: while the handle lives nobody writes, renames or deletes the file.
  win::Handle h(CreateFileW(win::longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(win::apiError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(win::apiError("stat", path, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::fail("open " + path + ": is a folder");
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->file = std::move(h);
  return HeldFile(std::move(impl));
}

Result<Signature> HeldFile::verify() const {
  std::wstring wpath = win::wide(impl_->path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wpath.c_str();
  file.hFile = impl_->file.get();  // the held handle is what gets read, not the name
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  Result<Signature> out;
  if (rc == 0) {
    auto subject = signerSubject(data.hWVTStateData);
    if (subject)
      out = Signature{true, std::move(*subject)};
    else
      out = std::unexpected(subject.error());
  } else if (static_cast<unsigned long>(rc) == 0x800B0100) {  // TRUST_E_NOSIGNATURE
    out = Signature{};
  } else {
    out = base::fail(base::strf("%s (0x%08lX)", trustText(rc).c_str(), static_cast<unsigned long>(rc)));
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

Status HeldFile::copyTo(const std::string& to) const {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(impl_->file.get(), zero, nullptr, FILE_BEGIN))
    return std::unexpected(win::apiError("seek", impl_->path, GetLastError()));
  win::Handle out(
      CreateFileW(win::longPath(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return std::unexpected(win::apiError("create", to, GetLastError()));
  std::string buf(1 << 16, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(impl_->file.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return std::unexpected(win::apiError("read", impl_->path, GetLastError()));
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out.get(), buf.data(), got, &put, nullptr) || put != got)
      return std::unexpected(win::apiError("write", to, GetLastError()));
  }
  if (!FlushFileBuffers(out.get())) return std::unexpected(win::apiError("flush", to, GetLastError()));
  return {};
}

Status makeAdminOnlyFolder(const std::string& path) {
  // SYSTEM and Administrators: full control; Users: read and run; nothing inherited from above.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)",
                                                            SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(win::apiError("security descriptor", path, GetLastError()));
  struct LocalFreer {
    PSECURITY_DESCRIPTOR p;
    ~LocalFreer() { LocalFree(p); }
  } freer{sd};
  const std::wstring wpath = win::longPath(path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (CreateDirectoryW(wpath.c_str(), &sa)) return {};
  const DWORD err = GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return std::unexpected(win::apiError("mkdir", path, err));
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(win::apiError("stat", path, GetLastError()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return base::fail("mkdir " + path + ": a file or link is in the folder's place");
  // An existing folder may have been made by anyone: its access list is replaced.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return std::unexpected(win::apiError("security descriptor", path, GetLastError()));
  std::wstring name = win::wide(path);
  const DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(win::apiError("set access list", path, rc));
  return {};
}

}  // namespace kelvaro::platform::codesign
