/*
 * Puts together the page addresses from base addresses held in the library's settings and the
 * window's own. They are read again on every call, so a changed setting shows in the next link.
 */
#include "sms_gui/urls.hpp"

#include <QUrl>

#include "dur_id_ave/core/settings.hpp"

namespace sms_gui {

namespace {
std::string vendor() {
    // A copy, so trimming leaves the setting alone. Each path adds its own leading slash, so a
    // base ending in one would double it.
    std::string base = dur_id_ave::settings().vendor_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}
}  // namespace

LinkSettings& link_settings() {
    // Created on first use and handed out by reference.
    static LinkSettings settings;
    return settings;
}

std::string DOCS_URL() { return vendor() + "/docs/"; }
std::string PRIVACY_URL() { return vendor() + "/docs/privacy"; }
std::string HOME_URL() { return vendor() + "/"; }
std::string IPHONE_DOCS_URL() { return vendor() + "/docs/iphone-backup/"; }

std::string vendor_domain() {
    QUrl url(QString::fromStdString(dur_id_ave::settings().vendor_base_url));
    return url.host().toStdString();
}

std::string ANDROID_APP_URL() {
    return link_settings().app_store_base_url + "/store/apps/details?id=" + link_settings().android_backup_app_id +
           "&hl=en_US";
}
std::string APPLE_DEVICES_HELP_URL() { return link_settings().vendor_support_base_url + "/en-us/108967"; }
std::string FINDER_HELP_URL() {
    return link_settings().vendor_support_base_url + "/guide/iphone/back-up-iphone-iph3ecf67d29/ios#iphe656b274c";
}

}  // namespace sms_gui
