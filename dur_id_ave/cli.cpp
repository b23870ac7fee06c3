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
#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/export/export_plan.hpp"
#include "dur_id_ave/export/pdf_run.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"
#include "platform/file_size_limit.hpp"
#include "platform/process_folders.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave::cli {

namespace {

// The exit status of a run that wrote its PDFs but could not save every attachment.
constexpr int kExitNotAllSaved = 2;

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

    // One PDF per conversation and month, in conversation and month order, each with the line
    // printed before it (the conversation's line, for its first month).
    std::vector<PlannedPdf> pdfs;
    std::vector<std::string> headings;
    std::vector<std::string> keys = conversations.keys();
    std::sort(keys.begin(), keys.end());
    UniqueFileNames names;
    std::string pending_heading;
    for (const auto& key : keys) {
        auto& months = *conversations.find(key);
        const std::string stem = get_conversation_filename_prefix(key);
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
            PlannedPdf pdf;
            pdf.conv_key = key;
            pdf.file_name = names.claim(stem, month_file_part(month));
            pdf.month_year = month;
            if (subtitle) pdf.subtitle = *subtitle;
            pdf.messages = std::move(*months.find(month));
            pdfs.push_back(std::move(pdf));
            headings.push_back(std::exchange(pending_heading, std::string()));
        }
    }

    MessagePDFGeneratorOptions renderer_options;
    renderer_options.output_dir = output_dir;
    // Every renderer of the run gives the same export date.
    renderer_options.export_date = export_date_now();
    PlannedPdfRenderer renderer(output_dir, std::max(1u, render_workers),
                                [&] { return std::make_unique<MessagePDFGenerator>(renderer_options); });
    PlannedPdfHooks hooks;
    hooks.before = [&](std::size_t i) {
        out << headings[i] << "  Creating PDF: " << pdfs[i].file_name << " (" << pdfs[i].messages.size()
            << " messages)...\n";
    };
    // Attachments that could not be saved are told with the PDF they belong to.
    hooks.failed_saves = [&](std::size_t i, const std::vector<MediaSaveFailure>& failed) {
        out.flush();
        for (const auto& f : failed) {
            err << "Could not save " << f.kind << " "
                << (f.path.empty() ? std::string("(no file name)") : f.path.filename().string()) << " ("
                << (f.content_type.empty() ? std::string("no content type") : f.content_type) << ") of the message of "
                << format_message_time(f.timestamp) << " in " << pdfs[i].file_name << ": " << f.reason << "\n";
        }
    };
    ExportResult result;
    hooks.after = [&](std::size_t) { out << "  Created: " << result.pdfs.back().string() << "\n"; };
    renderer.render(pdfs, hooks, std::stop_token(), result);
    out << pending_heading;  // conversations without a month after the last PDF, if any

    out << "\nComplete! PDFs saved to: " << output_dir << "\n";
    if (renderer.failed_saves() > 0) {
        out.flush();
        err << renderer.failed_saves() << " attachment(s) could not be saved; the PDFs show them without a file\n";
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
    obrinth_platform::make_file_size_limit_an_error();
    // Decrypted copies that a killed run of either program left behind.
    obrinth_platform::remove_folders_of_ended_processes();
    // Each progress line is out as soon as it is printed, also into a pipe, so that a stopped
    // run still shows how far it came.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv, argv + argc);
    return run(args, std::cout, std::cerr);
}

}  // namespace dur_id_ave::cli
