// Version comparison, the dismissal state file and the version request against a local server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <vector>

#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/http_client.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/update/update_checker.hpp"
#include "tests/fixtures/https_server.hpp"
#include "tests/support/test_util.hpp"

namespace {

using dur_id_ave::VersionTuple;
using json = nlohmann::ordered_json;
using obrinth_test::HttpsRoute;
using obrinth_test::HttpsServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ParseVersion, Table) {
    struct Case {
        std::string text;
        VersionTuple expected;
    };
    const std::vector<Case> cases = {
        {"1.2.3", {1, 2, 3}},     {" 1.10 ", {1, 10}},    {"01.02.00", {1, 2, 0}},
        {"7", {7}},               {"1. 2", {1, 2}},       {"+1.-2", {1, -2}},
        {"1..2", {0, 0, 0}},      {"2.0.0-rc1", {0, 0, 0}}, {"v1.2", {0, 0, 0}},
        {"", {0, 0, 0}},          {"1.2.", {0, 0, 0}},    {".1", {0, 0, 0}},
        {"1.2a", {0, 0, 0}},      {"1.+", {0, 0, 0}},     {"99999999999999999999.1", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(dur_id_ave::_parse_version(c.text), c.expected) << "'" << c.text << "'";
    EXPECT_EQ(dur_id_ave::_parse_version(json(5)), (VersionTuple{0, 0, 0}));
    EXPECT_EQ(dur_id_ave::_parse_version(json::array({1, 2})), (VersionTuple{0, 0, 0}));
    EXPECT_EQ(dur_id_ave::_parse_version(json("1.3")), (VersionTuple{1, 3}));
}

TEST(ParseVersion, TuplesCompareElementwiseShorterFirst) {
    auto v = [](const char* s) { return dur_id_ave::_parse_version(std::string_view(s)); };
    EXPECT_LT(v("1.1"), v("1.1.0"));
    EXPECT_LT(v("1.1.0"), v("1.1.0.1"));
    EXPECT_LT(v("1.9.0"), v("1.10.0"));
    EXPECT_LT(v("1.2.9"), v("1.3"));
    EXPECT_EQ(v("1.02"), v("1.2"));
}

// ---------------------------------------------------------------------------------------------

std::string local_time_iso(std::chrono::microseconds offset_from_now) {
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto t = *dur_id_ave::local_from_unix_micros((now + offset_from_now).count());
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.microsecond);
    return buf;
}

// "YYYY-MM-DDTHH:MM:SS" with an optional ".ffffff" whose digits are not all zero.
bool iso_shape(const std::string& t) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (t.size() != shape.size() && t.size() != shape.size() + 7) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char want = i < shape.size() ? shape[i] : (i == shape.size() ? '.' : 'd');
        if (want == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != want) return false;
    }
    return t.size() == shape.size() || t.substr(shape.size() + 1) != "000000";
}

class UpdateState : public ::testing::Test {
protected:
    void SetUp() override {
        path = dur_id_ave::_get_state_path();
        fs::remove_all(path.parent_path());
    }
    void write_state(const std::string& text) { obrinth_test::write_file(path, text); }
    void write_record(const json& version, const json& time) {
        json state;
        state["obrinth"] = {{"last_dismissed_version", version}, {"last_dismissed_time", time}};
        write_state(state.dump());
    }
    bool show(const std::string& latest) { return dur_id_ave::should_show_update_dialog("obrinth", latest); }

    fs::path path;
};

TEST_F(UpdateState, StatePathIsInTheApplicationFolder) {
    EXPECT_EQ(path.filename(), "update_check.json");
    EXPECT_EQ(path.parent_path().filename(), "Obrinth");
}

