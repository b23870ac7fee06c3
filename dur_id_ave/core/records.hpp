// Records passed between the readers, the renderers and the export: field names are the record keys.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "dur_id_ave/core/datetime.hpp"

namespace dur_id_ave {

using Bytes = std::vector<std::uint8_t>;

// A temporary file that holds attachment bytes outside memory; gone when the last Blob that
// points into it is gone.
class SpoolFile {
public:
    // Creates an empty spool file in the system's temporary folder, readable by the owner only.
    // It never has a name there (made without one, or unlinked at once), so the decoded
    // attachments it holds vanish with the process, however the process ends.
    static std::shared_ptr<SpoolFile> create();
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Appends bytes and returns the offset they start at.
    std::uint64_t append(const std::uint8_t* data, std::size_t size);
    std::uint64_t size() const { return size_; }
    void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;

private:
    explicit SpoolFile(int fd);
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The bytes of one attachment: held in memory, or a range of a spool file read on demand.
class Blob {
public:
    Blob() = default;
    explicit Blob(Bytes bytes);
    Blob(std::shared_ptr<const SpoolFile> spool, std::uint64_t offset, std::uint64_t size);

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Bytes read() const;
    // Copies `size` bytes from `offset` within the blob (the range must lie inside it).
    void read_part(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;

private:
    std::shared_ptr<const Bytes> memory_;
    std::shared_ptr<const SpoolFile> spool_;
    std::uint64_t offset_ = 0;
    std::uint64_t size_ = 0;
};

// A picture attached to a message. `data` absent means the picture failed (see `error`) or its
// bytes were not found.
struct ImageEntry {
    std::optional<Blob> data;
    std::string type;
    std::optional<std::string> error;     // Android: why the picture failed
    std::optional<std::string> filename;  // the source's own name of the file (iPhone: its transfer name)
};

// A video or audio attachment. Android gives `size` as a text (a name or a default), iPhone as
// a byte count or nothing.
struct MediaEntry {
    std::optional<std::string> filename;
    std::string content_type;
    std::variant<std::monostate, std::string, std::int64_t> size;
    std::optional<Blob> data;
};

// Logs that an attachment of another kind is shown as a line of its message only, so that a run
// that met such attachments says so in its log.
void log_listed_attachment(const MediaEntry& entry);

struct LinkPreview {
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::optional<std::string> site_name;
    std::optional<std::int64_t> image_index;
    std::optional<std::int64_t> icon_index;
    std::optional<Blob> image_data;
    std::optional<std::string> image_type;
};

// One message. Android records leave `service`, `is_tapback` and `link_preview` at their
// defaults; an empty media list is always std::nullopt.
struct MessageRecord {
    LocalDateTime timestamp;
    std::string sender_name;
    std::string text;
    bool is_sent = false;
    std::optional<std::string> service;
    std::optional<std::vector<ImageEntry>> images;
    std::optional<std::vector<MediaEntry>> videos;
    std::optional<std::vector<MediaEntry>> audios;
    // Attachments that are neither picture, video nor voice message (documents, contact cards,
    // unknown types): `filename` and `content_type` only, their bytes are not read. Each is shown
    // as a line of its message, so that a reader knows it was there.
    std::optional<std::vector<MediaEntry>> other_attachments;
    bool is_tapback = false;
    std::optional<LinkPreview> link_preview;
};

// A map that keeps its keys in the order they were first inserted.
template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;

    V& operator[](const K& key) {
        auto it = index_.find(key);
        if (it != index_.end()) return items_[it->second].second;
        index_.emplace(key, items_.size());
        items_.emplace_back(key, V{});
        return items_.back().second;
    }
    V* find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    bool contains(const K& key) const { return index_.count(key) != 0; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(items_.size());
        for (const auto& item : items_) out.push_back(item.first);
        return out;
    }

private:
    std::vector<value_type> items_;
    std::unordered_map<K, std::size_t> index_;
};

// conversation key -> month key ("YYYY-MM") -> messages of that month in time order
using ConversationMonthMap = OrderedMap<std::string, OrderedMap<std::string, std::vector<MessageRecord>>>;

// The first and last Bates number of one PDF; std::nullopt when no prefix was set.
using BatesRange = std::optional<std::pair<std::int64_t, std::int64_t>>;

}  // namespace dur_id_ave
