/*
 * Fetches https URLs with libcurl, into a string or into a file. http_get and http_download each
 * prepare a Sink and hand it to perform, which checks the request, sets up a fresh handle and
 * turns the outcome into an HttpResponse or an HttpError; on_data fills the sink meanwhile and
 * on_progress polls for a stop. Two things outlast a request: the set of failed hosts, shared by
 * all threads until forget_failed_hosts empties it, and the stop token a RequestStopScope sets for
 * its own thread. A download reaches its destination by a rename after it is complete.
 */
#include "dur_id_ave/core/http_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <curl/curl.h>

#include "dur_id_ave/core/settings.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave {

namespace {

thread_local std::stop_token t_request_stop;

// Hosts ("host:port") that failed in this run.
std::mutex failed_hosts_mutex;
std::set<std::string> failed_hosts;

// Makes one key for different spellings of a host: HOST under https without a port gives host:443.
// A URL that cannot be taken apart gives std::nullopt; it counts as not failed, and nothing is
// remembered for it.
std::optional<std::string> host_of(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return std::nullopt;
    std::optional<std::string> key;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string text = host;
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key = text + ":" + port;
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return key;
}

bool host_failed_before(const std::string& url) {
    const auto host = host_of(url);
    if (!host) return false;
    std::lock_guard lock(failed_hosts_mutex);
    return failed_hosts.count(*host) != 0;
}

void remember_failed_host(const std::string& url) {
    if (const auto host = host_of(url)) {
        std::lock_guard lock(failed_hosts_mutex);
        failed_hosts.insert(*host);
    }
}

// Called by the client at least once a second while a request runs, also while it connects or
// waits for an answer: a non-zero answer ends the request at once.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stops = static_cast<const std::pair<std::stop_token, std::stop_token>*>(user);
    return stops->first.stop_requested() || stops->second.stop_requested() ? 1 : 0;
}

void global_init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Where the body goes, and why a transfer was stopped from inside the write callback.
struct Sink {
    // Needed by on_data to ask for the status. Either body or fd is the target: on_data writes to
    // fd when body is null.
    CURL* curl = nullptr;
    std::string* body = nullptr;  // in-memory target
    int fd = -1;                  // file target
    std::size_t max_bytes = 0;
    std::size_t total = 0;
    bool too_large = false;
    bool bad_status = false;
    int file_errno = 0;
};

