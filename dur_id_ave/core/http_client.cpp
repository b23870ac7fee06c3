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
#include <system_error>

#include <curl/curl.h>

#include "dur_id_ave/core/settings.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave {

namespace {

void global_init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Where the body goes, and why a transfer was stopped from inside the write callback.
struct Sink {
    CURL* curl = nullptr;
    std::string* body = nullptr;  // in-memory target
    int fd = -1;                  // file target
    std::size_t max_bytes = 0;
    std::size_t total = 0;
    bool too_large = false;
    bool bad_status = false;
    int file_errno = 0;
};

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

void set(CURL* c, CURLoption opt, auto value) {
    if (curl_easy_setopt(c, opt, value) != CURLE_OK)
        throw HttpError(HttpError::Kind::invalid_request, "HTTP client option not supported");
}

HttpResponse perform(const std::string& url, const HttpRequestOptions& options, Sink& sink) {
    if (!is_https(url)) throw HttpError(HttpError::Kind::invalid_request, "not an https URL: " + url);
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
    set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.total_timeout) set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    if (options.idle_timeout) {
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
    if (rc != CURLE_OK) {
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
        if (!committed_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    int fd() const { return fd_; }

    void commit(const std::filesystem::path& destination) {
        int rc = ::fsync(fd_);
        int err = errno;
        if (::close(fd_) != 0 && rc == 0) {
            rc = -1;
            err = errno;
        }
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
    if (!is_https(url)) throw HttpError(HttpError::Kind::invalid_request, "not an https URL: " + url);
    PartFile part(destination);
    Sink sink;
    sink.fd = part.fd();
    HttpResponse response = perform(url, options, sink);
    part.commit(destination);
    return response;
}

}  // namespace dur_id_ave
