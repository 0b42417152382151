// libcurl through its multi interface, so that the answer's headers are known before its body is
// read and a read can wait for just the next bytes. libcurl follows no redirect itself: the
// shared loop in http_common.cpp does, the same way on both platforms.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "backend/base/strings.h"
#include "backend/platform/http.h"

namespace kelvaro::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Response::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string requestBody;  // libcurl reads it in place while sending
  char errbuf[CURL_ERROR_SIZE] = {};

  std::stop_token stop;
  // Wakes the waiting poll when a stop is requested; destroyed before the multi handle.
  std::optional<std::stop_callback<std::function<void()>>> wake;

  int status = 0;
  Headers headers;
  bool headersDone = false;  // the final (non-1xx) header block has ended
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string pending;  // body bytes received and not yet read
  size_t pendingPos = 0;

  ~Impl() {
    wake.reset();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    if (multi) curl_multi_cleanup(multi);
  }

  base::Error failure() const {
    if (errbuf[0]) return base::Error(errbuf);
    return base::Error(curl_easy_strerror(result));
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block: an interim 1xx answer is followed by the real one.
      im->headers.clear();
      im->status = 0;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        int v = 0;
        for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
        im->status = v > 0 ? v : 0;
      }
    } else if (line.empty()) {
      if (im->status >= 200) im->headersDone = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      im->headers.emplace_back(std::string(base::trim(line.substr(0, colon))),
                               std::string(base::trim(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    im->pending.append(data, size * n);
    return size * n;
  }

  // Drives the transfer until ready() holds or it has finished. Fails only on cancellation or
  // a fault of libcurl itself; the transfer's own failure is left in `result`.
  template <typename Ready>
  base::Status pump(Ready ready) {
    while (!ready() && !finished) {
      if (stop.stop_requested()) return base::fail(base::canceledError());
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
        return base::fail(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready() || finished) break;
      // libcurl shortens the wait to its own timers, the exchange's time-out among them.
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
        return base::fail(curl_multi_strerror(mc));
    }
    return {};
  }
};

namespace {

// Starts one request. The deadline is the exchange's, so every redirect shares it.
base::Result<std::unique_ptr<Response::Impl>> startHop(const std::string& url, const Request& req,
                                                       Clock::time_point deadline, std::stop_token stop) {
  auto im = std::make_unique<Response::Impl>();
  im->multi = curl_multi_init();
  im->easy = curl_easy_init();
  if (!im->multi || !im->easy) return base::fail("curl: out of memory");
  CURL* e = im->easy;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, im->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, im.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, im.get());

  bool hasType = false;
  for (const auto& [name, value] : req.headers) {
    if (base::asciiLower(name) == "content-type") hasType = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    im->headerList = curl_slist_append(im->headerList, line.c_str());
  }
  // No "Expect: 100-continue" pause before large bodies, and no made-up form content type.
  im->headerList = curl_slist_append(im->headerList, "Expect:");
  if (req.body && !hasType) im->headerList = curl_slist_append(im->headerList, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, im->headerList);

  if (req.body) {
    im->requestBody = *req.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, im->requestBody.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(im->requestBody.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (CURLMcode mc = curl_multi_add_handle(im->multi, e); mc != CURLM_OK) return base::fail(curl_multi_strerror(mc));
  im->stop = stop;
  if (stop.stop_possible()) {
    CURLM* multi = im->multi;
    im->wake.emplace(stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }
  return im;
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
  if (n == 0) return size_t{0};
  if (im.pendingPos == im.pending.size()) {
    im.pending.clear();
    im.pendingPos = 0;
    if (auto st = im.pump([&] { return !im.pending.empty(); }); !st) return std::unexpected(st.error());
  }
  if (im.pendingPos < im.pending.size()) {
    const size_t take = std::min(n, im.pending.size() - im.pendingPos);
    std::memcpy(buffer, im.pending.data() + im.pendingPos, take);
    im.pendingPos += take;
    return take;
  }
  if (im.result != CURLE_OK) return std::unexpected(im.failure());
  return size_t{0};
}

namespace detail {

Result<Response> sendOnce(const Url&, const std::string& urlText, const Request& request, Clock::time_point deadline,
                          std::stop_token stop) {
  globalInit();
  auto im = startHop(urlText, request, deadline, std::move(stop));
  if (!im) return std::unexpected(im.error());
  Response::Impl& cur = **im;
  if (auto st = cur.pump([&] { return cur.headersDone; }); !st) return std::unexpected(st.error());
  if (!cur.headersDone) {
    if (cur.result != CURLE_OK) return std::unexpected(cur.failure());
    return base::fail("the server closed the connection without an answer");
  }
  return Response(std::move(*im));
}

}  // namespace detail

}  // namespace kelvaro::platform::http
