#include "dur_id_ave/android/xml_parser.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "dur_id_ave/android/xml_image_check.hpp"
#include "dur_id_ave/android/xml_stream.hpp"
#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

namespace dur_id_ave {

// ---------------------------------------------------------------------------------------------
// Element record

std::optional<std::string> XmlElement::get(std::string_view key) const {
    for (const auto& [k, v] : attrib)
        if (k == key) return v;
    return std::nullopt;
}

std::string XmlElement::get(std::string_view key, std::string_view default_value) const {
    for (const auto& [k, v] : attrib)
        if (k == key) return v;
    return std::string(default_value);
}

const XmlElement* XmlElement::find(std::string_view child_tag) const {
    for (const auto& c : children)
        if (c.tag == child_tag) return &c;
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::findall(std::string_view child_tag) const {
    std::vector<const XmlElement*> out;
    for (const auto& c : children)
        if (c.tag == child_tag) out.push_back(&c);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Addresses and conversation keys

namespace {

// What the phone writes where the address of its own side of a sent MMS goes: nobody.
constexpr std::string_view kOwnAddressToken = "insert-address-token";

// The contact keys of everyone an MMS's addresses name, numbers and other addresses alike.
std::set<std::string> mms_people(const MmsAddresses& addrs) {
    std::set<std::string> keys;  // std::string orders UTF-8 by code point
    for (const auto& phone : addrs.all_phones) keys.insert(normalize_phone(phone));
    for (const auto& other : addrs.other_addresses) {
        std::string key = contact_key(other);
        if (!key.empty()) keys.insert(std::move(key));
    }
    return keys;
}

}  // namespace

MmsAddresses extract_mms_addresses(const XmlElement& mms_element) {
    MmsAddresses record;
    const XmlElement* addrs = mms_element.find("addrs");
    if (!addrs) return record;
    for (const XmlElement* addr : addrs->findall("addr")) {
        std::string address = addr->get("address", "");
        std::string type = addr->get("type", "");
        if (contact_key(address).empty() || address == kOwnAddressToken) continue;
        if (type == "137") record.from = address;
        if (!is_valid_phone_number(address)) {
            record.other_addresses.insert(std::move(address));
            continue;
        }
        record.all_phones.insert(address);
        if (type == "137") record.sender = address;
        else if (type == "151") record.owner = address;
        else if (type == "130") record.participants.insert(address);
    }
    return record;
}

std::string get_conversation_key(const std::string& address, const MmsAddresses* mms_addrs) {
    if (mms_addrs) {
        // Everyone named counts, e-mail members too: a group is three people or more.
        const std::set<std::string> people = mms_people(*mms_addrs);
        if (people.size() >= 3) {
            std::string key;
            for (const auto& n : people) {
                if (!key.empty()) key += '|';
                key += n;
            }
            return key;
        }
    }
    if (!address.empty() && is_valid_phone_number(address)) return normalize_phone(address);
    if (mms_addrs && (!mms_addrs->all_phones.empty() || !mms_addrs->other_addresses.empty())) {
        std::optional<std::string> owner;
        if (mms_addrs->owner && !mms_addrs->owner->empty()) owner = normalize_phone(*mms_addrs->owner);
        // Ordered sets, so the choice depends on the addresses alone; the other party's number
        // comes first, then an address that is no number (never the owner's).
        for (const auto& phone : mms_addrs->all_phones) {
            std::string n = normalize_phone(phone);
            if (!owner || n != *owner) return n;
        }
        for (const auto& other : mms_addrs->other_addresses) {
            std::string key = contact_key(other);
            if (!key.empty()) return key;
        }
        if (owner) return *owner;
    }
    // An MMS's `address` may list all its people joined with "~": that names no one conversation.
    if (mms_addrs && address.find('~') != std::string::npos) return "unknown";
    std::string key = contact_key(address);
    return key.empty() ? "unknown" : key;
}

// ---------------------------------------------------------------------------------------------
// Base64 and MMS parts

Bytes decode_base64(std::string_view text) {
    xml_detail::Base64Decoder decoder;
    Bytes out;
    decoder.put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out);
    std::string err = decoder.finish();
    if (!err.empty()) throw std::invalid_argument(err);
    return out;
}

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool has_data(const XmlElement& part) {
    if (part.data_payload) return true;
    auto data = part.get("data");
    return data && !data->empty();
}

// The part's bytes, or why they are not valid Base64.
std::variant<Blob, std::string> part_bytes(const XmlElement& part) {
    if (part.data_payload) {
        const XmlPartData& p = *part.data_payload;
        if (p.skipped) throw std::logic_error("attachment data was not kept while reading");
        if (p.bytes) return *p.bytes;
        return p.error;
    }
    try {
        return Blob(decode_base64(part.get("data", "")));
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    }
}

// The part's own file name, from the first of `fn`, `cl` and `name` that gives one: backups write
// "null" where a part has no name, and many keep the name in `cl` or `name` alone.
std::optional<std::string> part_file_name(const XmlElement& part) {
    for (const char* key : {"fn", "cl", "name"}) {
        const auto v = part.get(key);
        if (v && !v->empty() && *v != "null") return *v;
    }
    return std::nullopt;
}

std::vector<MediaEntry> media_info(const XmlElement& parts, bool include_data, bool video) {
    std::vector<MediaEntry> out;
    for (const XmlElement* part : parts.findall("part")) {
        std::string ct = part->get("ct", "");
        if (!starts_with(ct, video ? "video/" : "audio/")) continue;
        MediaEntry e;
        auto cl = part->get("cl");
        e.filename = part_file_name(*part).value_or(video ? "video" : "voice_message");
        e.content_type = ct;
        if (video) {
            e.size = cl ? *cl : std::string("Unknown size");
        } else {
            e.size = cl ? *cl : std::string("audio");
        }
        if (include_data && has_data(*part)) {
            auto bytes = part_bytes(*part);
            if (auto* blob = std::get_if<Blob>(&bytes)) e.data = *blob;
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

std::string extract_text_from_mms(const XmlElement& parts) {
    std::string out;
    bool first = true;
    for (const XmlElement* part : parts.findall("part")) {
        if (part->get("ct", "") != "text/plain") continue;
        auto text = part->get("text");
        if (!text || text->empty()) continue;
        if (!first) out += ' ';
        out += *text;
        first = false;
    }
    return out;
}

namespace {

// A picture whose test runs on a thread of PictureChecks: its place in the list and its number.
struct QueuedCheck {
    std::size_t image = 0;
    std::size_t number = 0;
};

std::vector<ImageEntry> images_of(const XmlElement& parts, xml_detail::PictureChecks* checks,
                                  std::vector<QueuedCheck>& queued) {
    std::vector<ImageEntry> out;
    for (const XmlElement* part : parts.findall("part")) {
        std::string ct = part->get("ct", "");
        if (!starts_with(ct, "image/")) continue;
        const std::optional<std::string> name = part_file_name(*part);
        if (!has_data(*part)) {
            // The backup kept the picture's name but not its bytes: the message still says a
            // picture was there.
            get_logger()->warn("Image attachment without data ({}): {}", ct, name.value_or("no file name"));
            out.push_back(ImageEntry{std::nullopt, ct, std::nullopt, name});
            continue;
        }
        auto bytes = part_bytes(*part);
        std::optional<std::string> failure;
        if (auto* err = std::get_if<std::string>(&bytes)) {
            failure = *err;
        } else {
            if (ct == "image/heic" && !HEIC_SUPPORT()) {
                get_logger()->warn(
                    "HEIC image found but the HEIF decoder is not installed; install libheif and the "
                    "HEIF module of libvips (Debian: libheif1 and libvips42) to show HEIC pictures");
                out.push_back(ImageEntry{std::nullopt, ct, std::string("HEIC not supported"), name});
                continue;
            }
            const Blob& blob = std::get<Blob>(bytes);
            if (checks) {
                queued.push_back({out.size(), checks->submit(blob)});
                out.push_back(ImageEntry{blob, ct, std::nullopt, name});
                continue;
            }
            failure = xml_detail::check_picture(blob.read());
            if (!failure) {
                out.push_back(ImageEntry{blob, ct, std::nullopt, name});
                continue;
            }
        }
        get_logger()->warn("Could not decode image ({}): {}", ct, *failure);
        out.push_back(ImageEntry{std::nullopt, ct, *failure, name});
    }
    return out;
}

}  // namespace

std::vector<ImageEntry> extract_image_from_mms(const XmlElement& parts) {
    std::vector<QueuedCheck> none;
    return images_of(parts, nullptr, none);
}

std::vector<MediaEntry> extract_video_info(const XmlElement& parts, bool include_data) {
    return media_info(parts, include_data, true);
}

std::vector<MediaEntry> extract_audio_info(const XmlElement& parts, bool include_data) {
    return media_info(parts, include_data, false);
}

std::vector<MediaEntry> extract_other_attachments(const XmlElement& parts) {
    std::vector<MediaEntry> out;
    for (const XmlElement* part : parts.findall("part")) {
        const std::string ct = part->get("ct", "");
        if (ct == "text/plain" || ct == "application/smil" || starts_with(ct, "image/") || starts_with(ct, "video/") ||
            starts_with(ct, "audio/"))
            continue;
        MediaEntry e;
        e.content_type = ct;
        e.filename = part_file_name(*part);
        log_listed_attachment(e);
        out.push_back(std::move(e));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Streaming readers

namespace {

const char* attr(const char** atts, const char* key) {
    for (int k = 0; atts[k]; k += 2)
        if (std::strcmp(atts[k], key) == 0) return atts[k + 1];
    return nullptr;
}

std::string attr_or(const char** atts, const char* key, const char* default_value) {
    const char* v = attr(atts, key);
    return v ? v : default_value;
}

XmlElement make_element(const char* name, const char** atts) {
    XmlElement e;
    e.tag = name;
    for (int k = 0; atts[k]; k += 2) e.attrib.emplace_back(atts[k], atts[k + 1]);
    return e;
}

bool is_group_key(const std::string& conv_key) { return conv_key.find('|') != std::string::npos; }

// The contact key of an MMS's `address` when it names one address, not all its people joined
// with "~"; "" otherwise.
std::string single_address_key(const std::string& address) {
    if (address.find('~') != std::string::npos) return {};
    return contact_key(address);
}

bool usable_backup_name(const std::string& name) {
    return !name.empty() && name != "null" && name != "Unknown" && !starts_with(name, "(Unknown");
}

// The `date` attribute as a date-time, or nullopt when the message is to be skipped.
std::optional<LocalDateTime> message_time(const char** atts) {
    const char* date = attr(atts, "date");
    if (!date || !*date) return std::nullopt;
    return parse_timestamp(date);
}

// Collects one `mms` element: its attributes, its first `addrs` with the `addr` children and its
// first `parts` with the `part` children. Depths count open elements: the root is 1.
class MmsCollector {
public:
    void begin(const char* name, const char** atts, bool want_parts) {
        active_ = true;
        want_parts_ = want_parts;
        element_ = make_element(name, atts);
        addrs_ = parts_ = -1;
        open_ = -1;
    }
    bool active() const { return active_; }
    void stop() { active_ = false; }
    XmlElement take() {
        active_ = false;
        return std::move(element_);
    }
    // `depth` is the depth of the element that starts.
    void child_start(int depth, const char* name, const char** atts, std::shared_ptr<const XmlPartData> payload) {
        if (!active_) return;
        if (depth == 3) {
            open_ = -1;
            if (addrs_ < 0 && std::strcmp(name, "addrs") == 0) {
                addrs_ = open_ = static_cast<int>(element_.children.size());
                element_.children.push_back(make_element(name, atts));
            } else if (want_parts_ && parts_ < 0 && std::strcmp(name, "parts") == 0) {
                parts_ = open_ = static_cast<int>(element_.children.size());
                element_.children.push_back(make_element(name, atts));
            }
        } else if (depth == 4 && open_ >= 0) {
            const char* want = open_ == addrs_ ? "addr" : "part";
            if (std::strcmp(name, want) == 0) {
                XmlElement child = make_element(name, atts);
                child.data_payload = std::move(payload);
                element_.children[static_cast<std::size_t>(open_)].children.push_back(std::move(child));
            }
        }
    }
    void child_end(int depth) {
        if (depth == 3) open_ = -1;
    }
    // Whether a part whose tag is being read at `depth` belongs to the collected `parts`.
    bool in_collected_parts(int open_depth) const {
        return active_ && open_ >= 0 && open_ == parts_ && open_depth == 3;
    }

private:
    bool active_ = false;
    bool want_parts_ = true;
    XmlElement element_;
    int addrs_ = -1, parts_ = -1, open_ = -1;
};

// Records are the bulk of what a parse keeps: grow month lists by a quarter rather than doubling
// them, so that less memory stands empty.
void append(std::vector<MessageRecord>& list, MessageRecord&& record) {
    if (list.size() == list.capacity()) list.reserve(list.capacity() + list.capacity() / 4 + 8);
    list.push_back(std::move(record));
}

class FullParseSink : public xml_detail::ElementSink {
public:
    explicit FullParseSink(const ParseXmlFileOptions& o) : o_(o) {
        if (o.picture_test_threads > 0) checks_ = std::make_unique<xml_detail::PictureChecks>(o.picture_test_threads);
    }

    void start_element(const char* name, const char** atts, std::shared_ptr<const XmlPartData> payload) override {
        int depth = ++depth_;
        if (depth == 2) {
            if (std::strcmp(name, "sms") == 0) sms(atts);
            else if (std::strcmp(name, "mms") == 0) mms_start(name, atts);
        } else if (depth > 2) {
            mms_.child_start(depth, name, atts, std::move(payload));
        }
    }

    void end_element(const char*) override {
        int depth = depth_--;
        if (depth == 2 && mms_.active()) mms_end();
        else mms_.child_end(depth);
    }

    xml_detail::DataAction data_action(const std::optional<std::string>& ct) override {
        using xml_detail::DataAction;
        if (!mms_.in_collected_parts(depth_)) return DataAction::Skip;
        if (!ct) return DataAction::Decode;  // the type comes later in the tag
        if (starts_with(*ct, "image/")) return DataAction::Decode;
        if (starts_with(*ct, "video/")) return o_.extract_videos ? DataAction::Decode : DataAction::Skip;
        if (starts_with(*ct, "audio/")) return o_.extract_audio ? DataAction::Decode : DataAction::Skip;
        return DataAction::Skip;
    }

    // Every SMS before any MMS: the MMS map is merged into the SMS map, list by list, so that the
    // records are never held twice.
    std::int64_t unreadable_dates() const { return unreadable_dates_; }
    std::uint64_t first_unreadable_date_line() const { return first_unreadable_date_line_; }

    ConversationMonthMap result() {
        settle_picture_checks();
        name_group_senders();
        for (auto& [key, months] : mms_map_) {
            auto& target_months = sms_map_[key];
            for (auto& [month, records] : months) {
                auto& target = target_months[month];
                if (target.empty()) {
                    target = std::move(records);
                } else {
                    target.insert(target.end(), std::make_move_iterator(records.begin()),
                                  std::make_move_iterator(records.end()));
                }
                std::vector<MessageRecord>().swap(records);
            }
        }
        mms_map_ = ConversationMonthMap();
        // By the instant, not the clock: the hour repeated when the clocks go back would otherwise
        // interleave its two passes.
        for (auto& [key, months] : sms_map_)
            for (auto& [month, records] : months)
                std::stable_sort(records.begin(), records.end(), [](const MessageRecord& a, const MessageRecord& b) {
                    return earlier_instant(a.timestamp, b.timestamp);
                });
        return std::move(sms_map_);
    }

private:
    // A picture of an MMS record whose test ran on a thread; the records stay where they were
    // appended until the parse is over.
    struct QueuedPicture {
        std::string key;
        std::string month;
        std::size_t record = 0;
        QueuedCheck check;
    };

    // Pictures that failed their test lose their bytes and get the reason, in reading order.
    void settle_picture_checks() {
        if (!checks_) return;
        const std::vector<std::optional<std::string>> verdicts = checks_->finish();
        checks_.reset();
        for (const QueuedPicture& q : queued_) {
            const std::optional<std::string>& failure = verdicts[q.check.number];
            if (!failure) continue;
            ImageEntry& entry = (*(*mms_map_.find(q.key)).find(q.month))[q.record].images->at(q.check.image);
            get_logger()->warn("Could not decode image ({}): {}", entry.type, *failure);
            entry = ImageEntry{std::nullopt, entry.type, *failure, entry.filename};
        }
        queued_.clear();
    }

    // The message's time; a message without one is dropped, but counted: the user is told how many
    // messages were lost this way.
    std::optional<LocalDateTime> dated(const char** atts) {
        auto dt = message_time(atts);
        if (!dt && unreadable_dates_++ == 0) first_unreadable_date_line_ = element_line;
        return dt;
    }

    // Date and preview filters: they come before any other work on a message but the names the
    // backup gives its numbers, which hold for every message of the backup.
    std::optional<std::pair<LocalDateTime, std::string>> passes(const std::optional<LocalDateTime>& dt) {
        if (!dt) return std::nullopt;
        if (o_.start_date && *dt < *o_.start_date) return std::nullopt;
        if (o_.end_date && *dt > *o_.end_date) return std::nullopt;
        std::string month = get_month_year(*dt);
        if (o_.preview_month && !o_.preview_month->empty() && month != *o_.preview_month) return std::nullopt;
        return std::make_pair(*dt, std::move(month));
    }

    // get_contact_name depends on its arguments only, so each distinct pair is looked up once.
    const std::string& name_for(const std::string& address, const std::optional<std::string>& backup_name) {
        std::string key = address;
        key.push_back('\0');
        if (backup_name) key += "1" + *backup_name;
        auto it = names_.find(key);
        if (it == names_.end()) it = names_.emplace(key, get_contact_name(address, backup_name, o_.phone_map)).first;
        return it->second;
    }

    void sms(const char** atts) {
        const auto dt = dated(atts);
        if (!dt) return;
        std::string address = attr_or(atts, "address", "");
        const char* backup_name = attr(atts, "contact_name");
        auto key = sms_keys_.find(address);
        if (key == sms_keys_.end()) key = sms_keys_.emplace(address, get_conversation_key(address)).first;
        // The key of one address is its contact key; "unknown" is no address at all.
        if (backup_name && key->second != "unknown" && usable_backup_name(backup_name))
            sms_names_.try_emplace(key->second, backup_name);
        auto ok = passes(dt);
        if (!ok) return;
        const char* type = attr(atts, "type");
        bool is_sent = type && std::strcmp(type, "2") == 0;
        MessageRecord r;
        r.timestamp = ok->first;
        r.sender_name = is_sent ? o_.owner_name
                                : name_for(address, backup_name ? std::optional<std::string>(backup_name) : std::nullopt);
        r.text = attr_or(atts, "body", "");
        r.is_sent = is_sent;
        append(sms_map_[key->second][ok->second], std::move(r));
    }

    void mms_start(const char* name, const char** atts) {
        const auto dt = dated(atts);
        if (!dt) return;
        auto ok = passes(dt);
        // An MMS outside the filters is read for its addresses only: its name for its number.
        mms_names_only_ = !ok;
        if (ok) {
            mms_time_ = ok->first;
            mms_month_ = std::move(ok->second);
        }
        mms_.begin(name, atts, !mms_names_only_);
    }

    void mms_end() {
        XmlElement mms = mms_.take();
        std::string address = mms.get("address", "");
        MmsAddresses addrs = extract_mms_addresses(mms);
        std::string key = get_conversation_key(address, &addrs);
        const std::optional<std::string> backup_name = mms.get("contact_name");
        // In a group the backup writes the names of all its members in `contact_name`: it names
        // the other party only when there is just one.
        const bool group = is_group_key(key);
        const std::string address_key = group ? std::string() : single_address_key(address);
        if (!address_key.empty() && backup_name && usable_backup_name(*backup_name))
            mms_names_.try_emplace(address_key, *backup_name);
        if (mms_names_only_) return;
        bool is_sent = mms.get("msg_box", "") == "2";
        MessageRecord r;
        r.timestamp = mms_time_;
        auto& list = mms_map_[key][mms_month_];
        if (is_sent) {
            r.sender_name = o_.owner_name;
        } else if (group) {
            // Named once the whole backup is read, from every name it gives that address. Without
            // a From address nobody is named: the `address` lists the whole group.
            group_senders_.push_back({key, mms_month_, list.size(), addrs.from.value_or("")});
        } else if (addrs.from) {
            r.sender_name = name_for(*addrs.from, backup_name);
        } else {
            // With no From address, the `address` of a one-to-one MMS is its other party.
            r.sender_name = address_key.empty() ? std::string("Unknown") : name_for(address, backup_name);
        }
        r.is_sent = is_sent;
        if (const XmlElement* parts = mms.find("parts")) {
            r.text = extract_text_from_mms(*parts);
            std::vector<QueuedCheck> queued;
            auto images = images_of(*parts, checks_.get(), queued);
            for (const QueuedCheck& q : queued) queued_.push_back({key, mms_month_, list.size(), q});
            auto videos = extract_video_info(*parts, o_.extract_videos);
            auto audios = extract_audio_info(*parts, o_.extract_audio);
            auto others = extract_other_attachments(*parts);
            if (!images.empty()) r.images = std::move(images);
            if (!videos.empty()) r.videos = std::move(videos);
            if (!audios.empty()) r.audios = std::move(audios);
            if (!others.empty()) r.other_attachments = std::move(others);
        }
        append(list, std::move(r));
    }

    // The sender of a received group MMS: the phone map's name, else the name the backup gives
    // that address elsewhere (its own messages, a one-to-one MMS), else the address as shown in a
    // subtitle.
    void name_group_senders() {
        if (group_senders_.empty()) return;
        const PhoneNameIndex index(o_.phone_map ? *o_.phone_map : PHONE_MAP());
        for (const GroupSender& g : group_senders_) {
            MessageRecord& record = (*(*mms_map_.find(g.key)).find(g.month))[g.record];
            if (const std::string* name = index.find(g.sender)) {
                record.sender_name = *name;
                continue;
            }
            if (const std::string key = contact_key(g.sender); !key.empty()) {
                const std::string* found = nullptr;
                for (const auto* names : {&sms_names_, &mms_names_}) {
                    auto it = names->find(key);
                    if (it != names->end()) {
                        found = &it->second;
                        break;
                    }
                }
                if (found) {
                    record.sender_name = *found;
                    continue;
                }
            }
            if (g.sender.empty()) record.sender_name = "Unknown";
            else if (g.sender.find('@') != std::string::npos) record.sender_name = g.sender;  // digits and all
            else record.sender_name = format_phone_display(g.sender);
        }
        group_senders_.clear();
    }

    struct GroupSender {
        std::string key;
        std::string month;
        std::size_t record = 0;
        std::string sender;
    };

    const ParseXmlFileOptions& o_;
    int depth_ = 0;
    std::int64_t unreadable_dates_ = 0;
    std::uint64_t first_unreadable_date_line_ = 0;
    MmsCollector mms_;
    LocalDateTime mms_time_;
    std::string mms_month_;
    ConversationMonthMap sms_map_;
    ConversationMonthMap mms_map_;
    std::unordered_map<std::string, std::string> names_;
    std::unordered_map<std::string, std::string> sms_keys_;
    // Contact key -> the first usable name the backup gives that address, SMS before MMS as the
    // scan reports them.
    std::unordered_map<std::string, std::string> sms_names_;
    std::unordered_map<std::string, std::string> mms_names_;
    std::vector<GroupSender> group_senders_;
    bool mms_names_only_ = false;
    std::unique_ptr<xml_detail::PictureChecks> checks_;
    std::vector<QueuedPicture> queued_;
};

// What one kind of message contributes to the scan summary; SMS and MMS are kept apart so that
// the orders of first occurrence are those of reading every SMS before any MMS.
struct ScanPart {
    std::int64_t total = 0;
    std::optional<LocalDateTime> earliest, latest;
    std::set<std::string> numbers;
    std::set<std::string> other_addresses;
    OrderedMap<std::string, std::string> names;
    OrderedMap<std::string, std::int64_t> months;
    OrderedMap<std::string, ConversationSummary> conversations;

    void count(const LocalDateTime& dt) {
        ++total;
        ++months[get_month_year(dt)];
        if (!earliest || dt < *earliest) earliest = dt;
        if (!latest || dt > *latest) latest = dt;
    }
    void name(const std::string& key, const std::string& backup_name) {
        if (usable_backup_name(backup_name) && !names.contains(key)) names[key] = backup_name;
    }
    static void update_conversation(OrderedMap<std::string, ConversationSummary>& convs, const std::string& conv_key,
                                    const LocalDateTime& dt, std::int64_t attachment_count) {
        ConversationSummary* s = convs.find(conv_key);
        if (!s) {
            s = &convs[conv_key];
            s->date_range = {dt, dt};
        }
        s->message_count += 1;
        s->attachment_count += attachment_count;
        if (dt < s->date_range.first) s->date_range.first = dt;
        if (dt > s->date_range.second) s->date_range.second = dt;
    }
};

class ScanSink : public xml_detail::ElementSink {
public:
    void start_element(const char* name, const char** atts, std::shared_ptr<const XmlPartData> payload) override {
        int depth = ++depth_;
        if (depth == 2) {
            if (std::strcmp(name, "sms") == 0) sms(atts);
            else if (std::strcmp(name, "mms") == 0) {
                if (auto dt = message_time(atts)) {
                    mms_time_ = *dt;
                    mms_.begin(name, atts, true);
                }
            }
        } else if (depth > 2) {
            mms_.child_start(depth, name, atts, std::move(payload));
        }
    }

    void end_element(const char*) override {
        int depth = depth_--;
        if (depth == 2 && mms_.active()) mms_end();
        else mms_.child_end(depth);
    }

    xml_detail::DataAction data_action(const std::optional<std::string>&) override {
        return xml_detail::DataAction::Skip;  // the scan never reads attachment data
    }

    XmlScanSummary result() {
        XmlScanSummary s;
        s.total_count = sms_.total + mms_part_.total;
        for (const ScanPart* p : {&sms_, &mms_part_}) {
            if (p->earliest && (!s.date_range.first || *p->earliest < *s.date_range.first)) s.date_range.first = p->earliest;
            if (p->latest && (!s.date_range.second || *p->latest > *s.date_range.second)) s.date_range.second = p->latest;
            s.phone_numbers.insert(p->numbers.begin(), p->numbers.end());
            s.other_addresses.insert(p->other_addresses.begin(), p->other_addresses.end());
            for (const auto& [number, name] : p->names)
                if (!s.phone_names.contains(number)) s.phone_names[number] = name;
            for (const auto& [month, n] : p->months) s.months[month] += n;
            for (const auto& [key, c] : p->conversations) {
                ConversationSummary* t = s.conversations.find(key);
                if (!t) {
                    s.conversations[key] = c;
                    continue;
                }
                t->message_count += c.message_count;
                t->attachment_count += c.attachment_count;
                t->date_range.first = std::min(t->date_range.first, c.date_range.first);
                t->date_range.second = std::max(t->date_range.second, c.date_range.second);
            }
        }
        // A sender that calls itself "Unknown" is among the messages without an address, which
        // are nobody's to name.
        s.other_addresses.erase("unknown");
        return s;
    }

private:
    void sms(const char** atts) {
        auto dt = message_time(atts);
        if (!dt) return;
        sms_.count(*dt);
        std::string address = attr_or(atts, "address", "");
        if (std::string key = contact_key(address); !key.empty()) {
            (is_valid_phone_number(address) ? sms_.numbers : sms_.other_addresses).insert(key);
            sms_.name(key, attr_or(atts, "contact_name", ""));
        }
        auto key = keys_.find(address);
        if (key == keys_.end()) key = keys_.emplace(address, get_conversation_key(address)).first;
        ScanPart::update_conversation(sms_.conversations, key->second, *dt, 0);
    }

    void mms_end() {
        XmlElement mms = mms_.take();
        mms_part_.count(mms_time_);
        std::string address = mms.get("address", "");
        MmsAddresses addrs = extract_mms_addresses(mms);
        for (const auto& phone : addrs.all_phones) mms_part_.numbers.insert(normalize_phone(phone));
        for (const auto& other : addrs.other_addresses) mms_part_.other_addresses.insert(contact_key(other));
        const std::string key = get_conversation_key(address, &addrs);
        // A group's `contact_name` lists all its members: no name for one address.
        if (!is_group_key(key)) {
            if (const std::string address_key = single_address_key(address); !address_key.empty()) {
                if (!is_valid_phone_number(address) && addrs.all_phones.empty() && addrs.other_addresses.empty())
                    mms_part_.other_addresses.insert(address_key);
                mms_part_.name(address_key, mms.get("contact_name", ""));
            }
        }
        std::int64_t attachments = 0;
        if (const XmlElement* parts = mms.find("parts")) {
            for (const XmlElement* part : parts->findall("part")) {
                std::string ct = part->get("ct", "");
                if (starts_with(ct, "image/") || starts_with(ct, "video/") || starts_with(ct, "audio/")) ++attachments;
            }
        }
        ScanPart::update_conversation(mms_part_.conversations, key, mms_time_, attachments);
    }

    int depth_ = 0;
    MmsCollector mms_;
    LocalDateTime mms_time_;
    ScanPart sms_, mms_part_;
    std::unordered_map<std::string, std::string> keys_;
};

class OwnerSink : public xml_detail::ElementSink {
public:
    void start_element(const char* name, const char** atts, std::shared_ptr<const XmlPartData> payload) override {
        int depth = ++depth_;
        if (depth == 2) {
            const char* box = attr(atts, "msg_box");
            if (std::strcmp(name, "mms") == 0 && box && std::strcmp(box, "2") == 0) mms_.begin(name, atts, false);
        } else if (depth > 2) {
            mms_.child_start(depth, name, atts, std::move(payload));
        }
    }

    void end_element(const char*) override {
        int depth = depth_--;
        if (depth == 2 && mms_.active()) {
            XmlElement mms = mms_.take();
            const XmlElement* addrs = mms.find("addrs");
            if (!addrs) return;
            for (const XmlElement* addr : addrs->findall("addr")) {
                std::string address = addr->get("address", "");
                if (addr->get("type", "") == "137" && is_valid_phone_number(address)) ++counts_[normalize_phone(address)];
            }
        } else {
            mms_.child_end(depth);
        }
    }

    xml_detail::DataAction data_action(const std::optional<std::string>&) override {
        return xml_detail::DataAction::Skip;
    }

    std::optional<std::string> result() const {
        std::optional<std::string> best;
        std::int64_t best_count = 0;
        for (const auto& [number, n] : counts_) {
            if (n > best_count) {  // strictly more: the number counted first wins a tie
                best = number;
                best_count = n;
            }
        }
        return best;
    }

private:
    int depth_ = 0;
    MmsCollector mms_;
    OrderedMap<std::string, std::int64_t> counts_;
};

}  // namespace

unsigned picture_test_threads_for(unsigned workers) { return workers > 1 ? workers - 1 : 0; }

ConversationMonthMap parse_xml_file(const ParseXmlFileOptions& options) {
    return parse_xml_file_with_notes(options).conversations;
}

XmlParseResult parse_xml_file_with_notes(const ParseXmlFileOptions& options) {
    FullParseSink sink(options);
    std::shared_ptr<SpoolFile> spool;
    const xml_detail::StreamNotes stream =
        xml_detail::stream_backup(options.xml_file, sink, spool, options.digest_read);
    XmlParseResult result;
    result.read = stream.read;
    result.notes.unreadable_dates = sink.unreadable_dates();
    result.notes.first_unreadable_date_line = sink.first_unreadable_date_line();
    result.notes.invalid_character_references = static_cast<std::int64_t>(stream.invalid_character_references);
    result.notes.first_invalid_reference_line = stream.first_invalid_reference_line;
    result.conversations = sink.result();
    const XmlParseNotes& n = result.notes;
    if (n.invalid_character_references > 0) {
        get_logger()->warn("Replaced {} reference(s) to characters XML does not allow with U+FFFD in {}, the first at line {}",
                           n.invalid_character_references, options.xml_file.string(), n.first_invalid_reference_line);
    }
    if (n.unreadable_dates > 0) {
        get_logger()->warn("Skipped {} message(s) with unreadable dates in {}, the first at line {}", n.unreadable_dates,
                           options.xml_file.string(), n.first_unreadable_date_line);
    }
    return result;
}

XmlScanSummary scan_xml_metadata(const std::filesystem::path& xml_file) {
    ScanSink sink;
    std::shared_ptr<SpoolFile> spool;
    xml_detail::stream_backup(xml_file, sink, spool);
    return sink.result();
}

std::optional<std::string> extract_owner_phone(const std::filesystem::path& xml_file) {
    try {
        OwnerSink sink;
        std::shared_ptr<SpoolFile> spool;
        xml_detail::stream_backup(xml_file, sink, spool);
        return sink.result();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace dur_id_ave
