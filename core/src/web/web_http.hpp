#pragma once
// Request routing of the web server, kept apart from the socket handling so it can be tested and
// fuzzed on its own.
#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msim {
struct SimulatorHandle;
}

namespace msim::web {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

struct Reply {
  http::status status = http::status::ok;
  std::vector<std::pair<http::field, std::string>> headers;
  std::string owned;               // a dynamic body
  std::string_view embedded;       // or an embedded file's bytes
  bool is_embedded = false;
  bool event_stream = false;  // the body is the live event stream, written by the connection

  std::string_view body() const { return is_embedded ? embedded : std::string_view(owned); }
};

// Decodes %XX escapes; nullopt for a malformed escape or a result that is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view raw);
bool is_valid_utf8(std::string_view text);

// True when the request comes from another site's page (Sec-Fetch-Site: cross-site, or an Origin
// whose host and port differ from Host).
bool is_cross_site(const Request& req);

// The full answer to one request, CORS headers included. Takes the simulator's locks as needed.
Reply handle_request(const Request& req, SimulatorHandle& sim);

// Whether handle_request may take the simulator's lock for this request (the node routes). The
// other answers (files, the stream's headers, errors) never wait for the simulator.
bool needs_simulator(const Request& req);

// Simulator side of the node routes (need the simulator's definition).
std::optional<std::string> node_snapshot_text(const SimulatorHandle& sim, const std::string& node);
std::string override_and_snapshot(SimulatorHandle& sim, const std::string& node, const std::string& cmd,
                                  const std::string& prop, const std::optional<std::string>& val);

}  // namespace msim::web
