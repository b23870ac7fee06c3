#include "dur_id_ave/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/datetime.hpp"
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
            const std::string& output_dir, const std::optional<std::string>& preview_month, std::ostream& out,
            std::ostream& err) {
    out << "Parsing XML file: " << typed_xml_file << "\n";
    ParseXmlFileOptions parse_options;
    parse_options.xml_file = xml_file;
    parse_options.preview_month = preview_month;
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

    MessagePDFGeneratorOptions renderer_options;
    renderer_options.output_dir = output_dir;
    MessagePDFGenerator generator(renderer_options);
    std::string current_pdf;
    generator.on_save_failure = [&](const MediaSaveFailure& f) {
        out.flush();
        err << "Could not save " << f.kind << " "
            << (f.path.empty() ? std::string("(no file name)") : f.path.filename().string()) << " ("
            << (f.content_type.empty() ? std::string("no content type") : f.content_type) << ") of the message of "
            << format_message_time(f.timestamp) << " in " << current_pdf << ": " << f.reason << "\n";
    };

    std::vector<std::string> keys = conversations.keys();
    std::sort(keys.begin(), keys.end());
    // Stems are cut to 50 characters, so two conversations can share one; a later PDF must not
    // replace an earlier one of the same run.
    std::set<std::string> used_file_names;
    for (const auto& key : keys) {
        const auto& months = *conversations.find(key);
        std::string stem = get_conversation_filename_prefix(key);
        out << "\nProcessing conversation: " << get_conversation_display_name(key) << "\n";

        std::set<std::string> senders;
        for (const auto& [month, messages] : months)
            for (const auto& message : messages) senders.insert(message.sender_name);
        std::optional<std::string> subtitle;
        for (const auto& name : senders) subtitle = subtitle ? *subtitle + " and " + name : name;

        std::vector<std::string> month_keys = months.keys();
        std::sort(month_keys.begin(), month_keys.end());
        for (const auto& month : month_keys) {
            const auto& messages = *months.find(month);
            const std::string date_part = month_file_part(month);
            std::string file_name = stem + "_" + date_part + ".pdf";
            for (int n = 2; used_file_names.count(file_name); ++n)
                file_name = stem + "_" + std::to_string(n) + "_" + date_part + ".pdf";
            used_file_names.insert(file_name);
            current_pdf = file_name;
            out << "  Creating PDF: " << file_name << " (" << messages.size() << " messages)...\n";
            auto [path, bates_range] = generator.create_pdf(messages, month, file_name, subtitle);
            out << "  Created: " << path.string() << "\n";
        }
    }
    out << "\nComplete! PDFs saved to: " << output_dir << "\n";
    if (generator.failed_saves > 0) {
        out.flush();
        err << generator.failed_saves << " attachment(s) could not be saved; the PDFs show them without a file\n";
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
        return convert(xml_file, xml_file, output_dir, preview_month, out, err);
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
