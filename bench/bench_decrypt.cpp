// Decryption throughput and unlock time of the backup decryption component, each measured against
// the openssl command line on the same input in the same run.
//
//   bench_decrypt [--size-mb 1024] [--dpic 10000000] [--iter 10000] [--runs 2] [--dir /tmp]
//                 [--skip-file] [--skip-unlock]
//
// Prints the times and the ratio openssl_time / our_time (1.0 = as fast as openssl).

#include <fcntl.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup_crypto/data_protection.hpp"
#include "backup_crypto/utils.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Runs a program (argv, no shell); returns its standard output.
std::string run(const std::vector<std::string>& args) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipefd[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    return out;
}

std::string file_record_bytes(std::int64_t size) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(1));
    plist_dict_set_item(root, "$top", top);
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_t file = plist_new_dict();
    plist_dict_set_item(file, "Size", plist_new_uint(static_cast<std::uint64_t>(size)));
    plist_dict_set_item(file, "ProtectionClass", plist_new_uint(3));
    plist_array_append_item(objects, file);
    plist_dict_set_item(root, "$objects", objects);
    char* bin = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    std::string out(bin, len);
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

// Writes the AES-256-CBC encryption (zero IV, padded) of `size` zero bytes.
void write_encrypted_file(const std::filesystem::path& path, const unsigned char* key, std::uint64_t size) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    static const unsigned char iv[16] = {};
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::vector<unsigned char> plain(1 << 20, 0), enc((1 << 20) + 32);
    for (std::uint64_t done = 0; done < size;) {
        int n = static_cast<int>(std::min<std::uint64_t>(plain.size(), size - done));
        int outl = 0;
        EVP_EncryptUpdate(ctx, enc.data(), &outl, plain.data(), n);
        std::fwrite(enc.data(), 1, static_cast<std::size_t>(outl), f);
        done += static_cast<std::uint64_t>(n);
    }
    int outl = 0;
    EVP_EncryptFinal_ex(ctx, enc.data(), &outl);
    std::fwrite(enc.data(), 1, static_cast<std::size_t>(outl), f);
    std::fclose(f);
    EVP_CIPHER_CTX_free(ctx);
}

std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
    return s;
}

std::string block(const std::string& tag, const std::string& value) { return tag + be32(static_cast<std::uint32_t>(value.size())) + value; }

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mb = 1024;
    std::uint32_t dpic = 10000000, iter = 10000;
    int runs = 2;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    bool do_file = true, do_unlock = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--size-mb") size_mb = std::stoull(next());
        else if (a == "--dpic") dpic = static_cast<std::uint32_t>(std::stoul(next()));
        else if (a == "--iter") iter = static_cast<std::uint32_t>(std::stoul(next()));
        else if (a == "--runs") runs = std::max(1, std::stoi(next()));
        else if (a == "--dir") base = next();
        else if (a == "--skip-file") do_file = false;
        else if (a == "--skip-unlock") do_unlock = false;
        else {
            std::cerr << "usage: bench_decrypt [--size-mb N] [--dpic N] [--iter N] [--runs N] [--dir PATH] "
                         "[--skip-file] [--skip-unlock]\n";
            return 2;
        }
    }

    std::string tmpl = (base / "obrinth-bench-decrypt-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::cerr << "cannot create a folder under " << base << "\n";
        return 1;
    }
    const std::filesystem::path dir = tmpl;
    int status = 0;
    try {
        if (do_file) {
            unsigned char key[32];
            RAND_bytes(key, sizeof key);
            const std::uint64_t size = size_mb * 1048576;
            const auto enc = dir / "encrypted.bin";
            write_encrypted_file(enc, key, size);
            const std::string record = file_record_bytes(static_cast<std::int64_t>(size));
            backup_crypto::FilePlist plist(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
            const backup_crypto::SecretBytes secret_key(key, key + 32);
            const std::vector<std::string> openssl_args = {
                "openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", hex(key, 32),
                "-iv", std::string(32, '0'), "-in", enc.string(), "-out", (dir / "openssl.out").string()};

            double ours = 1e300, theirs = 1e300;
            for (int r = 0; r < runs; ++r) {
                auto t0 = Clock::now();
                backup_crypto::aes_decrypt_chunked(enc, plist, secret_key, dir / "ours.out", nullptr);
                ours = std::min(ours, seconds_since(t0));
                std::filesystem::remove(dir / "ours.out");
                t0 = Clock::now();
                run(openssl_args);
                theirs = std::min(theirs, seconds_since(t0));
                std::filesystem::remove(dir / "openssl.out");
            }
            const double mb = static_cast<double>(size) / 1048576.0;
            std::printf("file decryption, %llu MiB (best of %d):\n", static_cast<unsigned long long>(size_mb), runs);
            std::printf("  aes_decrypt_chunked      %8.3f s  %8.1f MiB/s\n", ours, mb / ours);
            std::printf("  openssl enc -d           %8.3f s  %8.1f MiB/s\n", theirs, mb / theirs);
            std::printf("  throughput ratio (ours/openssl) %.3f  (target >= 0.8)\n", theirs / ours);
            std::filesystem::remove(enc);
        }
        if (do_unlock) {
            const std::string dpsl = "dpsl-salt-for-bench!", salt = "salt-for-the-bench!!";
            // One passphrase-wrapped class key; its wrapped key is random, so the unlock runs both
            // derivations and then reports a wrong password, which costs the same.
            std::string wpky(40, '\0');
            RAND_bytes(reinterpret_cast<unsigned char*>(wpky.data()), 40);
            const std::string blob = block("SALT", salt) + block("ITER", be32(iter)) + block("DPIC", be32(dpic)) +
                                     block("DPSL", dpsl) + block("WRAP", be32(0)) + block("UUID", std::string(16, 'u')) +
                                     block("UUID", std::string(16, 'v')) + block("CLAS", be32(1)) +
                                     block("WRAP", be32(3)) + block("WPKY", wpky);
            backup_crypto::Keybag keybag(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size(), nullptr);
            const std::string password = "correct horse battery staple";
            double ours = 1e300, theirs = 1e300;
            for (int r = 0; r < runs; ++r) {
                auto t0 = Clock::now();
                keybag.unlockWithPassphrase(backup_crypto::to_secret(password));
                ours = std::min(ours, seconds_since(t0));

                t0 = Clock::now();
                std::string round1 = run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                          "pass:" + password, "-kdfopt", "salt:" + dpsl, "-kdfopt",
                                          "iter:" + std::to_string(dpic), "PBKDF2"});
                round1.erase(std::remove_if(round1.begin(), round1.end(), [](char c) { return c == ':' || c == '\n'; }),
                             round1.end());
                run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA1", "-kdfopt", "hexpass:" + round1,
                     "-kdfopt", "salt:" + salt, "-kdfopt", "iter:" + std::to_string(iter), "PBKDF2"});
                theirs = std::min(theirs, seconds_since(t0));
            }
            std::printf("unlock, PBKDF2-HMAC-SHA256 x %u then PBKDF2-HMAC-SHA1 x %u (best of %d):\n", dpic, iter, runs);
            std::printf("  unlockWithPassphrase     %8.3f s\n", ours);
            std::printf("  openssl kdf (twice)      %8.3f s\n", theirs);
            std::printf("  speed ratio (ours/openssl) %.3f  (target >= 0.9)\n", theirs / ours);
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_decrypt: " << e.what() << "\n";
        status = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
