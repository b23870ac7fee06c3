#include "dur_id_ave/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/bidi_text.hpp"
#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/core/image_library.hpp"
#include "dur_id_ave/core/ordered_work.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave::cli {

namespace {

// The exit status of a run that wrote its PDFs but could not save every attachment.
constexpr int kExitNotAllSaved = 2;

// "2022-04" -> "2022_04_April"; month keys come from the reader, so they are always "%Y-%m".
std::string month_file_part(const std::string& month_key) {
    const int month = std::stoi(month_key.substr(5, 2));
    return month_key.substr(0, 4) + "_" + month_key.substr(5, 2) + "_" + month_name(month);
}

int convert(const std::filesystem::path& xml_file, const std::string& typed_xml_file,
            const std::string& output_dir, const std::optional<std::string>& preview_month, unsigned render_workers,
            std::ostream& out, std::ostream& err) {
    out << "Parsing XML file: " << typed_xml_file << "\n";
    set_picture_threads_for(render_workers);
    ParseXmlFileOptions parse_options;
    parse_options.xml_file = xml_file;
    parse_options.preview_month = preview_month;
    parse_options.picture_test_threads = picture_test_threads_for(render_workers);
    XmlParseResult parsed = parse_xml_file_with_notes(parse_options);
    if (parsed.notes.unreadable_dates > 0) {
        out.flush();
        err << "Skipped " << parsed.notes.unreadable_dates << " message(s) with unreadable dates\n";
    }
    ConversationMonthMap conversations = std::move(parsed.conversations);
    if (conversations.empty()) {
        out << "No messages found in XML file!\n";
        return 0;
    }

    std::size_t month_count = 0;
    for (const auto& [key, months] : conversations) month_count += months.size();
    out << "Found " << conversations.size() << " conversation(s) with " << month_count
        << " month(s) of messages\n";
    if (preview_month && !preview_month->empty()) out << "Preview mode: Only exporting " << *preview_month << "\n";

    // Each render thread has a renderer of its own, made here so that fonts are registered once
    // before any thread starts. Everything a renderer would carry from one PDF to the next (the
    // media counters, the export date) is planned below, so every PDF comes out as one renderer
    // writing them all in turn would make it.
    OrderedWork work;
    work.workers = std::max(1u, render_workers);
    work.spare_threads = render_spare_threads(work.workers);
    const unsigned threads = work.threads();
    MessagePDFGeneratorOptions renderer_options;
    renderer_options.output_dir = output_dir;
    std::vector<std::unique_ptr<MessagePDFGenerator>> generators;
    for (unsigned w = 0; w < threads; ++w) {
        generators.push_back(std::make_unique<MessagePDFGenerator>(renderer_options));
        generators.back()->export_date = generators.front()->export_date;
    }

    // One PDF to write, planned in conversation and month order.
    struct Job {
        std::string heading;  // printed before the job: the conversation's line, for its first month
        std::string file_name;
        std::string month;
        const std::vector<MessageRecord>* messages = nullptr;
        std::optional<std::string> subtitle;
        MessagePDFGenerator::MediaNumbers first;  // the counters before this PDF
        MessagePDFGenerator::MediaNumbers used;
        // What the render printed, in order: (to err, text).
        std::vector<std::pair<bool, std::string>> lines;
        std::filesystem::path path;
    };
    std::vector<Job> jobs;

    std::vector<std::string> keys = conversations.keys();
    std::sort(keys.begin(), keys.end());
    // Stems are cut to 50 characters, so two conversations can share one; a later PDF must not
    // replace an earlier one of the same run.
    std::set<std::string> used_file_names;
    MessagePDFGenerator::MediaNumbers counters;
    std::string pending_heading;
    for (const auto& key : keys) {
        const auto& months = *conversations.find(key);
        std::string stem = get_conversation_filename_prefix(key);
        pending_heading += "\nProcessing conversation: " + get_conversation_display_name(key) + "\n";

        std::set<std::string> senders;
        for (const auto& [month, messages] : months)
            for (const auto& message : messages) senders.insert(message.sender_name);
        std::optional<std::string> subtitle;
        for (const auto& raw : senders) {
            const std::string name = isolate_bidi(raw);
            subtitle = subtitle ? *subtitle + " and " + name : name;
        }

        std::vector<std::string> month_keys = months.keys();
        std::sort(month_keys.begin(), month_keys.end());
        for (const auto& month : month_keys) {
            const auto& messages = *months.find(month);
            const std::string date_part = month_file_part(month);
            std::string file_name = stem + "_" + date_part + ".pdf";
            for (int n = 2; used_file_names.count(file_name); ++n)
                file_name = stem + "_" + std::to_string(n) + "_" + date_part + ".pdf";
            used_file_names.insert(file_name);
            Job job;
            job.heading = std::exchange(pending_heading, std::string());
            job.file_name = file_name;
            job.month = month;
            job.messages = &messages;
            job.subtitle = subtitle;
            job.first = counters;
            job.used = generators.front()->media_numbers(messages);
            counters = counters + job.used;
            jobs.push_back(std::move(job));
        }
    }

    // Failures to save an attachment are told with the PDF they belong to, in the job's lines.
    std::vector<Job*> current(threads, nullptr);
    for (unsigned w = 0; w < threads; ++w) {
        generators[w]->on_save_failure = [&current, w](const MediaSaveFailure& f) {
            std::ostringstream line;
            line << "Could not save " << f.kind << " "
                 << (f.path.empty() ? std::string("(no file name)") : f.path.filename().string()) << " ("
                 << (f.content_type.empty() ? std::string("no content type") : f.content_type)
                 << ") of the message of " << format_message_time(f.timestamp) << " in " << current[w]->file_name
                 << ": " << f.reason << "\n";
            current[w]->lines.emplace_back(true, line.str());
        };
    }

    work.count = jobs.size();
    work.work = [&](unsigned w, std::size_t i) {
        Job& job = jobs[i];
        MessagePDFGenerator& generator = *generators[w];
        generator.set_media_counters(job.first);
        current[w] = &job;
        job.path = generator.create_pdf(*job.messages, job.month, job.file_name, job.subtitle).first;
        current[w] = nullptr;
        if (generator.media_counters() != job.first + job.used)
            throw std::logic_error("media numbers of " + job.file_name + " differ from the plan");
    };
    work.before = [&](std::size_t i) {
        const Job& job = jobs[i];
        out << job.heading << "  Creating PDF: " << job.file_name << " (" << job.messages->size() << " messages)...\n";
    };
    work.after = [&](std::size_t i) {
        Job& job = jobs[i];
        for (const auto& [to_err, text] : job.lines) {
            if (to_err) {
                out.flush();
                err << text;
            } else {
                out << text;
            }
        }
        out << "  Created: " << job.path.string() << "\n";
        job.lines.clear();
        job.lines.shrink_to_fit();
    };
    work.run();
    out << pending_heading;  // conversations without a month after the last PDF, if any

    out << "\nComplete! PDFs saved to: " << output_dir << "\n";
    int failed_saves = 0;
    for (const auto& generator : generators) failed_saves += generator->failed_saves;
    if (failed_saves > 0) {
        out.flush();
        err << failed_saves << " attachment(s) could not be saved; the PDFs show them without a file\n";
        return kExitNotAllSaved;
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CLI::App app{"Convert SMS/MMS XML backup to PDFs"};
    app.name(args.empty() ? "obrinth-convert" : std::filesystem::path(args[0]).filename().string());
    std::string xml_file;
    std::string output_dir = "output_pdfs";
    std::string preview_text;
    app.add_option("xml_file", xml_file, "Path to XML file from SMS Backup & Restore")->required();
    app.add_option("--output-dir", output_dir, "Output directory for PDFs")->capture_default_str();
    auto* preview_option = app.add_option("--preview-month", preview_text,
                                          "Only export specific month (format: YYYY-MM, e.g., 2022-04)");
    unsigned workers = render_worker_count();
    app.add_option("--workers", workers, "PDFs rendered at the same time (default: one per processor core)")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();

    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    std::reverse(rest.begin(), rest.end());  // CLI11 takes its arguments last first
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err);
    }

    std::optional<std::string> preview_month;
    if (preview_option->count() > 0) preview_month = preview_text;
    try {
        return convert(xml_file, xml_file, output_dir, preview_month, workers, out, err);
    } catch (const std::exception& e) {
        out.flush();
        err << "Error: " << e.what() << "\n";
        return 1;
    }
}

int main(int argc, char** argv) {
    // Ctrl-C or SIGTERM stops the run at once; files in the making have no name or are removed.
    obrinth_platform::install_interrupt_cleanup();
    // Each progress line is out as soon as it is printed, also into a pipe, so that a stopped
    // run still shows how far it came.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv, argv + argc);
    return run(args, std::cout, std::cerr);
}

}  // namespace dur_id_ave::cli
