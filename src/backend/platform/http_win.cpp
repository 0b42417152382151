// Synchronous WinHTTP. The whole-exchange time-out is kept by giving every blocking call the
// time that is left as its own time-outs (WinHTTP has no time-out for a whole exchange).
// WinHTTP follows no redirect itself: the shared loop in http_common.cpp does, the same way on
// both platforms.
#include "backend/platform/win_util.h"

#include <winhttp.h>

#include <algorithm>
#include <atomic>

#include "backend/base/strings.h"
#include "backend/platform/http.h"

namespace kelvaro::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET h) : h_(h) {}
  ~Internet() {
    if (h_) WinHttpCloseHandle(h_);
  }
  Internet(Internet&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Internet& operator=(Internet&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// WinHTTP's messages live in winhttp.dll rather than the system's table, and Wine's copy has
// none: the common ones are kept here in Windows' words.
std::string winhttpText(DWORD code) {
  if (HMODULE m = GetModuleHandleW(L"winhttp.dll")) {
    for (DWORD lang : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
      wchar_t buf[512];
      DWORD n =
          FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, m, code, lang, buf, 512, nullptr);
      if (n > 0) {
        std::wstring msg(buf, n);
        while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n')) msg.pop_back();
        return win::narrow(msg);
      }
    }
  }
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "An internal error occurred in the Microsoft Windows HTTP Services";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The certificate's date is invalid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The certificate's host name is invalid";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate authority is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "The certificate has been revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "The certificate is invalid";
    default: return win::errorText(code);
  }
}

// Which certificate checks failed, from the secure-failure notification's flags.
std::string secureFailureText(DWORD flags) {
  std::string out;
  auto add = [&](const char* t) { out += out.empty() ? std::string(t) : std::string(", ") + t; };
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) add("certificate expired or not yet valid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) add("certificate is for another host name");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) add("certificate authority not trusted");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) add("certificate invalid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) add("certificate revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) add("revocation could not be checked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) add("secure channel error");
  return out;
}

}  // namespace

struct Response::Impl {
  Internet session, connection, request;
  Clock::time_point deadline;
  std::stop_token stop;
  std::atomic<DWORD> secureFlags{0};  // written by WinHTTP's notification on the calling thread
  int status = 0;
  Headers headers;
  bool ended = false;

  base::Error failure(const char* op, DWORD code) const {
    std::string text = base::strf("%s: %s", op, winhttpText(code).c_str());
    if (code == ERROR_WINHTTP_SECURE_FAILURE)
      if (DWORD f = secureFlags.load(); f != 0) text += " (" + secureFailureText(f) + ")";
    return base::Error(std::move(text));
  }

  // Before each blocking call: cancellation, the deadline, and the time left as its time-outs.
  base::Status prepare() {
    if (stop.stop_requested()) return base::fail(base::canceledError());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::fail(winhttpText(ERROR_WINHTTP_TIMEOUT));
    const int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
    WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
    DWORD rr = static_cast<DWORD>(ms);  // waiting for the headers has a time-out of its own
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &rr, sizeof rr);
    return {};
  }

  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !info || length < sizeof(DWORD)) return;
    reinterpret_cast<Impl*>(context)->secureFlags.store(*static_cast<DWORD*>(info));
  }
};

namespace {

base::Result<Headers> readHeaders(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Headers{};
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return base::fail("WinHttpQueryHeaders: " + winhttpText(GetLastError()));
  raw.resize(size / sizeof(wchar_t));
  Headers out;
  const std::string text = win::narrow(raw);
  size_t pos = text.find("\r\n");  // the status line is not a header
  while (pos != std::string::npos && pos + 2 < text.size()) {
    const size_t start = pos + 2;
    const size_t end = text.find("\r\n", start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (size_t colon = line.find(':'); colon != std::string_view::npos)
      out.emplace_back(std::string(base::trim(line.substr(0, colon))), std::string(base::trim(line.substr(colon + 1))));
    pos = end;
  }
  return out;
}

}  // namespace

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return impl_->status; }
const Headers& Response::headers() const { return impl_->headers; }

Result<size_t> Response::readRaw(void* buffer, size_t n) {
  Impl& im = *impl_;
  if (n == 0 || im.ended) return size_t{0};
  // Waiting for some bytes first and then reading no more than are there returns as soon as
  // data arrives, rather than when the buffer is full.
  if (auto st = im.prepare(); !st) return std::unexpected(st.error());
  DWORD avail = 0;
  if (!WinHttpQueryDataAvailable(im.request.get(), &avail))
    return std::unexpected(im.failure("WinHttpQueryDataAvailable", GetLastError()));
  if (avail == 0) {
    im.ended = true;
    return size_t{0};
  }
  if (auto st = im.prepare(); !st) return std::unexpected(st.error());
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>({n, avail, size_t{1} << 30}));
  if (!WinHttpReadData(im.request.get(), buffer, want, &got))
    return std::unexpected(im.failure("WinHttpReadData", GetLastError()));
  if (got == 0) im.ended = true;
  return static_cast<size_t>(got);
}

namespace detail {

Result<Response> sendOnce(const Url& url, const std::string&, const Request& req, Clock::time_point deadline,
                          std::stop_token stop) {
  auto im = std::make_unique<Response::Impl>();
  im->deadline = deadline;
  im->stop = std::move(stop);
  // No agent text: the request goes without a User-Agent, as libcurl sends it on POSIX.
  im->session = Internet(
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!im->session) return std::unexpected(im->failure("WinHttpOpen", GetLastError()));
  WinHttpSetStatusCallback(im->session.get(), &Response::Impl::onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  im->connection = Internet(WinHttpConnect(im->session.get(), win::wide(url.host).c_str(), url.port, 0));
  if (!im->connection) return std::unexpected(im->failure("WinHttpConnect", GetLastError()));
  im->request = Internet(WinHttpOpenRequest(im->connection.get(), win::wide(req.method).c_str(),
                                            win::wide(url.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, url.https ? WINHTTP_FLAG_SECURE : 0));
  if (!im->request) return std::unexpected(im->failure("WinHttpOpenRequest", GetLastError()));
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(im.get());
  WinHttpSetOption(im->request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
  // No redirects (followed above), and a connection of its own for every exchange: connections
  // are pooled across sessions, so what a server sends past its stated length would otherwise
  // be read as the next answer on that connection.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(im->request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

  std::wstring headers;
  for (const auto& [name, value] : req.headers) headers += win::wide(name + ": " + value) + L"\r\n";
  const DWORD bodyLen = req.body ? static_cast<DWORD>(req.body->size()) : 0;
  LPVOID body = req.body && !req.body->empty() ? const_cast<char*>(req.body->data()) : WINHTTP_NO_REQUEST_DATA;

  if (auto st = im->prepare(); !st) return std::unexpected(st.error());
  if (!WinHttpSendRequest(im->request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), body, bodyLen, bodyLen, ctx))
    return std::unexpected(im->failure("WinHttpSendRequest", GetLastError()));
  if (auto st = im->prepare(); !st) return std::unexpected(st.error());
  if (!WinHttpReceiveResponse(im->request.get(), nullptr))
    return std::unexpected(im->failure("WinHttpReceiveResponse", GetLastError()));

  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(im->request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(im->failure("WinHttpQueryHeaders", GetLastError()));
  im->status = static_cast<int>(status);
  auto headersIn = readHeaders(im->request.get());
  if (!headersIn) return std::unexpected(headersIn.error());
  im->headers = std::move(*headersIn);
  return Response(std::move(im));
}

}  // namespace detail
}  // namespace kelvaro::platform::http
