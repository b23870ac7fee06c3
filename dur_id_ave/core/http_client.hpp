// The one HTTPS client of the library (version check, emoji images, font files).
//
// Always HTTPS, also across redirects; the server's certificate and host name are always verified,
// against settings().ca_bundle when that is set, else against the system's trusted authorities.
// A final status outside 200..299 is a failure. Nothing here logs: callers decide what a failure means.
//
// No request can hold up a run: each ends after settings().http_request_limit at the latest (or
// its own shorter total_timeout); a host that could not be reached, did not answer in time or
// broke off is not asked again until forget_failed_hosts(), the later requests failing at once;
// and a stop request (RequestStopScope, or the options' own token) ends a request within a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace dur_id_ave {

struct HttpRequestOptions {
    // Sent as the User-Agent header when not empty.
    std::string user_agent;
    // Limit for the connection, TLS handshake included.
    std::chrono::milliseconds connect_timeout{10'000};
    // Limit for the whole transfer; never more than settings().http_request_limit, which also
    // applies when this is none.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Give up when no data arrives for this long (whole seconds, at least 1); none means no limit.
    std::optional<std::chrono::seconds> idle_timeout;
    // Largest body accepted, in bytes; a longer body fails with HttpError::Kind::too_large.
    std::size_t max_bytes = 64 * 1024 * 1024;
    bool follow_redirects = true;
    long max_redirects = 10;
    // Ends the request (HttpError::Kind::stopped) once a stop is requested, as the thread's
    // RequestStopScope does.
    std::stop_token stop;
};

struct HttpResponse {
    long status = 0;            // final HTTP status (200..299 whenever a response is returned)
    std::string body;           // the body; empty for http_download
    std::size_t bytes = 0;      // body length in bytes
    std::string effective_url;  // the URL of the final answer, after redirects
};

class HttpError : public std::runtime_error {
public:
    enum class Kind {
        invalid_request,  // not an https:// URL, or a bad option
        connect,          // name look-up or connection failed
        timeout,          // a time-out of the options elapsed
        tls,              // certificate or host name not verified, or the handshake failed
        status,           // final status outside 200..299 (status() holds it)
        too_large,        // body longer than max_bytes
        transfer,         // the connection broke or the answer was malformed
        file,             // the destination could not be written
        stopped,          // a stop was requested while the request ran
        host_failed,      // the host failed earlier in this run and was not asked again
    };
    HttpError(Kind kind, const std::string& message, long status = 0)
        : std::runtime_error(message), kind_(kind), status_(status) {}
    Kind kind() const { return kind_; }
    long status() const { return status_; }

private:
    Kind kind_;
    long status_;
};

// While it lives, requests made on this thread end once `stop` is requested. Scopes nest; the
// innermost one counts. OrderedWork hands the scope of the thread that runs it to its workers.
class RequestStopScope {
public:
    explicit RequestStopScope(std::stop_token stop);
    ~RequestStopScope();
    RequestStopScope(const RequestStopScope&) = delete;
    RequestStopScope& operator=(const RequestStopScope&) = delete;

private:
    std::stop_token previous_;
};

// The stop of the innermost RequestStopScope of this thread (an empty token without one).
std::stop_token current_request_stop();

// Forgets the hosts that failed, so that they are asked again (at the start of a run).
void forget_failed_hosts();

// GET `url` and return the whole body. Throws HttpError on any failure.
HttpResponse http_get(const std::string& url, const HttpRequestOptions& options);

// GET `url` and stream the body into `destination`: it is written under a temporary name in the
// same folder (which must exist) and renamed into place only once complete, replacing an older
// file. On any failure no new file is left and an older file stays as it was. Throws HttpError.
HttpResponse http_download(const std::string& url, const std::filesystem::path& destination,
                           const HttpRequestOptions& options);

}  // namespace dur_id_ave
