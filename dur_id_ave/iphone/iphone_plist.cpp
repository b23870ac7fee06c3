/*
 * Loads a property list from disk into an owned libplist tree and reads typed entries out of it.
 * The file is read whole into memory, parsed, and accepted only if its top level is a dictionary.
 * The typed readers then borrow that tree, so the owner must outlive the pointers passed to them.
 * They share one lookup that turns a null node, a non-dictionary and a missing key alike into "no
 * value". Dates take a further path: libplist's seconds are moved to the Unix epoch, split into
 * days and time of day, and the days turned into a calendar date.
 */
#include "dur_id_ave/iphone/iphone_plist.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

namespace dur_id_ave {

void PlistFree::operator()(void* node) const {
    if (node) plist_free(static_cast<plist_t>(node));
}

PlistPtr read_plist_dict(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the load; only a regular file
    // is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot read " + path.string() + ": it is not a regular file");
    }
    std::vector<char> data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved before the close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(err));
        }
        if (got == 0) break;
        data.insert(data.end(), buffer, buffer + got);
        // The parser takes a 32-bit length, so reading on past that size is pointless; the check
        // after the loop refuses such data.
        if (data.size() > std::numeric_limits<std::uint32_t>::max()) break;
    }
    ::close(fd);
    if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("not a property list: " + path.string());
    // libplist 2.2 returns nothing: start from NULL and check.
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    // Takes ownership before the checks, so the throw for a top level of another type still frees
    // the tree.
    PlistPtr owned(root);
    if (!root) throw std::runtime_error("not a property list: " + path.string());
    if (plist_get_node_type(root) != PLIST_DICT)
        throw std::runtime_error("property list is not a dictionary: " + path.string());
    return owned;
}

namespace {
// The node returned is borrowed from the dictionary and must not be freed. The const_cast is there
// because libplist's getters take non-const nodes.
plist_t dict_item(const void* dict, const char* key) {
    if (!dict) return nullptr;
    auto node = const_cast<plist_t>(dict);
    if (plist_get_node_type(node) != PLIST_DICT) return nullptr;
    return plist_dict_get_item(node, key);
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    // Days are counted from 0000-03-01, which puts the leap day last in each year. The division
    // rounds down for negative days too. Example: day 11323 becomes 730791, so era 5 and doe 306;
    // yoe is 0 and the year 2000.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months run from March as 0. Continuing the example, doy 306 gives mp 10, day 1 and month 1;
    // January and February belong to the next calendar year, hence 2001-01-01.
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(year + (m <= 2 ? 1 : 0));
}
}  // namespace

std::optional<std::string> plist_dict_string(const void* dict, const char* key) {
    plist_t item = dict_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    std::string out = value ? value : "";
    // libplist hands out its own allocated copy of the string, which the caller has to free.
    std::free(value);
    return out;
}

std::optional<bool> plist_dict_bool(const void* dict, const char* key) {
    plist_t item = dict_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_BOOLEAN) return std::nullopt;
    std::uint8_t value = 0;
    plist_get_bool_val(item, &value);
    return value != 0;
}

std::optional<LocalDateTime> plist_dict_date(const void* dict, const char* key) {
    plist_t item = dict_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_DATE) return std::nullopt;
    std::int32_t sec = 0, usec = 0;
    // libplist 2.2 counts dates from 2001-01-01 UTC.
    plist_get_date_val(item, &sec, &usec);
    // Widened to 64 bits before the sum and the product, which would overflow 32 bits.
    std::int64_t micros = (static_cast<std::int64_t>(sec) + 978307200) * 1000000 + usec;
    return utc_from_unix_micros(micros);
}

LocalDateTime utc_from_unix_micros(std::int64_t micros) {
    std::int64_t secs = micros / 1000000;
    std::int64_t frac = micros % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow here and again for the
    // days. Example: -1 gives frac 999999 and secs -1, then rem 86399 and days -1, which is
    // 1969-12-31 23:59:59.999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    LocalDateTime dt;
    civil_from_days(days, dt.year, dt.month, dt.day);
    dt.hour = static_cast<int>(rem / 3600);
    dt.minute = static_cast<int>(rem % 3600 / 60);
    dt.second = static_cast<int>(rem % 60);
    dt.microsecond = static_cast<int>(frac);
    return dt;
}

}  // namespace dur_id_ave
