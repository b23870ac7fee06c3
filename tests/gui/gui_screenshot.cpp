// Draws the main window on the display it is given and saves a picture of the screen:
//   gui_screenshot OUT.png [about|update|loaded|iphone|nobackups|chooser|password|complete|error]
// With "about" or "update" the About box or the update window is open over the main window; with
// "loaded" a small made-up Android backup is loaded and the date pickers are shown; with "iphone"
// the generator's sample iPhone backup is found by Scan and loaded; with "nobackups" a Scan finds
// none; with "chooser", "password", "complete" or "error" the file chooser, the password prompt, a
// completion dialog with a long folder name or an error box naming one is open, and the picture is
// of the whole screen.
// Run it under Xvfb (scripts/window-screenshot). It never reaches the network.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "sms_gui/main_window.hpp"
#include "sms_gui/dialogs.hpp"
#include "sms_gui/guard.hpp"
#include "sms_gui/startup.hpp"
#include "sms_gui/urls.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: gui_screenshot OUT.png\n", stderr);
        return 2;
    }
    dur_id_ave::settings().vendor_base_url = "https://127.0.0.1:1";
    const std::string first_mode = argc > 2 ? argv[2] : "";
    if (first_mode == "loaded") sms_gui::CALENDAR_AVAILABLE = true;
    sms_gui::GuardedApplication app(argc, argv);
    sms_gui::QtOutsideWorld world;
    sms_gui::MainWindowParts parts = sms_gui::build_main_window(world, {});
    parts.root->move(0, 0);
    const QString out = QString::fromLocal8Bit(argv[1]);
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "update") {
        QTimer::singleShot(300, &app, [&] {
            sms_gui::UpdateAvailableDialog(parts.root, "Obrinth", "obrinth", "1.1.0", "1.2.0", world).show();
        });
    } else if (mode == "loaded") {
        namespace fs = std::filesystem;
        const fs::path folder = fs::temp_directory_path() / "obrinth-screenshot-case";
        fs::create_directories(folder);
        const fs::path xml = folder / "sms-backup.xml";
        std::ofstream out_xml(xml);
        out_xml << "<?xml version='1.0' encoding='UTF-8'?>\n<smses count=\"5\">\n";
        const char* rows[][4] = {{"5550100001", "1704103200000", "Alice Moreno", "See you at noon"},
                                 {"5550100001", "1704189600000", "Alice Moreno", "On my way"},
                                 {"5550100002", "1706781600000", "", "Invoice attached"},
                                 {"5550100001", "1709287200000", "Alice Moreno", "Thanks!"},
                                 {"5550100003", "1709373600000", "Ben Ortiz", "Call me"}};
        for (const auto& r : rows) {
            out_xml << "<sms address=\"" << r[0] << "\" date=\"" << r[1] << "\" type=\"1\" body=\"" << r[3]
                    << "\" contact_name=\"" << r[2] << "\" />\n";
        }
        out_xml << "</smses>\n";
        out_xml.close();
        {
            dur_id_ave::ContactManager store(folder / "contacts.json");
            store.set_owner_phone("5550109999");
            store.set_owner_name("Dana");
            store.set_owner_setup_complete(true);
        }
        QTimer::singleShot(300, &app, [&, xml] {
            parts.gui->xml_path.set(QString::fromStdString(xml.string()));
            parts.gui->export_all_dates.set(false);
            parts.gui->toggle_date_pickers();
        });
    } else if (mode == "iphone") {
        namespace fs = std::filesystem;
        const char* home = std::getenv("HOME");
        const fs::path location = fs::path(home ? home : ".") / "Apple" / "MobileSync" / "Backup";
        fs::create_directories(location);
        const auto backup = obrinth_test::iphone::sample_backup();
        {
            // The backup's own owner: the window shows it without asking.
            dur_id_ave::ContactManager store(location / "contacts.json",
                                             dur_id_ave::BackupScope{backup.udid, backup.phone_number.value_or("")});
            store.set_owner_phone("5550109999");
            store.set_owner_name("Dana");
            store.set_owner_setup_complete(true);
        }
        obrinth_test::iphone::write_backup(location, backup);
        QTimer::singleShot(300, &app, [&] {
            parts.gui->source_type.set(QStringLiteral("iphone"));
            parts.gui->scan_backups_btn->click();
        });
    } else if (mode == "nobackups") {
        QTimer::singleShot(300, &app, [&] {
            parts.gui->source_type.set(QStringLiteral("iphone"));
            parts.gui->_scan_for_backups();
        });
    } else if (mode == "error") {
        QTimer::singleShot(300, &app, [&] {
            world.show_message(parts.root, sms_gui::MessageKind::error, QStringLiteral("Error"),
                               QStringLiteral("Export failed: cannot create the output folder /home/paralegal/Cases/"
                                              "2024-CV-00123/Exhibits/Exhibit_A_Text_Messages_Between_Plaintiff_And_"
                                              "Defendant_Produced_In_Discovery/output_pdfs: Permission denied"));
        });
    } else if (mode == "chooser") {
        QTimer::singleShot(300, &app, [&] {
            world.choose_file(parts.root, QStringLiteral("Select SMS Backup XML"),
                              {{QStringLiteral("XML files"), QStringLiteral("*.xml")}});
        });
    } else if (mode == "password") {
        QTimer::singleShot(300, &app, [&] {
            world.ask_text(parts.root, QStringLiteral("Encrypted Backup"), QStringLiteral("Enter password for 'iPhone':"),
                           QString(), true);
        });
    } else if (mode == "complete") {
        QTimer::singleShot(300, &app, [&] {
            const std::string folder = "/home/paralegal/Cases/2024-CV-00123/Exhibits/"
                                       "Exhibit_A_Text_Messages_Between_Plaintiff_And_Defendant_Produced_In_Discovery"
                                       "_Volume_One_Of_Three_Bates_Stamped/output_pdfs";
            parts.gui->_show_export_complete_dialog(
                QStringLiteral("Export Complete"),
                "Successfully created 12 PDF file(s) in:\n" + folder +
                    "\n\nBates range: DOC-000001 to DOC-000245\n\nVerification report: verification_report.pdf",
                folder);
        });
    } else if (mode == "about") {
        QTimer::singleShot(300, &app, [&] { parts.gui->_show_about(); });
    }
    int status = 1;
    QTimer::singleShot(1500, &app, [&] {
        // A dialog of its own may stand beyond the main window: the whole screen then.
        const bool whole = mode == "chooser" || mode == "password" || mode == "complete" || mode == "error";
        QPixmap shot = whole ? parts.root->screen()->grabWindow(0) : parts.root->screen()->grabWindow(0, parts.root->frameGeometry().x(),
                                                       parts.root->frameGeometry().y(),
                                                       parts.root->frameGeometry().width(),
                                                       parts.root->frameGeometry().height());
        status = shot.save(out) ? 0 : 1;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w != parts.root) w->close();
        }
        QApplication::quit();
    });
    QApplication::exec();
    delete parts.root;
    return status;
}
