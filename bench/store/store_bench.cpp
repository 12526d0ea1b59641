// Prints how long the history store takes to write and read back for a large folder, and how
// fast and how lean reading a large damaged file stays. Figures only; nothing is asserted.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "store/stores.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qv_store_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "sync_history.json").string();

    // Damaged files first, while the peak memory still belongs to them alone.
    const std::size_t size = 50u << 20;
    const struct {
        const char* label;
        std::string content;
    } damaged[] = {
        {"50 MB of random bytes",
         [&] {
             std::string s(size, '\0');
             std::mt19937 random(1);
             for (auto& c : s) c = static_cast<char>(random());
             return s;
         }()},
        {"50 MB of '['", std::string(size, '[')},
        {"50 MB unterminated string", "{\"k\": \"" + std::string(size, 'a')},
    };
    for (const auto& d : damaged) {
        std::ofstream(file, std::ios::binary) << d.content;
        const long rss_before = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        const qv::SyncHistory h = qv::load_sync_history(file);
        std::printf("%-28s read in %8.4f s, %zu entries, peak RSS %ld -> %ld KiB\n", d.label,
                    seconds_since(start), h.size(), rss_before, peak_rss_kib());
    }

    for (const int count : {1000, 10000, 100000, 300000}) {
        qv::SyncHistory history;
        for (int i = 0; i < count; ++i)
            history.set("/home/someone/Documents/Photos/2024/holiday/IMG_" + std::to_string(i) + ".jpg",
                        1700000000.0 + i * 0.123456789);
        auto start = std::chrono::steady_clock::now();
        qv::save_sync_history(history, file);
        const double write_s = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const qv::SyncHistory back = qv::load_sync_history(file);
        const double read_s = seconds_since(start);
        std::printf("history of %7d entries (%6.1f MB): write %.4f s, read %.4f s%s\n", count,
                    static_cast<double>(fs::file_size(file)) / 1e6, write_s, read_s,
                    back.entries() == history.entries() ? "" : "  MISMATCH");
    }

    fs::remove_all(dir);
    return 0;
}
