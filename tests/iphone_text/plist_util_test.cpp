/*
 * Builds property lists in memory and checks how the plist reader and the two extractors above it
 * treat them. Ordinary lists come from the plist library, while very deep, heavily shared and
 * cyclic ones are written byte by byte. Those extreme shapes run on a thread with a small stack,
 * so recursion without a limit would crash the test; the same shapes at modest size must still
 * parse.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "dur_id_ave/iphone/attributed_body.hpp"
#include "dur_id_ave/iphone/link_preview.hpp"
#include "dur_id_ave/iphone/plist_util.hpp"
#include "tests/fixtures/iphone_text_fixtures.hpp"

using dur_id_ave::Bytes;
namespace plist_util = dur_id_ave::plist_util;
using namespace obrinth_test;

namespace {

// Runs `work` on a thread with a small stack, as a reader thread may have.
void on_small_stack(const std::function<void()>& work) {
    // Half a MiB leaves under 3 bytes of stack for each of 200000 levels, so a reader that
    // recurses once per level cannot finish here.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    // The thread gets a heap copy of the callable and deletes it after running it. The join below
    // keeps the caller's locals alive, so `work` may capture them by reference.
    auto* task = new std::function<void()>(work);
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* f = static_cast<std::function<void()>*>(arg);
                      (*f)();
                      delete f;
                      return nullptr;
                  },
                  task),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Appends the low `width` bytes, highest first: 0x1234 at width 4 gives 00 00 12 34. Bytes above
// the width are dropped, so the width must fit the value.
void put_be(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A binary property list of `count` arrays; array i holds `refs_per_array` references to
// object `next(i)`, and the last array is empty.
Bytes binary_chain(std::uint64_t count, std::size_t refs_per_array, const std::function<std::uint64_t(std::uint64_t)>& next) {
    Bytes out = to_bytes("bplist00");
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t i = 0; i < count; ++i) {
        offsets.push_back(out.size());
        if (i + 1 == count) {
            out.push_back(0xA0);
            continue;
        }
        // The high nibble marks an array and the low one holds its length, so refs_per_array must
        // stay below 15, which would announce a separate length field.
        out.push_back(static_cast<std::uint8_t>(0xA0 | refs_per_array));
        for (std::size_t r = 0; r < refs_per_array; ++r) put_be(out, next(i), 4);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) put_be(out, offset, 4);
    // The trailer is 32 bytes: 6 unused, two sizes, then count, root index and table position. The
    // sizes of 4 must match the widths passed to put_be above.
    out.insert(out.end(), 6, 0);
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    put_be(out, count, 8);
    put_be(out, 0, 8);
    put_be(out, table, 8);
    return out;
}

Bytes xml_nested_arrays(std::size_t depth) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
    for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
    xml += "</plist>";
    return to_bytes(xml);
}

TEST(PlistUtil, ReadsBothFormsAndXmlReferences) {
    // The count is stored as 2^64 - 3 and must come back as a signed -3.
    plist_t root = dict_node({{"text", plist_new_string("caf\xC3\xA9")},
                              {"count", plist_new_uint(static_cast<std::uint64_t>(-3))},
                              {"ref", uid_node(7)}});
    for (ArchiveForm form : {ArchiveForm::binary, ArchiveForm::xml}) {
        const Bytes bytes = plist_bytes(root, form);
        auto parsed = plist_util::parse(bytes.data(), bytes.size());
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->form, form == ArchiveForm::binary ? plist_util::PlistForm::binary : plist_util::PlistForm::xml);
        plist_t node = parsed->root.get();
        EXPECT_EQ(plist_util::string_value(plist_util::dict_item(node, "text")), "caf\xC3\xA9");
        EXPECT_EQ(plist_util::integer_value(plist_util::dict_item(node, "count")), -3);
        EXPECT_EQ(plist_util::uid_value(plist_util::dict_item(node, "ref"), parsed->form), 7u);
        EXPECT_EQ(plist_util::uid_value(plist_util::dict_item(node, "count"), parsed->form), std::nullopt);
    }
    plist_free(root);
    // A "CF$UID" dictionary is a reference only in the XML form, where it is the reference's spelling.
    plist_t spelled = dict_node({{"CF$UID", plist_new_uint(4)}});
    EXPECT_EQ(plist_util::uid_value(spelled, plist_util::PlistForm::xml), 4u);
    EXPECT_EQ(plist_util::uid_value(spelled, plist_util::PlistForm::binary), std::nullopt);
    plist_free(spelled);
    // Covers no bytes at all, no known header, and a binary header without a valid trailer.
    for (const Bytes& junk : {Bytes{}, to_bytes("not a plist"), to_bytes("bplist00 and then nothing")}) {
        EXPECT_FALSE(plist_util::parse(junk.data(), junk.size()).has_value());
    }
}

TEST(PlistUtil, RefusesNestingThatWouldExhaustTheStack) {
    const Bytes deep_binary = binary_chain(200000, 1, [](std::uint64_t i) { return i + 1; });
    const Bytes deep_xml = xml_nested_arrays(200000);
    // 2^60 copies of one array once every reference is followed.
    const Bytes shared_binary = binary_chain(61, 2, [](std::uint64_t i) { return i + 1; });
    // Array 0 refers to itself, so following references from the root never ends.
    const Bytes cycle_binary = binary_chain(3, 1, [](std::uint64_t) { return 0; });
    // The shared list takes only 825 bytes, so a limit on input size alone would not catch it.
    on_small_stack([&] {
        for (const Bytes* bytes : {&deep_binary, &deep_xml, &shared_binary, &cycle_binary}) {
            EXPECT_FALSE(plist_util::parse(bytes->data(), bytes->size()).has_value());
            EXPECT_EQ(dur_id_ave::extract_text_from_attributed_body(*bytes), std::nullopt);
            EXPECT_EQ(dur_id_ave::parse_rich_link_metadata(*bytes), std::nullopt);
        }
    });
    // Nesting of ordinary depth, and sharing of ordinary size, are read.
    const Bytes binary_500 = binary_chain(500, 1, [](std::uint64_t i) { return i + 1; });
    const Bytes xml_500 = xml_nested_arrays(500);
    // Expands to 2^10 = 1024 copies of the last array.
    const Bytes shared_10 = binary_chain(11, 2, [](std::uint64_t i) { return i + 1; });
    for (const Bytes* bytes : {&binary_500, &xml_500, &shared_10}) {
        EXPECT_TRUE(plist_util::parse(bytes->data(), bytes->size()).has_value());
    }
}

}  // namespace
