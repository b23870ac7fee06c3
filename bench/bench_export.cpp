// Export throughput and memory: a generated backup of 100,000 messages in 200 conversations (one
// PDF per month for each), exported with Bates numbers, the verification report and the archive,
// as the window's export worker runs it. Prints PDFs per second and peak memory. With --iphone, an
// iPhone backup of the same shape (a picture in one message of 40) goes through the iPhone export.
//
// Usage: bench_export [--iphone 1] [--messages N] [--conversations C] [--months M] [--workers W]
// (workers 0: one per core)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dur_id_ave/export/android_export.hpp"
#include "dur_id_ave/export/iphone_export.hpp"
#include "dur_id_ave/export/pdf_run.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"

namespace fs = std::filesystem;
using namespace dur_id_ave;

namespace {

double peak_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 100'000, conversations = 200, months = 10, workers = 0, iphone = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (flag == "--messages") messages = value;
        else if (flag == "--conversations") conversations = value;
        else if (flag == "--months") months = value;
        else if (flag == "--workers") workers = value;
        else if (flag == "--iphone") iphone = value;
    }
    if (messages < 1 || conversations < 1 || months < 1 || months > 12 || workers < 0) {
        std::fprintf(stderr, "usage: bench_export [--iphone 1] [--messages N] [--conversations C] [--months 1..12] [--workers W]\n");
        return 2;
    }
    std::string tmpl = (fs::temp_directory_path() / "obrinth-bench-export-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    // The log and caches go to the scratch folder, not the user's home.
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("LOCALAPPDATA", (tmpl + "/AppData/Local").c_str(), 1);

    const auto body = [&](int i) {
        return "Message " + std::to_string(i) + " of the benchmark conversation, long enough to wrap "
               "onto a second line in its bubble now and then.";
    };
    double parse_done = 0;
    std::chrono::steady_clock::time_point t0;
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    ExportObserver observer;
    observer.status = [&](const std::string& s) {
        if (s == "Generating PDFs...") parse_done = seconds();
    };
    ExportResult result;
    unsigned threads = 0;
    if (iphone != 0) {
        namespace fx = obrinth_test::iphone;
        fx::Backup spec;
        spec.date = 1717243200;
        spec.last_backup_date = spec.date;
        fx::MessagesDb db;
        const obrinth_test::ByteVec jpeg = obrinth_test::make_jpeg(800, 600);
        const std::string picture(jpeg.begin(), jpeg.end());
        db.chats.resize(static_cast<std::size_t>(conversations));
        for (int c = 0; c < conversations; ++c) {
            char handle[24];
            std::snprintf(handle, sizeof handle, "+1555%07d", c);
            db.chats[c].chat_identifier = handle;
            db.chats[c].participants = {handle};
        }
        for (int i = 0; i < messages; ++i) {
            const int conversation = i % conversations;
            const int nth = i / conversations;
            fx::Message m;
            m.guid = "M" + std::to_string(i);
            m.is_from_me = nth % 3 == 0;
            if (!m.is_from_me) m.handle = *db.chats[conversation].chat_identifier;
            m.date = fx::apple_ns(2024, 1 + nth % months, 1 + (nth / months) % 28, 8 + nth % 12, nth % 60);
            m.text = body(i);
            if (i % 40 == 7) {
                const std::string name = "IMG_" + std::to_string(i) + ".jpeg";
                m.attachments.push_back({"~/Library/SMS/Attachments/00/" + name, "image/jpeg", name, std::nullopt, picture});
            }
            db.chats[conversation].messages.push_back(std::move(m));
        }
        spec.messages = std::move(db);
        const fs::path folder = fx::write_backup(dir / "backups", spec);
        iPhoneExportRequest request;
        request.backup_path = folder;
        request.output_dir = (dir / "out").string();
        {
            iPhoneBackup backup(folder, std::nullopt);
            backup.load();
            iPhoneMessageParser parser(backup);
            ParserScope scope(parser);
            request.conversations = scope->get_conversations();
        }
        for (const auto& c : request.conversations) request.selected_chats.push_back(c.chat_id);
        request.date_range = get_date_range({false, false, "2024-01-01", "2024-12-31"});
        request.use_emoji_images = false;
        request.zip_output = true;
        request.render_workers = static_cast<unsigned>(workers);
        threads = export_render_workers(request.render_workers);
        t0 = std::chrono::steady_clock::now();
        result = run_iphone_export(request, observer);
    } else {
        const fs::path xml = dir / "backup.xml";
        {
            obrinth_test::AndroidBackupWriter writer(xml);
            for (int i = 0; i < messages; ++i) {
                const int conversation = i % conversations;
                const int nth = i / conversations;
                obrinth_test::AndroidSms sms;
                char address[16];
                std::snprintf(address, sizeof address, "555%07d", conversation);
                sms.address = address;
                sms.date = obrinth_test::android_millis(2024, 1 + nth % months, 1 + (nth / months) % 28, 8 + nth % 12,
                                                        nth % 60);
                sms.type = nth % 3 == 0 ? "2" : "1";
                sms.body = body(i);
                writer.sms(sms);
            }
            writer.finish();
        }
        AndroidExportRequest request;
        request.xml_path = xml;
        request.output_dir = (dir / "out").string();
        for (int c = 0; c < conversations; ++c) {
            char key[16];
            std::snprintf(key, sizeof key, "555%07d", c);
            request.selected_keys.insert(key);
        }
        request.use_emoji_images = false;
        request.zip_output = true;
        request.render_workers = static_cast<unsigned>(workers);
        threads = export_render_workers(request.render_workers);
        t0 = std::chrono::steady_clock::now();
        result = run_android_export(request, observer);
    }
    const double total = seconds();
    if (result.outcome != ExportOutcome::complete) {
        std::fprintf(stderr, "export did not complete: %s\n", result.message.c_str());
        return 1;
    }
    const double writing = total - parse_done;
    std::printf("%s export, messages %d in %d conversations over %d months\n", iphone ? "iPhone" : "Android",
                messages, conversations, months);
    std::printf("render threads      %u\n", threads);
    std::printf("PDFs                %zu (%s)\n", result.total_pdfs, result.bates_msg.c_str() + 2);
    std::printf("parse               %.2f s\n", parse_done);
    std::printf("PDFs, report, zip   %.2f s\n", writing);
    std::printf("PDFs per second     %.1f\n", writing > 0 ? static_cast<double>(result.total_pdfs) / writing : 0.0);
    std::printf("archive             %s (%.1f MiB)\n", result.zip_path->filename().c_str(),
                static_cast<double>(fs::file_size(*result.zip_path)) / (1024.0 * 1024.0));
    std::printf("peak memory         %.1f MiB\n", peak_mib());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
