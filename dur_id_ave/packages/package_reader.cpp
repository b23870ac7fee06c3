#include "dur_id_ave/packages/package_reader.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/packages/package_format.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// A file descriptor closed when the holder goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Opens a ZIP for reading; the error names why it is not one.
ZipPtr open_zip(const fs::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(message);
    }
    return ZipPtr(archive);
}

std::vector<std::string> member_names(zip_t* archive) {
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS)) names.push_back(name);
    }
    return names;
}

bool is_link_member(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    return S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

std::vector<std::string> split_components(const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const auto end = slash == std::string::npos ? relative.size() : slash;
        parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Opens (creating when missing) each folder of `components` below the folder `dir_fd`, never
// following a link, and returns the innermost one.
Fd open_folders(int root_fd, const std::vector<std::string>& components, std::size_t count) {
    Fd current(::dup(root_fd));
    if (current.get() < 0) throw_errno("cannot open the extraction folder");
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = components[i].c_str();
        if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) throw_errno("cannot create folder " + components[i]);
        Fd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) throw_errno("cannot open folder " + components[i]);
        current = std::move(next);
    }
    return current;
}

void extract_member(zip_t* archive, zip_uint64_t index, const std::string& relative, std::uint64_t declared_size,
                    int root_fd) {
    const auto components = split_components(relative);
    Fd folder = open_folders(root_fd, components, components.size() - 1);
    Fd out(::openat(folder.get(), components.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0600));
    if (out.get() < 0) throw_errno("cannot create " + relative);

    ZipFilePtr file(zip_fopen_index(archive, index, 0));
    if (!file) throw std::runtime_error("cannot read member " + relative + ": " + zip_strerror(archive));
    std::array<char, 1 << 16> buffer{};
    std::uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error("cannot read member " + relative + ": " + zip_file_strerror(file.get()));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // The refusal of oversized packages rests on the declared sizes: hold every member to its own.
        if (written > declared_size) throw std::runtime_error("member " + relative + " is larger than it declares");
        const char* p = buffer.data();
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            const ssize_t w = ::write(out.get(), p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write " + relative);
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    if (::close(out.release()) != 0) throw_errno("cannot write " + relative);
}

// Extracts every member into `target`, confined to it; refuses the package as a whole when it
// goes beyond the limits.
void extract_confined(const fs::path& package_path, const fs::path& target, const PackageLimits& limits) {
    ZipPtr archive = open_zip(package_path);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) throw std::runtime_error("cannot list the package's members");
    if (static_cast<std::uint64_t>(count) > limits.max_members) {
        throw std::runtime_error("the package holds " + std::to_string(count) + " members, more than the limit of " +
                                 std::to_string(limits.max_members));
    }

    struct Member {
        zip_uint64_t index;
        std::string name;
        std::uint64_t size;
    };
    std::vector<Member> members;
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_GUESS, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE)) {
            throw std::runtime_error("cannot read the package's member list: " + std::string(zip_strerror(archive.get())));
        }
        if (st.size > limits.max_total_bytes - std::min(total, limits.max_total_bytes)) {
            throw std::runtime_error("the package would unpack to more than the limit of " +
                                     std::to_string(limits.max_total_bytes) + " bytes");
        }
        total += st.size;
        members.push_back({index, st.name, st.size});
    }

    Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw_errno("cannot open " + target.string());
    for (const auto& member : members) {
        if (is_link_member(archive.get(), member.index)) {
            get_logger()->warn("Skipped link member in package: " + member.name);
            continue;
        }
        const std::string relative = confined_member_path(member.name);
        if (relative.empty()) continue;
        const char last = member.name.back();
        if (last == '/' || last == '\\') {
            const auto components = split_components(relative);
            open_folders(root.get(), components, components.size());
            continue;
        }
        extract_member(archive.get(), member.index, relative, member.size, root.get());
    }
}

ordered_json read_manifest_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    ordered_json manifest = ordered_json::parse(text);
    if (!manifest.is_object()) throw std::runtime_error("manifest.json is not a JSON object");
    return manifest;
}

fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    throw std::runtime_error("cannot determine the user's home folder");
}

