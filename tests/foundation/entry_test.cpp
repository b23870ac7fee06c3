/*
 * Checks that the entry header alone brings in the contact, conversation and time helpers, then
 * drives PdfGroup through its set-up. Steps are added under a module, ensure() runs them in module
 * order to fill one exports object, and later calls hand that object back without running them
 * again. The process-wide group, the font registrar and the emoji flag outlive a test, so the last
 * two are put back after a change, and the group can be seen unset just once per process.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

// The entry alone reaches the names of the first group.
#include "dur_id_ave/dur_id_ave.hpp"
// The PDF group's own headers.
#include "dur_id_ave/pdf_group_steps.hpp"
#include "dur_id_ave/render/fonts.hpp"

using namespace dur_id_ave;

TEST(Entry, ReachesTheFirstGroup) {
    EXPECT_STREQ(VERSION, "1.1.0");
    EXPECT_EQ(normalize_phone("+1 555 444 2222"), "5554442222");
    EXPECT_TRUE(is_valid_phone_number(std::string("5554442222")));
    // The number comes back as its own name, so the process-wide map must hold no usable name for
    // it here.
    EXPECT_EQ(get_contact_name("5554442222", std::nullopt, &PHONE_MAP()), "5554442222");
    EXPECT_EQ(get_conversation_display_name("unknown"), "Unknown");
    EXPECT_EQ(get_conversation_filename_prefix("unknown"), "Unknown");
    EXPECT_EQ(get_conversation_subtitle("unknown"), "unknown");
    // Zero has to read as midnight on 1 January 1970, which holds just where formatting adds no
    // offset from UTC.
    EXPECT_EQ(get_month_year(*parse_timestamp("0")), "1970-01");
    EXPECT_EQ(format_message_time(*parse_timestamp("0")), "Jan 01, 1970 12:00:00 AM");
}

TEST(PdfGroup, ProcessWideGroupIsSetUpOnFirstUseOnly) {
    // Holds until something in this process calls ensure_pdf_group(), so a test that does so
    // cannot be moved above this one.
    EXPECT_FALSE(pdf_group().ready());
    const PdfGroupExports& exports = ensure_pdf_group();
    EXPECT_TRUE(pdf_group().ready());
    EXPECT_EQ(&exports, &ensure_pdf_group());
}

TEST(PdfGroup, ProcessWideFontFlagsSayWhetherTheFontsCouldBeRegistered) {
    const PdfGroupExports& exports = ensure_pdf_group();
    // The build's resources folder holds Roboto; no emoji font of the kind looked for need be there.
    EXPECT_TRUE(exports.ROBOTO_FONT_REGISTERED);
    EXPECT_EQ(exports.EMOJI_FONT_REGISTERED, EMOJI_FONT_REGISTERED);
    // A snapshot: a later registration does not change it.
    const bool emoji = EMOJI_FONT_REGISTERED;
    // Flipping the flag, rather than setting a fixed value, makes it differ from the snapshot
    // whether or not an emoji font was found.
    EMOJI_FONT_REGISTERED = !emoji;
    EXPECT_EQ(ensure_pdf_group().EMOJI_FONT_REGISTERED, emoji);
    EMOJI_FONT_REGISTERED = emoji;
}

TEST(PdfGroup, LibraryStepsRunFontsFirstAndHandOutBothFlags) {
    // Every font file loads: both registrations succeed.
    FontRegistrar previous = set_font_registrar([](const std::string&, const std::filesystem::path&) {});
    PdfGroup group;
    std::vector<std::string> seen;
    const auto probe = [&](const char* module) {
        // The name is captured by value because probe's parameter is gone by the time ensure()
        // runs the step.
        return [&seen, module](PdfGroupExports& e) {
            seen.push_back(std::string(module) + (e.ROBOTO_FONT_REGISTERED && e.EMOJI_FONT_REGISTERED ? " after fonts" : ""));
        };
    };
    group.add_step(PdfModule::fonts, probe("fonts"));  // added before the library's own fonts step
    add_pdf_group_steps(group);
    group.add_step(PdfModule::ios_pdf_style, probe("ios_pdf_style"));
    group.add_step(PdfModule::cli, probe("cli"));
    const PdfGroupExports exports = group.ensure();
    set_font_registrar(std::move(previous));
    EXPECT_TRUE(exports.ROBOTO_FONT_REGISTERED);
    EXPECT_TRUE(exports.EMOJI_FONT_REGISTERED);
    EXPECT_EQ(seen, (std::vector<std::string>{"fonts", "ios_pdf_style after fonts", "cli after fonts"}));
}

TEST(PdfGroup, RunsStepsOnceInModuleOrder) {
    PdfGroup group;
    std::vector<std::string> ran;
    // Added out of order, as modules would.
    group.add_step(PdfModule::cli, [&](PdfGroupExports&) { ran.push_back("cli"); });
    group.add_step(PdfModule::verification, [&](PdfGroupExports&) { ran.push_back("verification"); });
    group.add_step(PdfModule::fonts, [&](PdfGroupExports&) { ran.push_back("fonts"); });
    group.add_step(PdfModule::ios_pdf_style, [&](PdfGroupExports&) { ran.push_back("ios_pdf_style"); });
    group.add_step(PdfModule::pdf_generator, [&](PdfGroupExports&) { ran.push_back("pdf_generator"); });
    // A second step for the same module runs after the first, so ordering by module must keep the
    // order of adding within one.
    group.add_step(PdfModule::fonts, [&](PdfGroupExports&) { ran.push_back("fonts 2"); });
    EXPECT_FALSE(group.ready());
    group.ensure();
    group.ensure();
    EXPECT_TRUE(group.ready());
    EXPECT_EQ(ran, (std::vector<std::string>{"fonts", "fonts 2", "pdf_generator", "ios_pdf_style", "verification",
                                             "cli"}));
    // Once set-up is done a new step would not run, so adding one is an error rather than silently
    // ignored.
    EXPECT_THROW(group.add_step(PdfModule::cli, [](PdfGroupExports&) {}), std::logic_error);
}

TEST(PdfGroup, FailedSetUpIsRetriedAndKeepsNothing) {
    PdfGroup group;
    int fonts_runs = 0;
    bool fail = true;
    bool roboto = true;
    group.add_step(PdfModule::fonts, [&](PdfGroupExports& e) {
        ++fonts_runs;
        e.ROBOTO_FONT_REGISTERED = roboto;
    });
    group.add_step(PdfModule::verification, [&](PdfGroupExports&) {
        if (fail) throw std::runtime_error("cannot load");
    });
    try {
        group.ensure();
        FAIL() << "expected the step's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot load");  // unchanged
    }
    EXPECT_FALSE(group.ready());
    fail = false;
    // Differs from the failed run's true, so a flag left over from that run would show below.
    roboto = false;
    const auto& exports = group.ensure();
    // One run before the failure and one in the retry: set-up starts again from the first step,
    // not from the one that threw.
    EXPECT_EQ(fonts_runs, 2);
    EXPECT_FALSE(exports.ROBOTO_FONT_REGISTERED);  // from the run that succeeded
}

TEST(PdfGroup, FontFlagsAreASnapshot) {
    PdfGroup group;
    bool roboto = false, emoji = true;  // stand-ins for the fonts module's flags
    group.add_step(PdfModule::fonts, [&](PdfGroupExports& e) {
        e.ROBOTO_FONT_REGISTERED = roboto;
        e.EMOJI_FONT_REGISTERED = emoji;
    });
    group.ensure();
    roboto = true;  // a font registered later
    emoji = false;
    EXPECT_FALSE(group.ensure().ROBOTO_FONT_REGISTERED);
    EXPECT_TRUE(group.ensure().EMOJI_FONT_REGISTERED);
}
