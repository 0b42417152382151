/*
 * Turns a request into a final answer on top of two platform calls, sendOnce for a single hop and
 * readRaw for body bytes, and holds the URL, redirect and body-length rules both platforms share.
 * send() checks the request, then loops over hops, rewriting its own copy of the request as
 * redirects demand, until an answer is final. Before returning, it decides whether the Response
 * has a trusted body length. read() then counts against that length, and readAll(), fetch() and
 * download() all take their bytes through read(), so they inherit its check for bodies that end
 * short.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <vector>

#include "backend/base/strings.h"
#include "backend/platform/fs.h"
#include "backend/platform/http.h"

namespace kelvaro::platform::http {

std::string headerValue(const Headers& headers, std::string_view name) {
  const std::string want = base::asciiLower(name);
  for (const auto& [n, v] : headers)
    if (base::asciiLower(n) == want) return v;
  // An absent header and one with an empty value look the same to the caller; send() relies on
  // this to treat an empty Location as no redirect.
  return {};
}

Result<Url> parseUrl(std::string_view text) {
  // Runs before any splitting, so no later part can hold a space or line break. The unsigned type
  // matters: bytes from 0x80 up pass here instead of comparing as negative.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return base::fail("invalid character in URL");
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return base::fail("unsupported protocol scheme \"\"");
  const std::string scheme = base::asciiLower(text.substr(0, sep));
  Url u;
  if (scheme == "https")
    u.https = true;
  else if (scheme != "http")
    return base::fail(base::strf("unsupported protocol scheme \"%s\"", scheme.c_str()));
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Credentials in a URL would travel to whoever the host is; the client never sends them.
  if (authority.find('@') != std::string_view::npos) return base::fail("user information in URL is not supported");
  std::string_view portText;
  // Brackets are handled apart because the address has colons of its own: "[::1]:8080" gives host
  // "::1" and port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("invalid port after host");
      portText = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return base::fail("missing host");
  for (unsigned char c : u.host)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c >= 0x80))
      return base::fail(base::strf("invalid character %c in host name", c));
  u.port = u.https ? 443 : 80;
  if (!portText.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // The parse must use up the whole text, so "80x" fails, and the range check comes before the
    // narrowing cast, which would turn 65536 into 0.
    if (ec != std::errc() || p != portText.data() + portText.size() || v == 0 || v > 65535)
      return base::fail(base::strf("invalid port \"%.*s\"", static_cast<int>(portText.size()), portText.data()));
    u.port = static_cast<uint16_t>(v);
  }
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target.front() == '?') u.target.insert(0, "/");
  return u;
}

bool isLoopback(const Url& url) {
  if (url.host == "::1") return true;
  // Four decimal parts, the first 127.
  int parts = 0;
  std::string_view rest = url.host;
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || part.size() > 3 || ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    if (parts == 0 && v != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
    // A trailing dot, as in "127.0.0.1.", is refused here; the loop would otherwise end with four
    // valid parts.
    if (rest.empty()) return false;
  }
  return parts == 4;
}

Status checkHttpsOnly(const Url& url) {
  if (url.https || isLoopback(url)) return {};
  return base::fail("plain http to a host that is not a loopback address refused: " + url.host);
}

namespace detail {
Result<Url> checkRequest(const Request& request) {
  auto url = parseUrl(request.url);
  if (!url) return url;
  // The method is followed by a space in the request line, so blanks or line breaks inside it
  // would change that line's meaning.
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos)
    return base::fail(base::strf("invalid method \"%s\"", request.method.c_str()));
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(" :\t\r\n") != std::string::npos)
      return base::fail(base::strf("invalid header field name \"%s\"", name.c_str()));
    if (value.find_first_of("\r\n") != std::string::npos)
      return base::fail(base::strf("invalid header field value for \"%s\"", name.c_str()));
  }
  return url;
}

Result<std::string> resolveReference(const std::string& base, const std::string& ref) {
  auto b = parseUrl(base);
  if (!b) return std::unexpected(b.error());
  if (ref.find("://") != std::string::npos && ref.find("://") < ref.find_first_of("/?#")) return ref;
  const std::string scheme = b->https ? "https" : "http";
  if (ref.starts_with("//")) return scheme + ":" + ref;
  // scheme://authority of the base, as written.
  const size_t authStart = base.find("://") + 3;
  const size_t authEnd = base.find_first_of("/?#", authStart);
  // Cut from the text rather than rebuilt from the parsed URL, whose host has lost its IPv6
  // brackets. With no path, authEnd is npos and the whole base is taken.
  const std::string origin = base.substr(0, authEnd);
  if (ref.starts_with("/")) return origin + ref;
  std::string path = b->target.substr(0, b->target.find('?'));
  if (ref.empty()) return origin + b->target;
  if (ref.starts_with("?")) return origin + path + ref;
  // A relative path replaces the base's last segment; "." and ".." segments are then removed.
  std::string merged = path.substr(0, path.rfind('/') + 1) + ref;
  std::string query;
  // The query is set aside before segments are split, so slashes and ".." inside it stay
  // untouched.
  if (size_t q = merged.find_first_of("?#"); q != std::string::npos) {
    query = merged.substr(q);
    merged.resize(q);
  }
  std::vector<std::string> out;
  size_t i = 1;
  // With base path "/a/b/c" and reference "../d?x=1", merged is "/a/b/../d"; ".." pops "b" and the
  // result is "/a/d?x=1". The bound is <= so that a trailing slash yields one last empty segment
  // and survives the join.
  while (i <= merged.size()) {
    size_t j = merged.find('/', i);
    if (j == std::string::npos) j = merged.size();
    std::string seg = merged.substr(i, j - i);
    const bool last = j == merged.size();
    if (seg == ".") {
      if (last) out.emplace_back();
    } else if (seg == "..") {
      // A ".." above the root is ignored.
      if (!out.empty()) out.pop_back();
      // A final ".." or "." names a directory, so an empty segment keeps the closing slash:
      // "/a/b/.." becomes "/a/".
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string joined;
  for (const auto& seg : out) joined += "/" + seg;
  if (joined.empty()) joined = "/";
  return origin + joined + query;
}

}  // namespace detail

namespace {
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
}  // namespace

Result<Response> send(const Request& request, const Options& options) {
  auto first = detail::checkRequest(request);
  if (!first) return std::unexpected(first.error());
  if (options.httpsOnly)
    if (auto st = checkHttpsOnly(*first); !st) return std::unexpected(st.error());
  // Fixed once before the loop, so further hops use up the same time instead of starting afresh.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  Request req = request;
  std::string url = request.url;
  Url at = *first;
  for (int hop = 0;; ++hop) {
    auto r = detail::sendOnce(at, url, req, deadline, options.stop);
    if (!r) return r;
    const std::string location = r->header("Location");
    // A redirect status without a Location is handed to the caller as the final answer.
    if (!isRedirect(r->status()) || location.empty()) {
      // The length describes the body except for HEAD and the statuses that carry none; a
      // chunked body is framed by its chunks, whatever length it also states.
      const int status = r->status();
      const bool bodyless = req.method == "HEAD" || status == 204 || status == 304 || status < 200;
      if (!bodyless && base::asciiLower(r->header("Transfer-Encoding")).find("chunked") == std::string::npos)
        r->length_ = r->contentLength();
      return r;
    }
    // hop counts the redirects already followed, so with a limit of 10 the eleventh request is
    // still sent, and only a redirect in its answer fails.
    if (hop == detail::kMaxRedirects)
      return base::fail(base::strf("stopped after %d redirects", detail::kMaxRedirects));
    auto next = detail::resolveReference(url, location);
    if (!next) return base::fail("redirect to an invalid URL: " + next.error().text());
    auto target = parseUrl(*next);
    if (!target) return base::fail("redirect to an invalid URL: " + target.error().text());
    if (at.https && !target->https) return base::fail("redirect from https to http refused");
    if (options.httpsOnly)
      if (auto st = checkHttpsOnly(*target); !st) return base::fail("redirect refused: " + st.error().text());
    // As browsers do: 303 always, and 301/302 after a POST, continue with a GET without body.
    const int status = r->status();
    // Other cases keep method and body: 307 and 308 for every method, 301 and 302 for anything but
    // POST. Content-Type goes with the body it described.
    if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.reset();
      std::erase_if(req.headers, [](const auto& h) { return base::asciiLower(h.first) == "content-type"; });
    }
    // Credentials are for the host they were meant for.
    if (target->host != at.host || target->port != at.port || target->https != at.https)
      std::erase_if(req.headers, [](const auto& h) { return base::asciiLower(h.first) == "authorization"; });
    // Both forms must advance together: the text is the base for the next Location, the parsed one
    // the origin it is compared with. A dropped Authorization header stays dropped, even if a
    // later hop returns to the first host.
    url = *next;
    at = *target;
  }
}

std::optional<uint64_t> Response::contentLength() const {
  const std::string v(base::trim(header("Content-Length")));
  uint64_t n = 0;
  // The whole value must be one number that fits 64 bits; "12, 12", "-1" or an overflow count as
  // no length.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

Result<size_t> Response::read(void* buffer, size_t n) {
  if (n == 0) return size_t{0};
  if (length_) {
    // Never past the stated length: whatever a server sends beyond it is not this body.
    if (consumed_ >= *length_) return size_t{0};
    // With 10 bytes stated and 8 consumed, a 32768-byte request shrinks to 2, and the next call
    // returns 0 without touching the network.
    n = static_cast<size_t>(std::min<uint64_t>(n, *length_ - consumed_));
  }
  auto got = readRaw(buffer, n);
  // A cancellation stays what it is; any other end short of the stated length says so.
  if (length_ && (!got || *got == 0) && !(!got && got.error().isCanceled())) {
    std::string text = base::strf("the body ended after %llu of %llu bytes", static_cast<unsigned long long>(consumed_),
                                  static_cast<unsigned long long>(*length_));
    if (!got) text += ": " + got.error().text();
    return base::fail(text);
  }
  if (got) consumed_ += *got;
  return got;
}

Result<std::string> Response::readAll(size_t limit) {
  std::string body;
  // The stated length is only a hint for the allocation, and is ignored above the limit so that a
  // server cannot make us reserve any amount it names.
  if (auto len = contentLength(); len && *len <= limit) body.reserve(static_cast<size_t>(*len));
  char buf[16384];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    // Checked before appending, so the body never grows past the limit; one of exactly limit bytes
    // is accepted.
    if (body.size() + *n > limit) return base::fail(base::strf("response body larger than %zu bytes", limit));
    body.append(buf, *n);
  }
}

// Any status counts as success here, so a 404 arrives as a Fetched with its body and the caller
// must look at the status.
Outcome<Fetched> fetch(const Request& request, size_t bodyLimit, const Options& options) {
  auto r = send(request, options);
  if (!r) return std::unexpected(Failure{Stage::Send, r.error()});
  auto body = r->readAll(bodyLimit);
  if (!body) return std::unexpected(Failure{Stage::Body, body.error(), r->status()});
  return Fetched{r->status(), r->headers(), std::move(*body)};
}

Outcome<uint64_t> download(const Request& request, const std::string& path, const Options& options,
                           const Progress& progress) {
  auto r = send(request, options);
  if (!r) return std::unexpected(Failure{Stage::Send, r.error()});
  const int status = r->status();
  if (status != 200)
    return std::unexpected(Failure{Stage::Status, base::Error(base::strf("status %d", status)), status});
  auto file = fs::NewFile::create(path);
  if (!file) return std::unexpected(Failure{Stage::CreateFile, file.error(), status});
  // Used for progress reports alone; whether the body came complete is judged by read().
  const std::optional<uint64_t> total = r->contentLength();
  std::vector<char> buf(kDownloadChunk);
  uint64_t received = 0;
  for (;;) {
    auto n = r->read(buf.data(), buf.size());
    if (!n) return std::unexpected(Failure{Stage::Body, n.error(), status});
    if (*n == 0) break;
    if (auto w = file->write(buf.data(), *n); !w) return std::unexpected(Failure{Stage::WriteFile, w.error(), status});
    received += *n;
    if (progress) progress(received, total);
  }
  // The close is checked because a write error may surface only then. An empty body also gets
  // here, with progress never called and 0 returned.
  if (auto c = file->close(); !c) return std::unexpected(Failure{Stage::WriteFile, c.error(), status});
  return received;
}

}  // namespace kelvaro::platform::http