TEST_F(UpdateState, ShownWithoutACompleteRecord) {
    EXPECT_TRUE(show("1.2.0"));  // no file
    write_state(R"({"obrinth": {"last_dismissed_version": "1.2.0"}})");
    EXPECT_TRUE(show("1.2.0"));
    write_state(R"({"obrinth": {"last_dismissed_version": "1.2.0", "last_dismissed_time": null}})");
    EXPECT_TRUE(show("1.2.0"));
    write_state(R"({"other": {"last_dismissed_version": "1.2.0", "last_dismissed_time": "2999-01-01"}})");
    EXPECT_TRUE(show("1.2.0"));
    write_state("{not json");
    EXPECT_TRUE(show("1.2.0"));
    write_state("\xEF\xBB\xBF{}");  // a byte-order mark is not JSON
    EXPECT_TRUE(show("1.2.0"));
}

TEST_F(UpdateState, SevenDayRule) {
    struct Case {
        std::string dismissed_version;
        std::chrono::microseconds age;
        std::string latest;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"1.2.0", 1h, "1.3.0", true},
        {"1.2.0", 1h, "1.2.0", false},
        {"1.2.0", 1h, "1.1.0", false},
        {"1.2.0", 24h * 6 + 23h, "1.2.0", false},
        {"1.2.0", 24h * 7, "1.2.0", true},
        {"1.2.0", 24h * 7, "1.1.0", true},
        {"1.2.0", -1h, "1.2.0", false},           // dismissed "in the future"
        {"1.2.0", -(24h * 7) + 1h, "1.2.0", false},
        {"abc", 1h, "0.0.1", true},               // unreadable dismissed version is (0, 0, 0)
        {"abc", 1h, "zzz", false},
    };
    for (const auto& c : cases) {
        write_record(c.dismissed_version, local_time_iso(-c.age));
        EXPECT_EQ(show(c.latest), c.expected)
            << c.dismissed_version << " " << c.age.count() << "us ago, latest " << c.latest;
    }
}

TEST_F(UpdateState, DismissedTimeForms) {
    struct Case {
        json time;
        bool expected;
    };
    const std::string recent = local_time_iso(-1h);
    const std::vector<Case> cases = {
        {recent, false},
        {recent.substr(0, 19), false},         // no fraction
        {recent.substr(0, 16), false},         // minutes only
        {recent.substr(0, 10), false},         // date alone: midnight of today
        {recent.substr(0, 10) + " " + recent.substr(11), false},
        {"2001-01-01", true},
        {"soon", true},
        {"", true},
        {recent + "+00:00", true},             // a zone offset cannot be compared
        {recent.substr(0, 19) + "Z", true},
        {"2026-02-30T00:00:00", true},
        {12345, true},
        {json::array(), true},
    };
    for (const auto& c : cases) {
        write_record("1.2.0", c.time);
        EXPECT_EQ(show("1.2.0"), c.expected) << c.time.dump();
    }
}

TEST_F(UpdateState, RecordCreatesFolderAndFileInTheGivenForm) {
    ASSERT_FALSE(fs::exists(path.parent_path()));
    dur_id_ave::record_update_dismissed("obrinth", "1.2.0");
    const std::string text = obrinth_test::read_file(path);
    const std::string head =
        "{\n  \"obrinth\": {\n    \"last_dismissed_version\": \"1.2.0\",\n    \"last_dismissed_time\": \"";
    const std::string tail = "\"\n  }\n}";
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const std::string time = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_TRUE(iso_shape(time)) << time;
    EXPECT_FALSE(show("1.2.0"));
    EXPECT_TRUE(show("1.2.1"));
    // Nothing but the state file is left in the folder.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++n;
    EXPECT_EQ(n, 1u);
}

