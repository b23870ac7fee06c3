/*
 * Builds small keyed archives in memory and checks which link preview is read from them. An
 * archive is a numbered list of objects, with the null object at 0, and the entries of the
 * metadata dictionary hold either a value or a reference to an object by number. Most tests repeat
 * their checks for the binary and the XML form. A log capture separates payloads that are refused
 * silently from unreadable ones, which leave one debug line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <plist/plist.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/iphone/link_preview.hpp"
#include "tests/fixtures/iphone_text_fixtures.hpp"

using dur_id_ave::Bytes;
using dur_id_ave::LinkPreview;
using dur_id_ave::parse_rich_link_metadata;
using namespace obrinth_test;

namespace {

constexpr ArchiveForm both_forms[] = {ArchiveForm::binary, ArchiveForm::xml};

// Goes into SCOPED_TRACE, since both forms run through the same checks and a failure would not
// otherwise tell which one it came from.
std::string form_name(ArchiveForm form) { return form == ArchiveForm::binary ? "binary" : "xml"; }

// Collects what is written to the application log while it lives.
class LogCapture {
public:
    // The buffer keeps the latest 64 records and drops older ones. The logger's own level filters
    // before its sinks do, so debug must be enabled there for the test of unreadable payloads. The
    // list of sinks is changed without a lock, so create and destroy a capture while no other
    // thread is logging.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        dur_id_ave::get_logger()->sinks().push_back(sink_);
    }
    ~LogCapture() {
        // Takes out this capture's sink alone, found by pointer. The logger outlives the test and
        // shares ownership, so a sink left here would go on collecting.
        auto& sinks = dur_id_ave::get_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // "level: message" for every record.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& record : sink_->last_raw()) {
            // The payload is a view that need not end in a zero byte, so its size is passed along.
            out.push_back(std::string(spdlog::level::to_string_view(record.level).data()) + ": " +
                          std::string(record.payload.data(), record.payload.size()));
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// An archive whose object 1 is a metadata object with the given entries, padded to `count`
// objects; `fill` may add objects first and refer to them.
Bytes metadata_archive(ArchiveForm form, const std::function<plist_t(KeyedArchiveBuilder&)>& fill,
                       std::uint32_t count = 10) {
    KeyedArchiveBuilder archive;
    // Reserves slot 1 before `fill` adds objects, which therefore start at slot 2. The entries are
    // put into this same node further down, so the helper depends on the builder keeping the node
    // it was given rather than a copy.
    plist_t placeholder = plist_new_dict();
    archive.add(placeholder);
    // `fill` returns a dictionary that belongs to no archive; this function owns it and frees it
    // below.
    plist_t metadata = fill(archive);
    // Move the metadata into slot 1 so that it is the first object found.
    plist_t objects_slot = plist_copy(metadata);
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(objects_slot, &it);
    char* key = nullptr;
    plist_t value = nullptr;
    do {
        key = nullptr;
        // A null key marks the end. The key is an allocated string that the caller must free,
        // while the value still belongs to the dictionary being walked. It is copied before it
        // goes into the placeholder, or both trees would free it.
        plist_dict_next_item(objects_slot, it, &key, &value);
        if (key != nullptr) {
            plist_dict_set_item(placeholder, key, plist_copy(value));
            std::free(key);
        }
    } while (key != nullptr);
    std::free(it);
    plist_free(objects_slot);
    plist_free(metadata);
    // Padding comes last, so the filler objects follow the ones that `fill` refers to by number.
    archive.pad_to(count);
    return archive.build(form);
}

TEST(LinkPreview, ReadsEveryFieldInBothForms) {
    for (ArchiveForm form : both_forms) {
        SCOPED_TRACE(form_name(form));
        const Bytes payload = make_rich_link_payload(RichLinkFixture{}, form);
        const std::string as_text(payload.begin(), payload.end());
        // The two forms spell references differently; both spellings must be read.
        if (form == ArchiveForm::xml) {
            ASSERT_NE(as_text.find("CF$UID"), std::string::npos);
        } else {
            ASSERT_EQ(as_text.rfind("bplist00", 0), 0u);
        }
        const auto preview = parse_rich_link_metadata(payload);
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->url, "https://example.org/story");
        EXPECT_EQ(preview->title, "A story");
        EXPECT_EQ(preview->summary, "What happened");
        EXPECT_EQ(preview->site_name, "Example");
        EXPECT_EQ(preview->image_index, 1);
        EXPECT_EQ(preview->icon_index, 0);
        // The archive yields just the numbers of the images; the parser leaves the image bytes and
        // their type unset.
        EXPECT_FALSE(preview->image_data.has_value());
        EXPECT_FALSE(preview->image_type.has_value());
    }
}

TEST(LinkPreview, MissingPartsGiveNoneButKeepTheRecord) {
    RichLinkFixture fixture;
    fixture.title.reset();
    fixture.site_name.reset();
    fixture.icon_index.reset();
    // The key stays in the dictionary, and it is the key that marks an object as metadata. The
    // record is therefore still found, and its address comes from the "URL" entry.
    fixture.original_url.reset();  // archived as a reference to the null object
    for (ArchiveForm form : both_forms) {
        SCOPED_TRACE(form_name(form));
        const auto preview = parse_rich_link_metadata(make_rich_link_payload(fixture, form));
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->url, "https://example.org/story");
        EXPECT_EQ(preview->title, std::nullopt);
        EXPECT_EQ(preview->summary, "What happened");
        EXPECT_EQ(preview->site_name, std::nullopt);
        EXPECT_EQ(preview->image_index, 1);
        EXPECT_EQ(preview->icon_index, std::nullopt);
    }
}

TEST(LinkPreview, TenObjectsAreReadNineAreNot) {
    // With a count of 10 the slots are the null object, the metadata, this string and seven
    // fillers. The limit applies to the whole list, not to the objects in use.
    const auto fill = [](KeyedArchiveBuilder& archive) {
        const std::uint64_t url = archive.add_string("https://example.org/");
        return dict_node({{"originalURL", uid_node(url)}});
    };
    for (ArchiveForm form : both_forms) {
        SCOPED_TRACE(form_name(form));
        LogCapture log;
        EXPECT_EQ(parse_rich_link_metadata(metadata_archive(form, fill, 9)), std::nullopt);
        const auto preview = parse_rich_link_metadata(metadata_archive(form, fill, 10));
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->url, "https://example.org/");
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(LinkPreview, EarlyRefusalsLogNothing) {
    for (ArchiveForm form : both_forms) {
        SCOPED_TRACE(form_name(form));
        KeyedArchiveBuilder archive;
        archive.add(dict_node({{"originalURL", plist_new_string("https://example.org/")}}));
        archive.pad_to(12);
        KeyedArchiveBuilder no_metadata;
        no_metadata.add(dict_node({{"URL", plist_new_string("https://example.org/")}}));
        no_metadata.pad_to(12);

        LogCapture log;
        // The control: this archive is accepted as it stands, so the next two refusals can come
        // only from the changed archiver name. The same builder is built three times, so build
        // must leave its objects intact.
        ASSERT_TRUE(parse_rich_link_metadata(archive.build(form)).has_value());
        EXPECT_EQ(parse_rich_link_metadata(archive.build(form, std::nullopt)), std::nullopt);
        EXPECT_EQ(parse_rich_link_metadata(archive.build(form, "NSArchiver")), std::nullopt);
        // A "URL" entry alone does not make a dictionary the metadata object; "originalURL" has to
        // be there.
        EXPECT_EQ(parse_rich_link_metadata(no_metadata.build(form)), std::nullopt);
        EXPECT_EQ(parse_rich_link_metadata(Bytes{}), std::nullopt);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(LinkPreview, FirstMetadataObjectWins) {
    for (ArchiveForm form : both_forms) {
        SCOPED_TRACE(form_name(form));
        KeyedArchiveBuilder archive;
        archive.add_string("not a dictionary");
        archive.add(dict_node({{"title", plist_new_string("no originalURL here")}}));
        archive.add(dict_node({{"originalURL", plist_new_string("https://first.example/")},
                               {"title", plist_new_string("first")}}));
        archive.add(dict_node({{"originalURL", plist_new_string("https://second.example/")},
                               {"title", plist_new_string("second")}}));
        archive.pad_to(10);
        // Slot 1 is skipped as no dictionary and slot 2 for want of "originalURL", so slot 3 is
        // taken. Slot 4 would qualify too but is never merged in.
        const auto preview = parse_rich_link_metadata(archive.build(form));
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->url, "https://first.example/");
        EXPECT_EQ(preview->title, "first");
    }
}

TEST(LinkPreview, UrlWithoutTextFallsBackToOriginalUrl) {
    // Each builder gives the "URL" entry; "originalURL" is an archived URL object.
    const std::vector<std::pair<std::string, std::function<plist_t(KeyedArchiveBuilder&)>>> urls = {
        {"empty text", [](KeyedArchiveBuilder& a) { return uid_node(a.add_string("")); }},
        {"number", [](KeyedArchiveBuilder& a) { return uid_node(a.add(plist_new_uint(7))); }},
        {"inline number", [](KeyedArchiveBuilder&) { return plist_new_uint(7); }},
        {"null object", [](KeyedArchiveBuilder&) { return uid_node(0); }},
        {"URL object with empty text",
         [](KeyedArchiveBuilder& a) {
             return uid_node(a.add(dict_node({{"NS.relative", uid_node(a.add_string(""))}})));
         }},
        {"reference to a reference",
         [](KeyedArchiveBuilder& a) { return uid_node(a.add(uid_node(a.add_string("https://hidden.example/")))); }},
    };
    for (ArchiveForm form : both_forms) {
        for (const auto& url_case : urls) {
            // References are followed one step. In the last case that step ends at another
            // reference, which counts as no text, so the hidden address must not appear.
            const auto& make_url = url_case.second;
            SCOPED_TRACE(form_name(form) + ", URL is " + url_case.first);
            const Bytes payload = metadata_archive(form, [&](KeyedArchiveBuilder& a) {
                // Objects are added from the inside out, because add returns the number that the
                // next object refers to: the text is slot 2 and the URL object, slot 3, points to
                // it.
                const std::uint64_t text = a.add_string("https://original.example/");
                const std::uint64_t url_object = a.add(dict_node({{"NS.relative", uid_node(text)}}));
                return dict_node({{"URL", make_url(a)}, {"originalURL", uid_node(url_object)}});
            });
            const auto preview = parse_rich_link_metadata(payload);
            ASSERT_TRUE(preview.has_value());
            EXPECT_EQ(preview->url, "https://original.example/");
        }
    }
}

TEST(LinkPreview, NoAddressGivesNone) {
    for (ArchiveForm form : both_forms) {
        SCOPED_TRACE(form_name(form));
        const Bytes payload = metadata_archive(form, [](KeyedArchiveBuilder& a) {
            // Both address entries exist but neither leads to text. A title and a summary do not
            // save the record, unlike a missing title, which merely leaves its own field empty.
            return dict_node({{"URL", uid_node(a.add_string(""))},
                              {"originalURL", uid_node(a.add(plist_new_uint(3)))},
                              {"title", plist_new_string("a title")},
                              {"summary", plist_new_string("a summary")}});
        });
        EXPECT_EQ(parse_rich_link_metadata(payload), std::nullopt);
    }
}

TEST(LinkPreview, EntriesOfOtherKindsGiveNone) {
    for (ArchiveForm form : both_forms) {
        SCOPED_TRACE(form_name(form));
        std::uint32_t count = 0;
        const Bytes payload = metadata_archive(
            form,
            [&](KeyedArchiveBuilder& a) {
                const std::uint64_t image = a.add(dict_node({{"other", plist_new_uint(1)}}));
                const std::uint64_t icon = a.add_string("not an image");
                // Slots 2 and 3 are taken, so the fillers run from 4 to 10, the last text lands in
                // slot 11 and the size becomes 12. Reference 11 is thus the highest valid one and
                // 12 the first beyond the list.
                a.pad_to(11);
                const std::uint64_t last = a.add_string("the last object");
                count = a.size();
                return dict_node({
                    {"originalURL", plist_new_string("https://example.org/")},
                    // One past the last object: the reference stays a reference.
                    {"title", uid_node(count)},
                    {"summary", uid_node(last)},
                    {"siteName", plist_new_uint(12)},
                    {"image", uid_node(image)},
                    {"icon", uid_node(icon)},
                });
            },
            0);
        const auto preview = parse_rich_link_metadata(payload);
        // `count` was set inside the callback while the archive was being built. The helper got 0
        // as its own count, so that no filler follows the last text; the list must reach ten
        // objects by itself, or the parser would refuse it for its size.
        ASSERT_GE(count, 10u);
        ASSERT_TRUE(preview.has_value());
        EXPECT_EQ(preview->url, "https://example.org/");
        EXPECT_EQ(preview->title, std::nullopt);
        EXPECT_EQ(preview->summary, "the last object");
        EXPECT_EQ(preview->site_name, std::nullopt);
        // The image reference does resolve, but to a dictionary without the expected entry, and
        // the icon's resolves to a string. Both give no index and leave the rest of the record as
        // it is.
        EXPECT_EQ(preview->image_index, std::nullopt);
        EXPECT_EQ(preview->icon_index, std::nullopt);
    }
}

TEST(LinkPreview, UnreadablePayloadsLogOneDebugLine) {
    plist_t array_top = plist_new_array();
    plist_array_append_item(array_top, plist_new_string("NSKeyedArchiver"));
    plist_t objects_not_array = dict_node({{"$archiver", plist_new_string("NSKeyedArchiver")},
                                           {"$objects", plist_new_uint(12)}});
    Bytes truncated = make_rich_link_payload(RichLinkFixture{}, ArchiveForm::binary);
    // A binary property list keeps its trailer, which locates the object table, at the end. Half
    // the file therefore still has a valid header but cannot be parsed.
    truncated.resize(truncated.size() / 2);
    const std::vector<std::pair<std::string, Bytes>> payloads = {
        {"plain text", to_bytes("https://example.org/ is not a property list")},
        {"array at the top", plist_bytes(array_top, ArchiveForm::binary)},
        {"objects not an array", plist_bytes(objects_not_array, ArchiveForm::xml)},
        {"truncated binary", truncated},
    };
    // The payloads already hold serialised bytes, so the trees are no longer needed.
    plist_free(array_top);
    plist_free(objects_not_array);
    for (const auto& [name, payload] : payloads) {
        SCOPED_TRACE(name);
        // A fresh capture for each payload, so the count of one line below belongs to that payload
        // alone.
        LogCapture log;
        EXPECT_EQ(parse_rich_link_metadata(payload), std::nullopt);
        const auto lines = log.lines();
        // An ASSERT, since the next check reads the first line and needs it to exist.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("debug: Failed to parse rich link metadata: ", 0), 0u) << lines[0];
    }
}

}  // namespace