bool has_package_name(const std::string& name) {
    const std::string suffix = PACKAGE_EXTENSION;
    if (name.size() < suffix.size()) return false;
    return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A text field of the manifest: absent gives the fallback, null gives none, anything but text is
// a malformed manifest.
std::optional<std::string> text_field(const ordered_json& object, const char* key,
                                      const std::optional<std::string>& fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::runtime_error(std::string("malformed manifest: ") + key + " is not a text");
    return it->get<std::string>();
}

// The package's record, or none when the archive holds no "manifest.json".
std::optional<PackageInfo> read_package_info(const fs::path& file) {
    ZipPtr archive = open_zip(file);
    const zip_int64_t index = zip_name_locate(archive.get(), PACKAGE_MANIFEST_JSON, ZIP_FL_ENC_GUESS);
    if (index < 0) return std::nullopt;

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw std::runtime_error(zip_strerror(archive.get()));
    if (st.size > MAX_PACKAGE_MANIFEST_BYTES) {
        throw std::runtime_error("manifest.json is larger than " + std::to_string(MAX_PACKAGE_MANIFEST_BYTES) + " bytes");
    }
    ZipFilePtr member(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!member) throw std::runtime_error(zip_strerror(archive.get()));
    std::string text(static_cast<std::size_t>(st.size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const zip_int64_t n = zip_fread(member.get(), text.data() + got, text.size() - got);
        if (n < 0) throw std::runtime_error(zip_file_strerror(member.get()));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);

    const ordered_json manifest = ordered_json::parse(text);
    if (!manifest.is_object()) throw std::runtime_error("malformed manifest: not a JSON object");
    const ordered_json empty = ordered_json::object();
    const ordered_json* source = &empty;
    if (auto it = manifest.find("source_backup"); it != manifest.end()) {
        if (!it->is_object()) throw std::runtime_error("malformed manifest: source_backup is not an object");
        source = &*it;
    }

    PackageInfo info;
    info.path = file;
    info.name = file.stem().string();
    info.device_name = text_field(*source, "device_name", std::string("Unknown Device"));
    info.ios_version = text_field(*source, "ios_version", std::string());
    info.created = text_field(manifest, "created", std::nullopt);
    if (auto it = manifest.find("selected_conversations"); it != manifest.end()) {
        if (!it->is_array()) throw std::runtime_error("malformed manifest: selected_conversations is not a list");
        info.conversation_count = static_cast<std::int64_t>(it->size());
    }
    if (auto it = manifest.find("attachment_count"); it != manifest.end()) {
        if (it->is_null()) {
            info.attachment_count = std::nullopt;
        } else if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
            info.attachment_count = it->get<std::int64_t>();
        } else {
            throw std::runtime_error("malformed manifest: attachment_count is not a whole number");
        }
    }
    return info;
}

}  // namespace

std::string confined_member_path(std::string_view member_name) {
    std::string name(member_name);
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.size() >= 2 && name[1] == ':' && is_letter(name[0])) name.erase(0, 2);
    std::string out;
    for (const auto& part : split_components(name)) {
        if (part.empty() || part == "." || part == "..") continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

bool is_obrinth_package(const fs::path& path) {
    std::string suffix = path.extension().string();
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (suffix != PACKAGE_EXTENSION) return false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    int code = 0;
    ZipPtr archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) return false;
    const auto names = member_names(archive.get());
    const auto has = [&](const char* wanted) { return std::find(names.begin(), names.end(), wanted) != names.end(); };
    return has(PACKAGE_MANIFEST_JSON) && has(PACKAGE_MANIFEST_PLIST);
}

OpenedPackage open_obrinth_package(const fs::path& package_path, const std::optional<fs::path>& extract_to,
                                   const PackageLimits& limits) {
    if (!is_obrinth_package(package_path))
        throw InvalidPackageError("Not a valid .obrinth package: " + package_path.string());

    const bool temporary = !extract_to || extract_to->empty();
    fs::path target;
    if (temporary) {
        target = make_private_temp_dir(PACKAGE_TEMP_PREFIX);
    } else {
        target = *extract_to;
        fs::create_directories(target);
    }
    std::function<void()> cleanup = [] {};
    if (temporary) {
        cleanup = [target] {
            std::error_code ec;
            fs::remove_all(target, ec);
        };
    }

    try {
        extract_confined(package_path, target, limits);
        OpenedPackage opened;
        opened.metadata = read_manifest_file(target / PACKAGE_MANIFEST_JSON);
        get_logger()->info("Extracted .obrinth package to " + target.string());
        opened.path = target;
        opened.cleanup = cleanup;
        opened.is_package = true;
        opened.package_source = package_path;
        return opened;
    } catch (const std::exception& e) {
        if (temporary) cleanup();
        std::throw_with_nested(PackageExtractionError(std::string("Failed to extract package: ") + e.what()));
    }
}

std::vector<PackageInfo> find_obrinth_packages(const std::optional<std::vector<fs::path>>& search_paths) {
    std::vector<fs::path> folders;
    if (search_paths) {
        folders = *search_paths;
    } else {
        const fs::path home = home_folder();
        folders = {home / "Downloads", home / "Desktop", home / "Documents"};
        for (auto& location : get_backup_locations()) folders.push_back(std::move(location));
    }

    std::vector<PackageInfo> packages;
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!fs::exists(folder, ec)) continue;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path file = it->path();
            if (!has_package_name(file.filename().string())) continue;
            std::error_code probe;
            if (!fs::is_regular_file(file, probe)) continue;
            try {
                // A ZIP without a manifest is some other file that happens to carry the extension.
                if (auto info = read_package_info(file)) packages.push_back(std::move(*info));
            } catch (const std::exception& e) {
                get_logger()->warn("Could not read package " + file.string() + ": " + e.what());
            }
        }
    }

    std::stable_sort(packages.begin(), packages.end(), [](const PackageInfo& a, const PackageInfo& b) {
        return a.created.value_or("") > b.created.value_or("");
    });
    return packages;
}

}  // namespace dur_id_ave