TEST_F(UpdateState, RecordKeepsOtherApplicationsAndOrder) {
    write_state(R"({"alpha": {"x": 1}, "obrinth": {"last_dismissed_version": "0.9", "last_dismissed_time": "2001-01-01", "extra": true}, "zeta": "keep"})");
    dur_id_ave::record_update_dismissed("obrinth", "1.5.0");
    dur_id_ave::record_update_dismissed("caf\xC3\xA9", "2.0");
    const std::string text = obrinth_test::read_file(path);
    auto state = json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : state.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "obrinth", "zeta", "caf\xC3\xA9"}));
    EXPECT_EQ(state["alpha"], json({{"x", 1}}));
    EXPECT_EQ(state["zeta"], "keep");
    EXPECT_EQ(state["obrinth"].size(), 2u);
    EXPECT_EQ(state["obrinth"]["last_dismissed_version"], "1.5.0");
    EXPECT_NE(text.find("\"caf\\u00e9\""), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
}

TEST_F(UpdateState, RecordOverwritesUnreadableState) {
    write_state("[1, 2");
    dur_id_ave::record_update_dismissed("obrinth", "1.2.0");
    auto state = json::parse(obrinth_test::read_file(path));
    EXPECT_EQ(state.size(), 1u);
    EXPECT_EQ(state["obrinth"]["last_dismissed_version"], "1.2.0");

    // A record that is not an object is simply replaced.
    write_state(R"({"obrinth": null})");
    EXPECT_THROW(show("1.2.0"), std::exception);
    dur_id_ave::record_update_dismissed("obrinth", "1.2.0");
    EXPECT_FALSE(show("1.2.0"));
}

TEST_F(UpdateState, StatesThatCannotBeUsedRaise) {
    for (const std::string bad : {"[]", "\"text\"", "5"}) {
        write_state(bad);
        EXPECT_THROW(show("1.0"), std::exception) << bad;
        EXPECT_THROW(dur_id_ave::record_update_dismissed("obrinth", "1.0"), std::exception) << bad;
        EXPECT_EQ(obrinth_test::read_file(path), bad);
    }
    write_state("{\"obrinth\": \"\xFF\"}");
    EXPECT_THROW(show("1.0"), std::exception);
    EXPECT_THROW(dur_id_ave::record_update_dismissed("obrinth", "1.0"), std::exception);
}

// ---------------------------------------------------------------------------------------------

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        dur_id_ave::forget_failed_hosts();
        dur_id_ave::settings().vendor_base_url = server.base_url();
        dur_id_ave::settings().ca_bundle = server.ca_bundle_path();
    }
    void TearDown() override {
        dur_id_ave::settings() = dur_id_ave::Settings{};
        dur_id_ave::forget_failed_hosts();
    }
    void serve(const std::string& body) { server.set_route("/version.json", HttpsRoute::ok(body)); }

    HttpsServer server;
};

TEST_F(UpdateCheck, UrlsFollowTheVendorSetting) {
    EXPECT_EQ(dur_id_ave::VERSION_URL(), server.base_url() + "/version.json");
    EXPECT_EQ(dur_id_ave::DOWNLOAD_URL(), server.base_url() + "/download/");
    dur_id_ave::settings() = dur_id_ave::Settings{};
    EXPECT_EQ(dur_id_ave::VERSION_URL(), "https://obrinth.example/version.json");
}

