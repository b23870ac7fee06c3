// The one HTTPS client of the library (version check, emoji images, font files).
//
// Always HTTPS, also across redirects; the server's certificate and host name are always verified,
// against settings().ca_bundle when that is set, else against the system's trusted authorities.
// A final status outside 200..299 is a failure. Nothing here logs: callers decide what a failure means.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace dur_id_ave {

struct HttpRequestOptions {
    // Sent as the User-Agent header when not empty.
    std::string user_agent;
    // Limit for the connection, TLS handshake included.
    std::chrono::milliseconds connect_timeout{10'000};
    // Limit for the whole transfer; none means no overall limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Give up when no data arrives for this long (whole seconds, at least 1); none means no limit.
    std::optional<std::chrono::seconds> idle_timeout;
    // Largest body accepted, in bytes; a longer body fails with HttpError::Kind::too_large.
    std::size_t max_bytes = 64 * 1024 * 1024;
    bool follow_redirects = true;
    long max_redirects = 10;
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
    };
    HttpError(Kind kind, const std::string& message, long status = 0)
        : std::runtime_error(message), kind_(kind), status_(status) {}
    Kind kind() const { return kind_; }
    long status() const { return status_; }

private:
    Kind kind_;
    long status_;
};

// GET `url` and return the whole body. Throws HttpError on any failure.
HttpResponse http_get(const std::string& url, const HttpRequestOptions& options);

// GET `url` and stream the body into `destination`: it is written under a temporary name in the
// same folder (which must exist) and renamed into place only once complete, replacing an older
// file. On any failure no new file is left and an older file stays as it was. Throws HttpError.
HttpResponse http_download(const std::string& url, const std::filesystem::path& destination,
                           const HttpRequestOptions& options);

}  // namespace dur_id_ave
