/*
 * Runs create_output_zip against real files in temporary folders and reads the archives back with
 * libzip. The tests pin its contract: PDFs, then the report, then media go in, and the packed
 * sources disappear once the archive stands, while a stop or an error leaves the folder as it was.
 * Folder listings taken before and after a call are the main evidence, so helpers sort them. Later
 * tests compare the bytes with an archive libzip deflates alone, and stop, starve or kill the
 * packing part-way. Some of those change limits and signal handling of the whole process and must
 * put them back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "dur_id_ave/export/export_archive.hpp"
#include "platform/temp_files.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dur_id_ave;
using obrinth_test::read_file;
using obrinth_test::TempDir;
using obrinth_test::write_file;

struct Entry {
    std::string name;
    std::string data;
    bool deflated;
};

std::vector<Entry> read_zip(const fs::path& path) {
    std::vector<Entry> out;
    int error = 0;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose headers
    // disagree fails to open here instead of passing as readable.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!za) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // st.size is the uncompressed size, and zip_fread hands out inflated bytes, so the buffer
        // holds the member as it was before packing.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        // st.name points into memory owned by the archive. Storing it as a std::string copies it
        // before zip_discard frees it.
        out.push_back({st.name, data, st.comp_method == ZIP_CM_DEFLATE});
    }
    zip_discard(za);
    return out;
}

// A fixed clock makes the archive name predictable: 2024-03-05 14:07:09 becomes
// sms_export_20240305_140709.zip.
const LocalDateTime NOW{2024, 3, 5, 14, 7, 9, 0};

// A folder as an export leaves it: two PDFs and a report. The PDFs are listed as b, then a, so a
// test can tell the caller's order from an alphabetical one.
struct Output {
    TempDir dir;
    std::vector<fs::path> pdfs;
    fs::path report;
    Output() {
        pdfs = {dir / "b.pdf", dir / "a.pdf"};
        write_file(pdfs[0], "%PDF b " + std::string(3000, 'b'));
        write_file(pdfs[1], "%PDF a");
        report = dir / "verification_report.pdf";
        write_file(report, "%PDF report");
    }
};

TEST(ExportArchive, PacksThisExportsFilesInOrderThenDeletesThem) {
    Output out;
    const fs::path& dir = out.dir.path();
    // An earlier export's media and PDF stay out of the archive and stay on disk.
    fs::create_directories(dir / "images");
    write_file(dir / "images" / "old.jpg", "old picture");
    write_file(dir / "old_export.pdf", "%PDF old");
    fs::create_directories(dir / "audio");  // empty: removed
    // The snapshot has to fall between the old files and the new ones. Taken earlier, old.jpg
    // would count as changed; taken later, the new media would be missed.
    const MediaSnapshot before = MediaSnapshot::take(dir);
    fs::create_directories(dir / "videos" / "thumbs");
    write_file(dir / "videos" / "v1.mp4", "video");
    write_file(dir / "videos" / "thumbs" / "v1.jpg", "thumb");
    write_file(dir / "images" / "new2.jpg", "picture two");
    write_file(dir / "images" / "new1.png", "picture one");

    // The paths come back relative to the folder and sorted: new1.png precedes new2.jpg although
    // it was written after it.
    const auto media = before.changed_files(dir);
    EXPECT_EQ(media, (std::vector<fs::path>{"images/new1.png", "images/new2.jpg", "videos/thumbs/v1.jpg",
                                            "videos/v1.mp4"}));
    std::vector<fs::path> pdfs = out.pdfs;
    pdfs.push_back(dir / "gone.pdf");  // no file: neither packed nor reported
    const fs::path zip = create_output_zip(dir, pdfs, out.report, media, NOW);

    EXPECT_EQ(zip, dir / "sms_export_20240305_140709.zip");
    const auto entries = read_zip(zip);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b.pdf", "a.pdf", "verification_report.pdf", "images/new1.png",
                                               "images/new2.jpg", "videos/thumbs/v1.jpg", "videos/v1.mp4"}));
    EXPECT_EQ(entries[0].data, "%PDF b " + std::string(3000, 'b'));
    EXPECT_EQ(entries[6].data, "video");
    // Even the five bytes of "video" must be deflated, though storing them would take no more
    // room.
    for (const auto& e : entries) EXPECT_TRUE(e.deflated) << e.name;

    EXPECT_FALSE(fs::exists(out.pdfs[0]));
    EXPECT_FALSE(fs::exists(out.report));
    // The folder held nothing but packed files, so it goes together with its thumbs subfolder,
    // whereas images survives because old.jpg is still in it.
    EXPECT_FALSE(fs::exists(dir / "videos"));
    EXPECT_FALSE(fs::exists(dir / "audio"));
    EXPECT_FALSE(fs::exists(dir / "images" / "new1.png"));
    EXPECT_EQ(read_file(dir / "images" / "old.jpg"), "old picture");
    EXPECT_TRUE(fs::exists(dir / "old_export.pdf"));

    // A second archive within the same second gets a name of its own; the first keeps its members.
    write_file(dir / "c.pdf", "%PDF c");
    // The same NOW gives the same base name, which the first archive already holds, hence the _2
    // suffix.
    const fs::path second = create_output_zip(dir, {dir / "c.pdf"}, std::nullopt, {}, NOW);
    EXPECT_EQ(second, dir / "sms_export_20240305_140709_2.zip");
    // Seven members: two PDFs, the report and four media files. The second call must neither add
    // to them nor replace them.
    EXPECT_EQ(read_zip(zip).size(), 7u);
    ASSERT_EQ(read_zip(second).size(), 1u);
}

TEST(ExportArchive, WithoutReportPathNoReportIsPacked) {
    Output out;
    const fs::path zip = create_output_zip(out.dir.path(), out.pdfs, std::nullopt, {}, NOW);
    EXPECT_EQ(read_zip(zip).size(), 2u);
    // The report is on disk but was not passed in, so it is neither packed nor deleted.
    EXPECT_TRUE(fs::exists(out.report));
}

TEST(ExportArchive, FailureOrStopDeletesNothingAndLeavesNoArchive) {
    Output out;
    const fs::path& dir = out.dir.path();
    // Directory iteration has no defined order, so the names are sorted before two listings are
    // compared.
    auto files_in = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = files_in();

    std::stop_source stop;
    // The stop is requested before the call, so the token is already set when packing begins.
    stop.request_stop();
    try {
        (void)create_output_zip(dir, out.pdfs, out.report, {}, NOW, stop.get_token());
        ADD_FAILURE() << "a stopped archive was reported written";
    } catch (const ExportArchiveError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error creating zip: ", 0), 0u);
    }
    EXPECT_EQ(files_in(), before);

    // A folder that cannot hold the archive: the output folder turned into a file's path.
    EXPECT_THROW(create_output_zip(dir / "a.pdf", out.pdfs, out.report, {}, NOW), ExportArchiveError);
    // One missing PDF among others is skipped, as gone.pdf is above, but a call left with nothing
    // to pack is an error.
    EXPECT_THROW(create_output_zip(dir, {dir / "missing.pdf"}, std::nullopt, {}, NOW), ExportArchiveError);
    EXPECT_EQ(files_in(), before);
}

// The standard fixes the output of std::mt19937 for a given seed, so each run gets the same bytes
// and a failure can be repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Lists folders as well as files, at any depth, so an emptied media folder that was left behind
// would show up.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The archive libzip writes of `members` (source, name) deflating each itself.
std::string libzip_archive(const fs::path& path, const std::vector<std::pair<fs::path, std::string>>& members) {
    int error = 0;
    // ZIP_EXCL refuses an existing file, so the reference archive starts empty.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!za) {
        ADD_FAILURE() << "cannot create " << path;
        return {};
    }
    for (const auto& [source, name] : members) {
        // A start of 0 and a length of -1 take the file to its end.
        zip_source_t* file = zip_source_file_create(source.c_str(), 0, -1, nullptr);
        const zip_int64_t index = zip_file_add(za, name.c_str(), file, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    // zip_close does the actual reading, deflating and writing. After a failure the handle is
    // still valid, which lets zip_strerror describe the error.
    EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
    return read_file(path);
}

// Members deflated ahead on several threads are copied into the archive as libzip would have
// deflated them itself: the same archive, byte for byte, for one worker or eight, for text,
// noise, nothing, a member too large to be deflated ahead, and files of other permissions.
TEST(ExportArchive, SameBytesAsLibzipsOwnDeflateForAnyWorkerCount) {
    TempDir dir;
    std::string text;
    // The lines add up to 668,890 bytes, so the loop below ends after 13 copies, at 8,695,570
    // bytes, just past 8 MiB.
    for (int i = 0; i < 20000; ++i) text += "Message " + std::to_string(i) + " of the conversation\n";
    std::string large;
    while (large.size() <= (8u << 20)) large += text;
    const std::string noise = random_bytes(300'000, 3);
    const std::vector<std::pair<std::string, std::string>> pdfs = {
        {"text.pdf", text}, {"noise.pdf", noise}, {"empty.pdf", ""}, {"mixed.pdf", text + noise + text},
        {"large.pdf", large}};
    const std::vector<std::pair<std::string, std::string>> media = {
        {"images/a.jpg", random_bytes(70'000, 4)}, {"audio/v.amr", text.substr(0, 5000)}};
    // Zip headers record modification times, so the copies in the different folders need one
    // shared time or the archives could not match byte for byte.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30);
    // The same files, the same times and permissions, in a folder of their own.
    const auto lay_out = [&](const fs::path& folder) {
        for (const auto& list : {pdfs, media}) {
            for (const auto& [name, bytes] : list) {
                fs::create_directories((folder / name).parent_path());
                write_file(folder / name, bytes);
                fs::last_write_time(folder / name, when);
            }
        }
        fs::permissions(folder / "noise.pdf", fs::perms::owner_read | fs::perms::owner_write);
    };

    lay_out(dir / "libzip");
    std::vector<std::pair<fs::path, std::string>> members;
    for (const auto& list : {pdfs, media})
        for (const auto& [name, bytes] : list) members.emplace_back(dir / "libzip" / name, name);
    const std::string expected = libzip_archive(dir / "libzip.zip", members);
    ASSERT_FALSE(expected.empty());

    for (const unsigned workers : {1u, 8u}) {
        const fs::path folder = dir / ("workers" + std::to_string(workers));
        lay_out(folder);
        std::vector<fs::path> pdf_paths;
        for (const auto& [name, bytes] : pdfs) pdf_paths.push_back(folder / name);
        std::vector<fs::path> media_paths;
        // Media paths stay relative to the folder, the form changed_files returns, while the PDFs
        // are given with their folder.
        for (const auto& [name, bytes] : media) media_paths.emplace_back(name);
        const fs::path zip = create_output_zip(folder, pdf_paths, std::nullopt, media_paths, NOW, {}, nullptr, workers);
        // EXPECT_EQ would print both multi-megabyte strings on a mismatch; comparing inside
        // EXPECT_TRUE keeps the message short.
        EXPECT_TRUE(read_file(zip) == expected) << workers << " workers";
        EXPECT_EQ(names_in(folder), std::vector<std::string>{zip.filename().string()});
    }
}

// A stop or a failure while members are deflated ahead ends the packing as it ends one libzip
// deflates: no archive, no temporary file, every packed file where it was.
TEST(ExportArchive, StopOrFailureWhileDeflatingLeavesEveryFileAndNoArchive) {
    TempDir dir;
    // Noise does not compress: deflating 24 such members takes a while on any number of threads.
    const std::string noise = random_bytes(4u << 20, 5);
    std::vector<fs::path> pdfs;
    for (int i = 0; i < 24; ++i) {
        pdfs.push_back(dir / ("p" + std::to_string(i) + ".pdf"));
        write_file(pdfs.back(), noise);
    }
    const auto before = names_in(dir.path());

    enum class Fault { stopped_before, stopped_while_deflating, archive_not_writable };
    for (const unsigned workers : {1u, 8u}) {
        for (const Fault fault : {Fault::stopped_before, Fault::stopped_while_deflating, Fault::archive_not_writable}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, fault " + std::to_string(static_cast<int>(fault)));
            std::stop_source stop;
            if (fault == Fault::stopped_before) stop.request_stop();
            // Declared after stop, so it is joined before the stop source it uses is destroyed.
            // Declared outside the if, because a jthread joins when its scope ends, which would
            // put the stop before the packing.
            std::jthread stopper;
            if (fault == Fault::stopped_while_deflating) {
                stopper = std::jthread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    stop.request_stop();
                });
            }
            // The archive may grow no larger than 1 MiB: its writing fails part-way.
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit unlimited = limit;
            // Passing the size limit raises SIGXFSZ, which by default ends the process. With the
            // signal ignored, the write fails with an error the packing can report.
            const auto no_signal = signal(SIGXFSZ, SIG_IGN);
            if (fault == Fault::archive_not_writable) {
                // Only the soft limit is lowered. The hard limit stays, so the old value can be
                // restored without privileges.
                limit.rlim_cur = 1u << 20;
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::string error;
            try {
                (void)create_output_zip(dir.path(), pdfs, std::nullopt, {}, NOW, stop.get_token(), nullptr, workers);
            } catch (const ExportArchiveError& e) {
                error = e.what();
            }
            // The limit covers the whole process, so it is restored before the checks and before
            // the next round writes anything.
            setrlimit(RLIMIT_FSIZE, &unlimited);
            signal(SIGXFSZ, no_signal);
            // If nothing was thrown, error is still empty and this check fails too, so an
            // unexpected success does not slip through.
            EXPECT_EQ(error.rfind("Error creating zip: ", 0), 0u) << error;
            if (fault == Fault::archive_not_writable) {
                EXPECT_NE(error.find("Write error"), std::string::npos) << error;
            }
            // The next round packs these same files again, which works only because none of them
            // was deleted.
            EXPECT_EQ(names_in(dir.path()), before);
        }
    }
}

// A run killed while it packs leaves no archive and no temporary file of one where files can
// be made without a name.
TEST(ExportArchive, KilledWhilePackingLeavesNoTemporaryFile) {
    TempDir dir;
    {
        obrinth_platform::PendingFile probe(dir / "probe", 0600);
        if (!probe.unnamed()) GTEST_SKIP() << "this file system cannot make files without a name";
    }
    // Random megabytes repeated farther apart than Deflate looks back: nothing compresses.
    std::mt19937 random(7);
    // The repeats lie 1 MiB apart, and Deflate looks back at most 32 KiB. Each file is 48 such
    // blocks, and four files make 192 MiB.
    std::string block(1u << 20, '\0');
    for (auto& c : block) c = static_cast<char>(random());
    std::string bytes;
    for (int i = 0; i < 48; ++i) bytes += block;
    std::vector<fs::path> pdfs;
    for (int i = 0; i < 4; ++i) {
        pdfs.push_back(dir / ("p" + std::to_string(i) + ".pdf"));
        write_file(pdfs.back(), bytes);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            (void)create_output_zip(dir.path(), pdfs, std::nullopt, {}, NOW);
        } catch (...) {
        }
        // _exit skips destructors and the test runner's own ending, so the child neither removes
        // the temporary folder the parent still needs nor reports results of its own.
        _exit(0);
    }
    // Well into the packing of 192 MB that do not compress.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // SIGKILL cannot be caught, so no cleanup code runs in the child and whatever disappears is
    // removed by the kernel.
    kill(child, SIGKILL);
    int status = 0;
    // Waiting reaps the child and makes sure it is gone before the folder is listed.
    waitpid(child, &status, 0);
    // A child that reached _exit(0) was not ended by a signal, and the listing would then prove
    // nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the packing ended before the kill";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"p0.pdf", "p1.pdf", "p2.pdf", "p3.pdf"}));
}

TEST(ExportArchive, ArchiveName) {
    // Each part is padded with zeros, so 0:00:05 becomes 000005, and the 999 microseconds are
    // dropped.
    EXPECT_EQ(archive_file_name({2024, 12, 1, 0, 0, 5, 999}), "sms_export_20241201_000005.zip");
}

}  // namespace
