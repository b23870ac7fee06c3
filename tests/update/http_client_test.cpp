// The shared HTTPS client against the local test server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "tests/fixtures/https_server.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/support/test_util.hpp"

namespace {

using dur_id_ave::HttpError;
using dur_id_ave::HttpRequestOptions;
using obrinth_test::HttpsRoute;
using obrinth_test::HttpsServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HttpClient : public ::testing::Test {
protected:
    // Every case starts with no failed host (a new server may get a port an earlier one had).
    void SetUp() override {
        dur_id_ave::forget_failed_hosts();
        dur_id_ave::settings().ca_bundle = server.ca_bundle_path();
    }
    void TearDown() override {
        dur_id_ave::settings().ca_bundle.clear();
        dur_id_ave::forget_failed_hosts();
    }

    HttpRequestOptions options() const {
        HttpRequestOptions o;
        o.user_agent = "Obrinth-Test/1.0";
        o.connect_timeout = 5s;
        o.total_timeout = 20s;
        return o;
    }

    HttpError::Kind get_error(const std::string& url, const HttpRequestOptions& o) {
        try {
            dur_id_ave::http_get(url, o);
        } catch (const HttpError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no error for " << url;
        return HttpError::Kind::invalid_request;
    }

    static std::size_t files_in(const fs::path& dir) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    }

    HttpsServer server;
};

TEST_F(HttpClient, GetsBodyWithUserAgentAndFollowsHttpsRedirects) {
    server.set_route("/v", HttpsRoute::ok("hello"));
    server.set_route("/r", HttpsRoute::redirect(server.localhost_url("/v"), 301));
    auto r = dur_id_ave::http_get(server.url("/r"), options());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.bytes, 5u);
    EXPECT_EQ(r.effective_url, server.localhost_url("/v"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("user-agent").value_or(""), "Obrinth-Test/1.0");
}

TEST_F(HttpClient, FailuresAreClassified) {
    HttpsRoute not_found = HttpsRoute::status_only(404, "error page");
    server.set_route("/missing", not_found);
    try {
        dur_id_ave::http_get(server.url("/missing"), options());
        ADD_FAILURE() << "404 accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::status);
        EXPECT_EQ(e.status(), 404);
    }
    server.set_route("/empty500", HttpsRoute::status_only(500));
    EXPECT_EQ(get_error(server.url("/empty500"), options()), HttpError::Kind::status);

    // Plain HTTP is refused before any connection, and so is a redirect that leaves HTTPS.
    EXPECT_EQ(get_error("http://127.0.0.1:1/x", options()), HttpError::Kind::invalid_request);
    server.set_route("/to-http", HttpsRoute::redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/v"));
    EXPECT_EQ(get_error(server.url("/to-http"), options()), HttpError::Kind::invalid_request);
    EXPECT_EQ(server.request_count("/v"), 0u);

    // A port where nothing listens.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string closed_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    EXPECT_EQ(get_error(closed_url, options()), HttpError::Kind::connect);
    ::close(fd);

    // A body cut short.
    HttpsRoute cut = HttpsRoute::ok(std::string(50000, 'c'));
    cut.cut_after_body_bytes = 100;
    server.set_route("/cut", cut);
    EXPECT_EQ(get_error(server.url("/cut"), options()), HttpError::Kind::transfer);
}

TEST_F(HttpClient, CertificateMustComeFromTheTrustedAuthorityAndNameTheHost) {
    server.set_route("/v", HttpsRoute::ok("x"));
    dur_id_ave::settings().ca_bundle = server.unrelated_ca_bundle_path();
    EXPECT_EQ(get_error(server.url("/v"), options()), HttpError::Kind::tls);
    // Without a bundle the system's authorities apply, and they do not know the test authority.
    dur_id_ave::forget_failed_hosts();
    dur_id_ave::settings().ca_bundle.clear();
    EXPECT_EQ(get_error(server.url("/v"), options()), HttpError::Kind::tls);

    HttpsServer::Options other_name;
    other_name.certificate_names = {"DNS:elsewhere.example"};
    HttpsServer misnamed(other_name);
    misnamed.set_route("/v", HttpsRoute::ok("x"));
    dur_id_ave::settings().ca_bundle = misnamed.ca_bundle_path();
    EXPECT_EQ(get_error(misnamed.url("/v"), options()), HttpError::Kind::tls);
    EXPECT_EQ(server.total_requests() + misnamed.total_requests(), 0u);
}

TEST_F(HttpClient, SizeCapAndTimeouts) {
    server.set_route("/big", HttpsRoute::ok(std::string(10000, 'b')));
    HttpsRoute unsized = HttpsRoute::ok(std::string(10000, 'u'));
    unsized.send_content_length = false;
    server.set_route("/big-unsized", unsized);
    auto capped = options();
    capped.max_bytes = 9999;
    EXPECT_EQ(get_error(server.url("/big"), capped), HttpError::Kind::too_large);
    EXPECT_EQ(get_error(server.url("/big-unsized"), capped), HttpError::Kind::too_large);
    capped.max_bytes = 10000;
    EXPECT_EQ(dur_id_ave::http_get(server.url("/big-unsized"), capped).body.size(), 10000u);

    HttpsRoute slow = HttpsRoute::ok("late");
    slow.stall = 4s;
    server.set_route("/slow", slow);
    auto total = options();
    total.total_timeout = 300ms;
    EXPECT_EQ(get_error(server.url("/slow"), total), HttpError::Kind::timeout);
    dur_id_ave::forget_failed_hosts();
    auto idle = options();
    idle.total_timeout.reset();
    idle.idle_timeout = 1s;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get_error(server.url("/slow"), idle), HttpError::Kind::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
}

// Hosts that hold a request up: one that takes the connection and never answers (not even the TLS
// handshake), one that sends its answer two bytes a second. With the options the emoji images and
// the update check use (no overall limit of their own), every request still ends by the settings'
// limit, the host is then not asked again in the run, and a stop request ends a request within a
// second or two, through the options or through the thread's scope.
TEST_F(HttpClient, SilentAndTricklingHostsEndByTheLimitOrAStop) {
    struct Outcome {
        std::optional<HttpError::Kind> error;  // none: the request succeeded
        std::chrono::steady_clock::duration took{};
    };
    // Futures of requests still running when a check gave up on them; they end (and are waited
    // for) when the hosts below go away.
    std::vector<std::future<Outcome>> stuck;
    obrinth_test::SilentListener silent;
    HttpsServer trickling;
    HttpsRoute slow = HttpsRoute::ok(std::string(4000, 't'));
    slow.trickle = 500ms;
    trickling.set_route("/v", slow);
    dur_id_ave::settings().ca_bundle = trickling.ca_bundle_path();

    const auto request = [&](const std::string& url, HttpRequestOptions o, std::optional<std::stop_token> scope,
                             std::chrono::seconds wait) -> std::optional<Outcome> {
        auto f = std::async(std::launch::async, [url, o, scope] {
            std::optional<dur_id_ave::RequestStopScope> on_thread;
            if (scope) on_thread.emplace(*scope);
            Outcome out;
            const auto t0 = std::chrono::steady_clock::now();
            try {
                dur_id_ave::http_get(url, o);
            } catch (const HttpError& e) {
                out.error = e.kind();
            }
            out.took = std::chrono::steady_clock::now() - t0;
            return out;
        });
        if (f.wait_for(wait) != std::future_status::ready) {
            stuck.push_back(std::move(f));
            return std::nullopt;
        }
        return f.get();
    };
    HttpRequestOptions like_callers;  // what the emoji images and the update check ask for
    like_callers.connect_timeout = 10s;
    like_callers.idle_timeout = 1s;

    struct Host {
        const char* name;
        std::string url;
    };
    for (const Host& host : {Host{"silent", silent.url("/v")}, Host{"trickling", trickling.url("/v")}}) {
        SCOPED_TRACE(host.name);
        dur_id_ave::forget_failed_hosts();
        dur_id_ave::settings().http_request_limit = 2s;
        auto limited = request(host.url, like_callers, std::nullopt, 8s);
        ASSERT_TRUE(limited) << "the request outlived its limit";
        EXPECT_EQ(limited->error, HttpError::Kind::timeout);

        const std::size_t asked = trickling.total_requests();
        auto again = request(host.url, like_callers, std::nullopt, 8s);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->error, HttpError::Kind::host_failed);
        EXPECT_LT(again->took, 500ms);
        EXPECT_EQ(trickling.total_requests(), asked);

        // A stop, through the request's options and then through the thread's scope: the second
        // stops the same way, since a stopped request says nothing against the host.
        dur_id_ave::forget_failed_hosts();
        dur_id_ave::settings().http_request_limit = 60s;
        for (const bool through_scope : {false, true}) {
            std::stop_source stop;
            HttpRequestOptions o = like_callers;
            if (!through_scope) o.stop = stop.get_token();
            std::thread stopper([&] {
                std::this_thread::sleep_for(300ms);
                stop.request_stop();
            });
            auto stopped = request(host.url, o, through_scope ? std::optional(stop.get_token()) : std::nullopt, 8s);
            stopper.join();
            ASSERT_TRUE(stopped) << "the stop was not honoured";
            EXPECT_EQ(stopped->error, HttpError::Kind::stopped);
            EXPECT_LT(stopped->took, 3s);
        }
    }
    dur_id_ave::settings().http_request_limit = dur_id_ave::Settings{}.http_request_limit;
}

TEST_F(HttpClient, DownloadAppearsOnlyWhenComplete) {
    obrinth_test::TempDir dir;
    const fs::path dest = dir / "font.ttf";
    const std::string payload(200000, 'f');
    server.set_route("/font", HttpsRoute::ok(payload, "font/ttf"));
    auto r = dur_id_ave::http_download(server.url("/font"), dest, options());
    EXPECT_EQ(r.bytes, payload.size());
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(obrinth_test::read_file(dest), payload);
    EXPECT_EQ(files_in(dir.path()), 1u);

    // Failed downloads leave the older file as it was and nothing beside it.
    HttpsRoute cut = HttpsRoute::ok(std::string(200000, 'x'));
    cut.cut_after_body_bytes = 70000;
    server.set_route("/cut", cut);
    server.set_route("/gone", HttpsRoute::status_only(404, "not here"));
    auto capped = options();
    capped.max_bytes = 1000;
    for (const auto& [url, o] : std::vector<std::pair<std::string, HttpRequestOptions>>{
             {server.url("/cut"), options()}, {server.url("/gone"), options()}, {server.url("/font"), capped}}) {
        EXPECT_THROW(dur_id_ave::http_download(url, dest, o), HttpError) << url;
        EXPECT_EQ(obrinth_test::read_file(dest), payload) << url;
        EXPECT_EQ(files_in(dir.path()), 1u) << url;
        dur_id_ave::forget_failed_hosts();  // the cut connection marks the host
    }
    const fs::path fresh = dir / "new.bin";
    EXPECT_THROW(dur_id_ave::http_download(server.url("/cut"), fresh, options()), HttpError);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(files_in(dir.path()), 1u);
    dur_id_ave::forget_failed_hosts();

    // A folder that does not exist is a file error, not a crash.
    try {
        dur_id_ave::http_download(server.url("/font"), dir / "no" / "such" / "f", options());
        ADD_FAILURE();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::file);
    }
}

}  // namespace