TEST_F(UpdateCheck, ComparesFetchedVersionWithCurrent) {
    struct Case {
        std::string document;
        std::string current;
        bool available;
        std::optional<json> latest;
    };
    const std::vector<Case> cases = {
        {R"({"obrinth": "1.1.1"})", "1.1.0", true, json("1.1.1")},
        {R"({"obrinth": "1.10.0", "other": "9.9"})", "1.9.0", true, json("1.10.0")},
        {R"({"obrinth": "1.1.0"})", "1.1.0", false, json("1.1.0")},
        {R"({"obrinth": "1.1"})", "1.1.0", false, json("1.1")},
        {R"({"obrinth": "1.1.0"})", "1.1", true, json("1.1.0")},
        {R"({"obrinth": "2.0.0-rc1"})", "1.1.0", false, json("2.0.0-rc1")},
        {R"({"obrinth": " 1.2 "})", "1.1.0", true, json(" 1.2 ")},
        {R"({"obrinth": 5})", "1.1.0", false, json(5)},
        {R"({"obrinth": null})", "1.1.0", false, std::nullopt},
        {R"({"other": "2.0"})", "1.1.0", false, std::nullopt},
        {R"(["obrinth", "2.0"])", "1.1.0", false, std::nullopt},
        {R"({"obrinth": "2.0")", "1.1.0", false, std::nullopt},
        {"{\"obrinth\": \"2.0\xFF\"}", "1.1.0", false, std::nullopt},
        {"", "1.1.0", false, std::nullopt},
    };
    for (const auto& c : cases) {
        serve(c.document);
        auto r = dur_id_ave::check_for_update("obrinth", c.current);
        EXPECT_EQ(r.update_available, c.available) << c.document;
        EXPECT_EQ(r.latest_version, c.latest) << c.document;
    }
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/version.json");
    EXPECT_EQ(reqs[0].header("user-agent").value_or(""), "Obrinth-UpdateCheck/1.0");
}

TEST_F(UpdateCheck, ServerFailuresGiveNothing) {
    auto expect_nothing = [&](const std::string& what) {
        auto r = dur_id_ave::check_for_update("obrinth", "1.1.0");
        EXPECT_FALSE(r.update_available) << what;
        EXPECT_FALSE(r.latest_version.has_value()) << what;
    };
    expect_nothing("no route: 404");
    server.set_route("/version.json", HttpsRoute::status_only(500, R"({"obrinth": "9.0"})"));
    expect_nothing("500 with a valid document");

    serve(R"({"obrinth": "9.0"})");
    dur_id_ave::settings().ca_bundle = server.unrelated_ca_bundle_path();
    expect_nothing("certificate of another authority");
    dur_id_ave::settings().ca_bundle = server.ca_bundle_path();
    dur_id_ave::forget_failed_hosts();  // the refused host would not be asked again in this run

    dur_id_ave::settings().vendor_base_url = "http://127.0.0.1:" + std::to_string(server.port());
    expect_nothing("plain http");
    dur_id_ave::settings().vendor_base_url = server.base_url();

    // Redirects are followed (HTTPS only).
    server.set_route("/version.json", HttpsRoute::redirect(server.localhost_url("/v2.json")));
    server.set_route("/v2.json", HttpsRoute::ok(R"({"obrinth": "9.0"})"));
    EXPECT_TRUE(dur_id_ave::check_for_update("obrinth", "1.1.0").update_available);
}

// A host that sends the document two bytes a second never lets the wait for data run out; the
// check still ends, by the overall limit of every web request.
TEST_F(UpdateCheck, TricklingServerEndsByTheRequestLimit) {
    HttpsRoute trickle = HttpsRoute::ok(R"({"obrinth": "9.0"})" + std::string(200, ' '));
    trickle.trickle = 500ms;
    server.set_route("/version.json", trickle);
    dur_id_ave::settings().http_request_limit = 2s;
    auto check = std::async(std::launch::async, [] { return dur_id_ave::check_for_update("obrinth", "1.1.0"); });
    ASSERT_EQ(check.wait_for(10s), std::future_status::ready) << "the check did not end";
    const auto r = check.get();
    EXPECT_FALSE(r.update_available);
    EXPECT_FALSE(r.latest_version.has_value());
}

TEST_F(UpdateCheck, ServerThatDoesNotAnswerTimesOut) {
    HttpsRoute slow = HttpsRoute::ok(R"({"obrinth": "9.0"})");
    slow.stall = 30s;
    server.set_route("/version.json", slow);
    auto t0 = std::chrono::steady_clock::now();
    auto r = dur_id_ave::check_for_update("obrinth", "1.1.0");
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(r.update_available);
    EXPECT_FALSE(r.latest_version.has_value());
    EXPECT_GE(elapsed, 4s);
    EXPECT_LT(elapsed, 10s);
}

}  // namespace
