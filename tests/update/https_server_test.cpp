// The local HTTPS test server, exercised with a bare libcurl client so that its behaviours can be
// trusted by the tests of the code that downloads.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "tests/fixtures/https_server.hpp"

namespace {

using obrinth_test::HttpsRoute;
using obrinth_test::HttpsServer;
using namespace std::chrono_literals;

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

Fetched fetch(const std::string& url, const std::string& ca_file, long timeout_ms = 5000,
              bool follow = true) {
    Fetched f;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "test-agent/1");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
    f.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(c);
    return f;
}

TEST(HttpsServer, ServesRoutesToClientsThatTrustItsAuthority) {
    HttpsServer server;
    server.set_route("/a.json", HttpsRoute::ok("{\"x\":1}"));
    auto f = fetch(server.url("/a.json?q=1"), server.ca_bundle_path().string());
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "{\"x\":1}");

    auto by_name = fetch(server.localhost_url("/a.json"), server.ca_bundle_path().string());
    EXPECT_EQ(by_name.code, CURLE_OK);

    auto missing = fetch(server.url("/nothing"), server.ca_bundle_path().string());
    EXPECT_EQ(missing.code, CURLE_OK);
    EXPECT_EQ(missing.status, 404);

    EXPECT_EQ(server.request_count("/a.json"), 2u);
    EXPECT_EQ(server.total_requests(), 3u);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/a.json?q=1");
    EXPECT_EQ(reqs[0].header("user-agent").value_or(""), "test-agent/1");
}

TEST(HttpsServer, HandlerAnswersPathsWithoutRoutes) {
    HttpsServer server;
    server.set_route("/fixed", HttpsRoute::ok("route"));
    server.set_handler([](const obrinth_test::HttpsRequest& r) -> std::optional<HttpsRoute> {
        if (r.path.rfind("/files/", 0) == 0) return HttpsRoute::ok("file " + r.path.substr(7));
        return std::nullopt;
    });
    const auto ca = server.ca_bundle_path().string();
    EXPECT_EQ(fetch(server.url("/fixed"), ca).body, "route");
    EXPECT_EQ(fetch(server.url("/files/1f600.png"), ca).body, "file 1f600.png");
    EXPECT_EQ(fetch(server.url("/other"), ca).status, 404);
}

TEST(HttpsServer, CertificateOfAnotherAuthorityOrNameIsRefused) {
    HttpsServer server;
    server.set_route("/a", HttpsRoute::ok("x"));
    auto f = fetch(server.url("/a"), server.unrelated_ca_bundle_path().string());
    EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(server.total_requests(), 0u);

    HttpsServer::Options opts;
    opts.certificate_names = {"DNS:other.example"};
    HttpsServer misnamed(opts);
    misnamed.set_route("/a", HttpsRoute::ok("x"));
    auto g = fetch(misnamed.url("/a"), misnamed.ca_bundle_path().string());
    EXPECT_EQ(g.code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(misnamed.total_requests(), 0u);
}

TEST(HttpsServer, RedirectCutAndStallBehaviours) {
    HttpsServer server;
    server.set_route("/final", HttpsRoute::ok("done"));
    server.set_route("/moved", HttpsRoute::redirect(server.url("/final")));
    auto r = fetch(server.url("/moved"), server.ca_bundle_path().string());
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "done");
    EXPECT_EQ(server.request_count("/moved"), 1u);
    EXPECT_EQ(server.request_count("/final"), 1u);

    HttpsRoute cut = HttpsRoute::ok(std::string(100000, 'z'));
    cut.cut_after_body_bytes = 1000;
    server.set_route("/cut", cut);
    auto c = fetch(server.url("/cut"), server.ca_bundle_path().string());
    EXPECT_NE(c.code, CURLE_OK);
    EXPECT_LE(c.body.size(), 1000u);

    HttpsRoute slow = HttpsRoute::ok("late");
    slow.stall = 3s;
    server.set_route("/slow", slow);
    auto t0 = std::chrono::steady_clock::now();
    auto s = fetch(server.url("/slow"), server.ca_bundle_path().string(), 300);
    EXPECT_EQ(s.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(server.request_count("/slow"), 1u);

    HttpsRoute unsized = HttpsRoute::ok("until close");
    unsized.send_content_length = false;
    server.set_route("/unsized", unsized);
    auto u = fetch(server.url("/unsized"), server.ca_bundle_path().string());
    EXPECT_EQ(u.code, CURLE_OK);
    EXPECT_EQ(u.body, "until close");
}

TEST(HttpsServer, DestructorEndsStalledConnectionsPromptly) {
    auto t0 = std::chrono::steady_clock::now();
    {
        HttpsServer server;
        HttpsRoute slow = HttpsRoute::ok("late");
        slow.stall = 60s;
        server.set_route("/slow", slow);
        auto s = fetch(server.url("/slow"), server.ca_bundle_path().string(), 200);
        EXPECT_EQ(s.code, CURLE_OPERATION_TIMEDOUT);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