// Returning less than n makes curl end the transfer with a write error, whatever the cause; the
// field set before each such return tells perform which it was.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code <= 399) return n;  // body of a redirect: not ours
    if (code < 200 || code > 299) {
        // An error page must never land in the caller's body or file.
        sink->bad_status = true;
        return 0;
    }
    // Subtracts instead of adding so that the sum cannot overflow; total stays within max_bytes.
    // With a limit of 100 and 90 taken, a block of 11 is refused whole. This also bounds a body
    // whose length was not announced.
    if (n > sink->max_bytes - sink->total) {
        sink->too_large = true;
        return 0;
    }
    if (sink->body) {
        sink->body->append(data, n);
    } else {
        std::size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(sink->fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                sink->file_errno = errno;
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    sink->total += n;
    return n;
}

bool is_https(const std::string& url) {
    static const char prefix[] = "https://";
    if (url.size() <= sizeof prefix - 1) return false;
    for (std::size_t i = 0; i < sizeof prefix - 1; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
}

// curl reads the value through variable arguments, so its type has to fit the option: long for
// numbers, hence 1L. An option curl refuses ends the request, so it does not go out with, say, the
// https limits left out.
void set(CURL* c, CURLoption opt, auto value) {
    if (curl_easy_setopt(c, opt, value) != CURLE_OK)
        throw HttpError(HttpError::Kind::invalid_request, "HTTP client option not supported");
}

HttpResponse perform(const std::string& url, const HttpRequestOptions& options, Sink& sink) {
    if (!is_https(url)) throw HttpError(HttpError::Kind::invalid_request, "not an https URL: " + url);
    // Two sources can stop a request: the caller's own token and the one set for this thread. curl
    // holds a pointer to this pair, so it must live until the transfer is over.
    const std::pair<std::stop_token, std::stop_token> stops{options.stop, t_request_stop};
    if (stops.first.stop_requested() || stops.second.stop_requested())
        throw HttpError(HttpError::Kind::stopped, "stopped before the request to " + url);
    if (host_failed_before(url))
        throw HttpError(HttpError::Kind::host_failed, "not asked again after an earlier failure: " + url);
    global_init_once();
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) throw HttpError(HttpError::Kind::invalid_request, "HTTP client could not start");
    CURL* c = handle.get();
    sink.curl = c;
    sink.max_bytes = options.max_bytes;

    char error_buffer[CURL_ERROR_SIZE] = {0};
    set(c, CURLOPT_ERRORBUFFER, error_buffer);
    set(c, CURLOPT_URL, url.c_str());
    set(c, CURLOPT_HTTPGET, 1L);
    set(c, CURLOPT_NOSIGNAL, 1L);
    set(c, CURLOPT_PROTOCOLS_STR, "https");
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(c, CURLOPT_SSL_VERIFYPEER, 1L);
    set(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto& bundle = settings().ca_bundle;
    if (!bundle.empty()) {
        // Only the configured authorities are trusted then, not the system's as well.
        set(c, CURLOPT_CAINFO, bundle.c_str());
        set(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!options.user_agent.empty()) set(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    set(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    set(c, CURLOPT_MAXREDIRS, options.max_redirects);
    // A caller can shorten the limit of the settings but not exceed it: 90 seconds against 60
    // gives 60. The total is kept at 1 ms or more below, since 0 would mean no timeout to curl.
    const auto limit =
        std::min(options.total_timeout.value_or(settings().http_request_limit), settings().http_request_limit);
    set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(options.connect_timeout, limit).count()));
    set(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(limit.count())));
    set(c, CURLOPT_NOPROGRESS, 0L);
    set(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(c, CURLOPT_XFERINFODATA, &stops);
    if (options.idle_timeout) {
        // 0 would switch the idle check off, so it is at least one second.
        long secs = std::max<long>(1, static_cast<long>(options.idle_timeout->count()));
        set(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(c, CURLOPT_LOW_SPEED_TIME, secs);
    }
    set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    set(c, CURLOPT_WRITEFUNCTION, on_data);
    set(c, CURLOPT_WRITEDATA, &sink);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string detail = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc);

    using K = HttpError::Kind;
    // Comes first so that a requested stop does not mark the host as failed.
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw HttpError(K::stopped, "stopped during the request to " + url);
    // The sink's flags mean that this program broke off the transfer, not that the connection
    // failed.
    if (rc != CURLE_OK && !sink.bad_status && !sink.too_large && !sink.file_errno) {
        switch (rc) {
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
            case CURLE_FILESIZE_EXCEEDED:
                break;
            default: {
                // Not asked again in this run: the host, and the one a redirect led to (a later
                // request to the first would only be sent on to it again).
                remember_failed_host(url);
                char* last = nullptr;
                if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last) remember_failed_host(last);
            }
        }
    }
    if (rc != CURLE_OK) {
        // The sink is asked before rc, which is the same write error for all three causes.
        if (sink.bad_status)
            throw HttpError(K::status, "HTTP status " + std::to_string(status), status);
        if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            throw HttpError(K::too_large, "response larger than " + std::to_string(options.max_bytes) + " bytes");
        if (sink.file_errno)
            throw HttpError(K::file, std::string("cannot write download: ") + std::strerror(sink.file_errno));
        switch (rc) {
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
                throw HttpError(K::invalid_request, detail);
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
                throw HttpError(K::connect, detail);
            case CURLE_OPERATION_TIMEDOUT:
                throw HttpError(K::timeout, detail);
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
                throw HttpError(K::tls, detail);
            default:
                throw HttpError(K::transfer, detail);
        }
    }
    // Reached when curl reports success and on_data had nothing to refuse: an error answer with an
    // empty body, or a redirect that was not followed.
    if (status < 200 || status > 299)
        throw HttpError(K::status, "HTTP status " + std::to_string(status), status);

    HttpResponse response;
    response.status = status;
    response.bytes = sink.total;
    char* effective = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.effective_url = effective;
    return response;
}

// A uniquely named file beside the destination, removed again unless it was renamed into place.
class PartFile {
public:
    // Made in the destination's own directory so that the final rename need not cross file
    // systems. For a.zip the template is .a.zip.part-XXXXXX, and mkostemp replaces the X's in
    // place. The file starts out private to its owner; the mode is then widened to 0644.
    explicit PartFile(const std::filesystem::path& destination) {
        auto dir = destination.parent_path();
        if (dir.empty()) dir = ".";
        std::string name = ".";
        name += destination.filename().string();
        name += ".part-XXXXXX";
        std::string tmpl = (dir / name).string();
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ < 0)
            throw HttpError(HttpError::Kind::file, "cannot create a file beside " + destination.string() +
                                                       ": " + std::strerror(errno));
        path_ = tmpl;
        recorded_.emplace(path_);  // removed by the interrupt handler of a program that is stopped
        ::fchmod(fd_, 0644);
    }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        // Covers a failed transfer and a failed commit alike; an error on removal is ignored, as a
        // destructor must not throw.
        if (!committed_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    int fd() const { return fd_; }

    // The data is forced to disk before the rename, so that the final name does not appear ahead
    // of its contents. The rename replaces an existing file in one step.
    void commit(const std::filesystem::path& destination) {
        int rc = ::fsync(fd_);
        // Kept before close can overwrite it: the first error is the one reported.
        int err = errno;
        if (::close(fd_) != 0 && rc == 0) {
            rc = -1;
            err = errno;
        }
        // Cleared before any throw, so the destructor does not close the number a second time.
        fd_ = -1;
        if (rc != 0) throw HttpError(HttpError::Kind::file, std::string("cannot write download: ") + std::strerror(err));
        std::error_code ec;
        std::filesystem::rename(path_, destination, ec);
        if (ec) throw HttpError(HttpError::Kind::file, "cannot move download into place: " + ec.message());
        committed_ = true;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
    std::optional<obrinth_platform::TempNameGuard> recorded_;
};

}  // namespace

// Scopes nest like a stack: each puts back the token it found, so they must end in reverse order
// and on the thread that began them.
RequestStopScope::RequestStopScope(std::stop_token stop) : previous_(std::move(t_request_stop)) {
    t_request_stop = std::move(stop);
}

RequestStopScope::~RequestStopScope() { t_request_stop = std::move(previous_); }

// A new thread starts with an empty token, so one that makes requests on behalf of this thread has
// to be handed this one.
std::stop_token current_request_stop() { return t_request_stop; }

void forget_failed_hosts() {
    std::lock_guard lock(failed_hosts_mutex);
    failed_hosts.clear();
}

HttpResponse http_get(const std::string& url, const HttpRequestOptions& options) {
    std::string body;
    Sink sink;
    sink.body = &body;
    HttpResponse response = perform(url, options, sink);
    response.body = std::move(body);
    return response;
}

HttpResponse http_download(const std::string& url, const std::filesystem::path& destination,
                           const HttpRequestOptions& options) {
    // Checked here as well as in perform, so that a URL of another scheme creates no temporary
    // file, not even briefly.
    if (!is_https(url)) throw HttpError(HttpError::Kind::invalid_request, "not an https URL: " + url);
    PartFile part(destination);
    Sink sink;
    sink.fd = part.fd();
    HttpResponse response = perform(url, options, sink);
    // Reached only after a complete transfer; until then a file already at the destination is
    // untouched, and a throw lets part remove its own.
    part.commit(destination);
    return response;
}

}  // namespace dur_id_ave
