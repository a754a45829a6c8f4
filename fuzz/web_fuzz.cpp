// The web server's request routing fed with arbitrary requests: path matching, percent-decoding,
// the UTF-8 check, the cross-site check and the override value parsing, against a small plant
// that is stepped after each request. Nothing may crash, no override from a request may end the
// program (a fatal error in the step that follows is a finding), and every answer keeps the web
// server's rules (statuses, CORS headers, the cross-site refusal). percent_decode and is_valid_utf8 are also checked
// against references written here.
//
// Input: requests separated by a 0x00 byte. Each: one byte of flags (bits 0-2 the method, bit 3
// a Host header, bit 4 an Origin header, bit 5 a Sec-Fetch-Site header, bit 6 HTTP/1.0), then
// the target, Host, Origin and Sec-Fetch-Site values separated by line feeds.
#include "base/log.hpp"
#include "base/panic.hpp"
#include "kinds/node_enum.hpp"
#include "sim/simulator.hpp"
#include "web/web.hpp"
#include "web/web_http.hpp"

#include <spdlog/sinks/null_sink.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace msim;
using msim::web::http::field;
using msim::web::http::status;
using msim::web::http::verb;

void check(bool ok) {
  if (!ok) std::abort();
}

void quiet() {
  static const bool done = [] {
    set_log_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, spdlog::level::trace);
    return true;
  }();
  (void)done;
}

// Well-formed UTF-8 by the table of the Unicode standard (Table 3-7), byte ranges per position.
bool reference_utf8(std::string_view s) {
  struct Row {
    unsigned char lo0, hi0, lo1, hi1;
    int len;
  };
  static constexpr Row kRows[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 <= 0x7F) {
      ++i;
      continue;
    }
    const Row* row = nullptr;
    for (const auto& r : kRows)
      if (b0 >= r.lo0 && b0 <= r.hi0) row = &r;
    if (!row || i + static_cast<std::size_t>(row->len) > s.size()) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < row->lo1 || b1 > row->hi1) return false;
    for (int k = 2; k < row->len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += static_cast<std::size_t>(row->len);
  }
  return true;
}

std::string percent_encode_all(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

void check_decoding(std::string_view raw) {
  check(web::is_valid_utf8(raw) == reference_utf8(raw));
  const auto decoded = web::percent_decode(raw);
  if (raw.find('%') == std::string_view::npos) {
    check(decoded.has_value() == reference_utf8(raw));
    if (decoded) check(*decoded == raw);
  }
  if (!decoded) return;
  check(reference_utf8(*decoded));
  check(decoded->size() <= raw.size());
  const auto again = web::percent_decode(percent_encode_all(*decoded));
  check(again && *again == *decoded);
}

// Bins take their material from their name.
constexpr const char* kPlant = R"({
  "R": {"_type": "Reservoir", "sig_open": "KELDU_DO_003", "sink": "AggregateBin", "pouring_speed": 100},
  "AggregateBin": {"_type": "Bin", "sig_open": "KELDU_DO_001", "capacity": 10, "sink": "F",
                   "overflows_to": "AggregateOver"},
  "AggregateOver": {"_type": "Bin", "sig_open": "KELDU_DO_002", "sink": "F"},
  "F": {"_type": "Final"},
  "S": {"_type": "Scale", "sig": "KELDU_AI_01"}
})";

std::optional<std::string> header(const web::Reply& r, field f) {
  for (const auto& [k, v] : r.headers)
    if (k == f) return v;
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Header values come from a parsed request: no line breaks in them, and (as the server's header
// limit also ensures) no longer than the fields can hold.
constexpr std::size_t kMaxText = 4096;

std::string header_value(std::string_view v) {
  std::string out;
  for (char c : v.substr(0, kMaxText))
    if (c != '\r' && c != '\n') out += c;
  return out;
}

void one_request(std::string_view input, SimulatorHandle& sim, double& now) {
  if (input.empty()) return;
  const auto flags = static_cast<unsigned char>(input[0]);
  const auto parts = split(input.substr(1), '\n');
  static constexpr verb kMethods[] = {verb::get, verb::get, verb::head, verb::options,
                                      verb::post, verb::put, verb::delete_, verb::patch};
  web::Request req;
  req.method(kMethods[flags & 7u]);
  req.version((flags & 0x40u) ? 10 : 11);
  const std::string_view target = parts[0].substr(0, kMaxText);
  req.target(boost::beast::string_view(target.data(), target.size()));
  if ((flags & 0x08u) && parts.size() > 1) req.set(field::host, header_value(parts[1]));
  if ((flags & 0x10u) && parts.size() > 2) req.set(field::origin, header_value(parts[2]));
  if ((flags & 0x20u) && parts.size() > 3) req.set("sec-fetch-site", header_value(parts[3]));

  // Every capture the router could make goes through the decoder: check it on its own first.
  for (const auto segment : split(target, '/')) check_decoding(segment);

  const web::Reply reply = web::handle_request(req, sim);
  const auto code = reply.status;
  check(code == status::ok || code == status::bad_request || code == status::forbidden ||
        code == status::not_found || code == status::method_not_allowed);
  const auto allow_origin = header(reply, field::access_control_allow_origin);
  if (req.method() == verb::options) {
    check(code == status::ok && allow_origin == "*" && reply.body().empty());
    return;
  }
  const std::string_view path = target.substr(0, target.find('?'));
  if (code == status::forbidden) {
    // Only overrides are refused, and only for another site; without CORS headers.
    check(!allow_origin && web::is_cross_site(req));
    check(path.find('/', 1) != std::string_view::npos);
  } else {
    check(allow_origin == "*");
  }
  check(reply.event_stream == (code == status::ok && path == "/stream"));
  if (path.starts_with("/static/") && code == status::ok)
    check(header(reply, field::content_type) != "application/json");
  if (!web::needs_simulator(req)) check(header(reply, field::content_type) != "application/json");
  if (code == status::ok && header(reply, field::content_type) == "application/json") {
    const json j = json::parse(reply.body(), nullptr, false);
    check(j.is_object() && j.contains("info") && j.contains("overrides"));
  }

  // The overrides take effect in the next step: it must not end the program.
  try {
    std::unique_lock lock(sim.lock);
    sim.sim.return_changed_buf(sim.sim.tick(now += 0.1, 0.1));
  } catch (const PanicError&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet();
  static const json plant = json::parse(kPlant);
  SimulatorHandle sim;
  sim.sim.load_structure_json(plant);
  sim.sim.mem_init();
  sim.sim.signals["KELDU_DO_003"] = 1;  // the reservoir pours into the bin in every step
  add_contents_to(sim.sim.nodes, "R", Contents{{MaterialType::Water, 1e6}});
  add_contents_to(sim.sim.nodes, "AggregateBin", Contents{{MaterialType::Aggregate, 20}});
  double now = 0.0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int requests = 0;
  for (const auto request : split(input, '\0')) {
    if (++requests > 64) break;
    one_request(request, sim, now);
  }
  return 0;
}
