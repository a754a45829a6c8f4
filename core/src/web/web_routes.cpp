// Route table, CORS layer and the request handlers of the web server.
#include "web/web_assets.hpp"
#include "web/web_http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace msim::web {

namespace {

// NodeOverrideNone is the four-segment override path whose last segment is empty, so it carries no
// value; NodeOverride carries one.
enum class Route { Index, Favicon, Stream, Static, NodeInfo, NodeOverride, NodeOverrideNone };

// The captures hold, in order, the path segments the handler needs: the file name for Static, or
// node, command, property and, for NodeOverride only, the value.
struct Match {
  Route route;
  std::vector<std::string_view> captures;  // raw, still percent-encoded
};

// Routing works on the raw path; captures are decoded afterwards.
std::optional<Match> match_route(std::string_view path) {
  // Fixed paths are tested first, so "/stream" is the event stream and never a NodeInfo request
  // for a node called "stream".
  if (path == "/") return Match{Route::Index, {}};
  if (path == "/favicon.ico") return Match{Route::Favicon, {}};
  if (path == "/stream") return Match{Route::Stream, {}};
  constexpr std::string_view kStatic = "/static/";
  // The capture keeps everything after the prefix, slashes included: "/static/js/app.js" captures
  // "js/app.js"; "/static/" alone falls through, splits into "static" and "" and matches nothing.
  if (path.starts_with(kStatic) && path.size() > kStatic.size())
    return Match{Route::Static, {path.substr(kStatic.size())}};
  if (path.empty() || path.front() != '/') return std::nullopt;

  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  // Splitting stops as soon as a fifth segment is followed by another slash, so a long path costs
  // at most five pushes; any result with more than four segments matches nothing below.
  while (true) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (segments.size() > 4) return std::nullopt;
  }
  // True when each of the first n segments is non-empty.
  const auto non_empty = [&](std::size_t n) {
    return std::all_of(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::string_view s) { return !s.empty(); });
  };
  // "/pump1" is NodeInfo; "/pump1/" splits into "pump1" and "" and is rejected.
  if (segments.size() == 1 && non_empty(1)) return Match{Route::NodeInfo, segments};
  // "/n/override/p/5" gives NodeOverride with four captures; "/n/override/p/" gives
  // NodeOverrideNone with three; "/n/override/p" has three segments and matches nothing.
  if (segments.size() == 4 && non_empty(3)) {
    if (segments[3].empty()) return Match{Route::NodeOverrideNone, {segments[0], segments[1], segments[2]}};
    return Match{Route::NodeOverride, segments};
  }
  return std::nullopt;
}

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host[:port]" (host may be a bracketed IPv6 literal) -> (host, port or empty).
std::pair<std::string_view, std::string_view> split_host_port(std::string_view authority) {
  // The last ':' counts as a port separator only when it lies after any ']': "[::1]:8080" gives
  // ("[::1]", "8080"), while "[::1]" has its last colon inside the brackets and gives ("[::1]",
  // ""). Brackets stay in the host.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
    return {authority, {}};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// Lets a page of any origin read the reply; added to every reply of handle_request except the
// preflight, which builds its own, and the cross-site refusal.
void add_cors_headers(Reply& r) {
  r.headers.emplace_back(http::field::access_control_allow_origin, "*");
  r.headers.emplace_back(http::field::access_control_expose_headers, "*");
  r.headers.emplace_back(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Reply plain(http::status status) {
  Reply r;
  r.status = status;
  return r;
}

Reply text_reply(http::status status, std::string_view content_type, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back(http::field::content_type, std::string(content_type));
  r.owned = std::move(body);
  return r;
}

// Linear search; the under_static flag keeps the index page off "/static/index.html" and keeps
// static files off "/".
const EmbeddedFile* find_file(std::string_view path, bool under_static) {
  for (const auto& f : embedded_files())
    if (f.under_static == under_static && f.path == path) return &f;
  return nullptr;
}

// The body refers to the embedded bytes through a string_view; the status stays the default 200.
Reply file_reply(const EmbeddedFile& f) {
  Reply r;
  r.headers.emplace_back(http::field::content_type, std::string(f.content_type));
  r.embedded = f.data;
  r.is_embedded = true;
  return r;
}

// args are the decoded captures, same count and order as m.captures.
Reply dispatch(const Match& m, const std::vector<std::string>& args, SimulatorHandle& sim) {
  switch (m.route) {
    case Route::Index: {
      const EmbeddedFile* index = find_file("index.html", false);
      return index ? file_reply(*index) : plain(http::status::not_found);
    }
    case Route::Favicon:
      // An empty 200 answer.
      return text_reply(http::status::ok, "text/plain; charset=utf-8", "");
    case Route::Stream: {
      // Only the headers are built here; event_stream tells the connection to write the body
      // itself, so this route never takes the simulator lock.
      Reply r;
      r.headers.emplace_back(http::field::content_type, "text/event-stream");
      r.headers.emplace_back(http::field::cache_control, "no-cache");
      r.event_stream = true;
      return r;
    }
    case Route::Static: {
      const EmbeddedFile* f = find_file(args[0], true);
      return f ? file_reply(*f) : plain(http::status::not_found);
    }
    case Route::NodeInfo: {
      // An unknown node yields an empty 200 text reply rather than 404.
      auto text = node_snapshot_text(sim, args[0]);
      if (!text) return text_reply(http::status::ok, "text/plain; charset=utf-8", "");
      return text_reply(http::status::ok, "application/json", std::move(*text));
    }
    case Route::NodeOverride:
    case Route::NodeOverrideNone: {
      // Only NodeOverride has a value; NodeOverrideNone passes nullopt, which
      // override_and_snapshot turns into a default Value.
      std::optional<std::string> val;
      if (m.route == Route::NodeOverride) val = args[3];
      return text_reply(http::status::ok, "application/json",
                        override_and_snapshot(sim, args[0], args[1], args[2], val));
    }
  }
  // Reached only for a Route value outside the enumerators handled above.
  return plain(http::status::not_found);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above exceed
    // U+10FFFF, so they fall to the rejecting branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is invalid.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, "é"; E0 80 80 gives 0, below 0x800, and is
      // rejected as overlong.
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates and code points beyond U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // An escape needs two characters after '%': "%4" at the end is rejected, "%41" gives "A". '+'
    // is kept as is, not turned into a space.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_digit(raw[i + 1]);
    const int lo = hex_digit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked once on the whole result, so a character spread over several escapes ("%C3%A9") is
  // judged as a unit, together with any unescaped bytes.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool is_cross_site(const Request& req) {
  const auto fetch_site = req.find("sec-fetch-site");
  // Compared in lower case.
  if (fetch_site != req.end() && lower(sv(fetch_site->value())) == "cross-site") return true;

  const auto origin_it = req.find(http::field::origin);
  if (origin_it == req.end()) return false;
  const std::string origin = lower(sv(origin_it->value()));
  const auto scheme_end = origin.find("://");
  // Without "://" no host can be compared, so the request counts as cross-site.
  if (scheme_end == std::string::npos) return true;  // "null" and other opaque origins
  const std::string_view scheme = std::string_view(origin).substr(0, scheme_end);
  auto [origin_host, origin_port] = split_host_port(std::string_view(origin).substr(scheme_end + 3));
  const std::string_view default_port = scheme == "https" ? "443" : "80";
  if (origin_port.empty()) origin_port = default_port;

  const auto host_it = req.find(http::field::host);
  // Without a Host header there is nothing to compare against, so it counts as cross-site.
  if (host_it == req.end()) return true;
  const std::string host = lower(sv(host_it->value()));
  auto [host_name, host_port] = split_host_port(host);
  if (host_port.empty()) host_port = "80";
  return origin_host != host_name || origin_port != host_port;
}

bool needs_simulator(const Request& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) return false;
  const std::string_view target = sv(req.target());
  // Routed exactly as handle_request does, query stripped; methods other than GET and HEAD never
  // reach dispatch and so never need the lock.
  const auto match = match_route(target.substr(0, target.find('?')));
  return match && (match->route == Route::NodeInfo || match->route == Route::NodeOverride ||
                   match->route == Route::NodeOverrideNone);
}

Reply handle_request(const Request& req, SimulatorHandle& sim) {
  // Runs before routing, so a preflight for any path, known or not, gets a 200 with permissive
  // headers.
  if (req.method() == http::verb::options) {
    // Preflight: answered here for every path, without reaching a handler.
    Reply r;
    r.headers.emplace_back(http::field::access_control_allow_origin, "*");
    r.headers.emplace_back(http::field::access_control_allow_methods, "*");
    r.headers.emplace_back(http::field::access_control_allow_headers, "*");
    r.headers.emplace_back(http::field::vary,
                           "origin, access-control-request-method, access-control-request-headers");
    return r;
  }

  const std::string_view target = sv(req.target());
  // The query string is dropped: "/pump1?x=1" routes as "/pump1" and handlers never see it.
  const std::string_view path = target.substr(0, target.find('?'));
  const auto match = match_route(path);
  Reply reply;
  // Routing is checked before the method, so a POST to an unknown path gets 404, not 405.
  if (!match) {
    reply = plain(http::status::not_found);
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    reply = plain(http::status::method_not_allowed);
    reply.headers.emplace_back(http::field::allow, "GET,HEAD");
  } else if ((match->route == Route::NodeOverride || match->route == Route::NodeOverrideNone) &&
             is_cross_site(req)) {
    // Overrides change the plant: a page of another site must not trigger them. No CORS headers.
    return text_reply(http::status::forbidden, "text/plain; charset=utf-8", "cross-site override refused\n");
  } else {
    std::vector<std::string> args;
    bool decoded = true;
    // The first capture that fails to decode stops the loop and the whole request becomes a 400.
    for (const auto raw : match->captures) {
      auto d = percent_decode(raw);
      if (!d) {
        decoded = false;
        break;
      }
      args.push_back(std::move(*d));
    }
    if (!decoded)
      reply = text_reply(http::status::bad_request, "text/plain; charset=utf-8",
                         "invalid percent-encoding or UTF-8 in path\n");
    else
      reply = dispatch(*match, args, sim);
  }
  // Also added to the 404, 405 and 400 replies.
  add_cors_headers(reply);
  return reply;
}

}  // namespace msim::web
