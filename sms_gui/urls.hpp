// The web pages the window opens. The vendor's site is the library's setting
// (dur_id_ave::settings().vendor_base_url); the other hosts are the window's own settings.
#pragma once

#include <string>

namespace sms_gui {

struct LinkSettings {
    std::string app_store_base_url = "https://play.google.com";
    std::string android_backup_app_id = "com.riteshsahu.SMSBackupRestore";
    std::string vendor_support_base_url = "https://support.apple.com";
};

LinkSettings& link_settings();

std::string DOCS_URL();
std::string PRIVACY_URL();
std::string HOME_URL();
// The vendor site's host name, shown as the About box's link text.
std::string vendor_domain();
std::string IPHONE_DOCS_URL();
std::string ANDROID_APP_URL();
std::string APPLE_DEVICES_HELP_URL();
std::string FINDER_HELP_URL();

}  // namespace sms_gui
