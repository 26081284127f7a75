// Paired whole-process runs: two shell commands, A and B, run alternately (A B, then B A,
// and so on) so that a slow moment of the machine falls on both sides alike. Each pair
// gives one ratio; the report is the min, median and max of those ratios, with the flush
// each side does stated beside its command.
//
// Usage: pair_bench [options]
//   --name TEXT        what the pair measures (the first word of the RESULT line)
//   --runs N           pairs to time (default 9)
//   --warmup N         untimed pairs first (default 1)
//   --a CMD, --b CMD   the two commands, run by /bin/sh -c
//   --a-label TEXT, --b-label TEXT     short names (default "A", "B")
//   --a-flush TEXT, --b-flush TEXT     the flush that side does, as printed
//   --a-setup CMD, --b-setup CMD       untimed, before every run of that side
//   --a-cleanup CMD, --b-cleanup CMD   untimed, after every run of that side
//   --ratio time|speed time: time(A)/time(B) (default); speed: time(B)/time(A), that is
//                      A's throughput as a share of B's
//   --bytes N          bytes each run moves: also prints MiB/s of each side
//   --units N          work units in one run of A (entries, titles, MiB): also prints
//                      A's median time per unit
//   --goal-max X, --goal-min X   the ratio the measure asks for, checked on the
//                      statistic of --goal-on (min, median or max; default median)
//   --same-disk FILE   (repeatable) files the two sides read or write: during the
//                      first pair their sizes and devices are printed; a file on another
//                      device than the rest, or one that never appears, is an error
//
// Every command runs with the environment variable PAIR_WORK naming a fresh directory
// (on the disk of --dir, default the current directory), removed at the end.
// Exit status: 0 when every run succeeded (a goal not met is printed, not an exit
// status, so that a bench script reports every measure); 1 when a command failed.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Side {
    std::string label;
    std::string command;
    std::string flush = "not stated";
    std::string setup;
    std::string cleanup;
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
};

struct Options {
    std::string name = "pair";
    int runs = 9;
    int warmup = 1;
    bool speed = false;
    uint64_t bytes = 0;
    double units = 0;
    std::optional<double> goalMax, goalMin;
    std::string goalOn = "median";
    std::vector<std::string> sameDisk;
    std::string dir = ".";
    Side a{"A", {}, "not stated", {}, {}, {}, {}};
    Side b{"B", {}, "not stated", {}, {}, {}, {}};
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "pair_bench: %s (see the head of bench/pair_bench.cpp)\n", why);
    std::exit(2);
}

// Runs one shell command; returns its wall-clock seconds, or nothing when it failed.
std::optional<double> run(const std::string& command, double* cpu = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return std::nullopt;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "pair_bench: command failed (status %d): %s\n",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, command.c_str());
        return std::nullopt;
    }
    if (cpu) {
        *cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return s;
}

// Files named by --same-disk: each is looked at once it exists (after a setup or a
// run), so that inputs made by one side's setup and outputs made by the other's command
// are both seen.
struct DiskCheck {
    std::vector<std::string> files;
    std::vector<bool> seen;
    std::optional<dev_t> dev;
    bool ok = true;

    void look() {
        seen.resize(files.size());
        for (size_t i = 0; i < files.size(); i++) {
            std::string path = files[i];
            if (path.rfind("$PAIR_WORK/", 0) == 0) {
                path = std::string(std::getenv("PAIR_WORK")) + path.substr(10);
            }
            struct stat st {};
            if (seen[i] || stat(path.c_str(), &st) != 0) {
                continue;
            }
            seen[i] = true;
            std::printf("  file %s: %lld bytes, device %u:%u\n", files[i].c_str(),
                        (long long)st.st_size, major(st.st_dev), minor(st.st_dev));
            if (dev && *dev != st.st_dev) {
                std::fprintf(stderr, "pair_bench: %s lies on another device\n", files[i].c_str());
                ok = false;
            }
            dev = st.st_dev;
        }
    }
    // False when a file lay on another device or never appeared.
    bool passed() {
        for (size_t i = 0; i < files.size(); i++) {
            if (!seen[i]) {
                std::fprintf(stderr, "pair_bench: %s never appeared\n", files[i].c_str());
                ok = false;
            }
        }
        return ok;
    }
};

DiskCheck* diskCheck = nullptr;

bool runSide(Side& side, bool timed) {
    if (!side.setup.empty() && !run(side.setup)) {
        return false;
    }
    if (diskCheck) {
        diskCheck->look();
    }
    double cpu = 0;
    std::optional<double> s = run(side.command, &cpu);
    if (!s) {
        return false;
    }
    if (diskCheck) {
        diskCheck->look();
    }
    if (timed) {
        side.seconds.push_back(*s);
        side.cpuSeconds.push_back(cpu);
    }
    return side.cleanup.empty() || run(side.cleanup).has_value();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One row per option: its name and what its value does to the options.
struct OptionRow {
    const char* name;
    void (*apply)(Options& o, const std::string& v);
};

const OptionRow kOptionRows[] = {
    {"--name", [](Options& o, const std::string& v) { o.name = v; }},
    {"--runs", [](Options& o, const std::string& v) { o.runs = std::atoi(v.c_str()); }},
    {"--warmup", [](Options& o, const std::string& v) { o.warmup = std::atoi(v.c_str()); }},
    {"--a", [](Options& o, const std::string& v) { o.a.command = v; }},
    {"--b", [](Options& o, const std::string& v) { o.b.command = v; }},
    {"--a-label", [](Options& o, const std::string& v) { o.a.label = v; }},
    {"--b-label", [](Options& o, const std::string& v) { o.b.label = v; }},
    {"--a-flush", [](Options& o, const std::string& v) { o.a.flush = v; }},
    {"--b-flush", [](Options& o, const std::string& v) { o.b.flush = v; }},
    {"--a-setup", [](Options& o, const std::string& v) { o.a.setup = v; }},
    {"--b-setup", [](Options& o, const std::string& v) { o.b.setup = v; }},
    {"--a-cleanup", [](Options& o, const std::string& v) { o.a.cleanup = v; }},
    {"--b-cleanup", [](Options& o, const std::string& v) { o.b.cleanup = v; }},
    {"--ratio",
     [](Options& o, const std::string& v) {
         if (v != "time" && v != "speed") {
             usage("--ratio takes time or speed");
         }
         o.speed = v == "speed";
     }},
    {"--bytes",
     [](Options& o, const std::string& v) { o.bytes = std::strtoull(v.c_str(), nullptr, 0); }},
    {"--units", [](Options& o, const std::string& v) { o.units = std::atof(v.c_str()); }},
    {"--goal-max", [](Options& o, const std::string& v) { o.goalMax = std::atof(v.c_str()); }},
    {"--goal-min", [](Options& o, const std::string& v) { o.goalMin = std::atof(v.c_str()); }},
    {"--goal-on",
     [](Options& o, const std::string& v) {
         if (v != "min" && v != "median" && v != "max") {
             usage("--goal-on takes min, median or max");
         }
         o.goalOn = v;
     }},
    {"--same-disk", [](Options& o, const std::string& v) { o.sameDisk.push_back(v); }},
    {"--dir", [](Options& o, const std::string& v) { o.dir = v; }},
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        std::string opt = argv[i];
        const OptionRow* row = nullptr;
        for (const OptionRow& r : kOptionRows) {
            row = opt == r.name ? &r : row;
        }
        if (!row) {
            usage(("unknown option " + opt).c_str());
        }
        if (i + 1 >= argc) {
            usage(("option without a value: " + opt).c_str());
        }
        row->apply(o, argv[i + 1]);
    }
    if (o.a.command.empty() || o.b.command.empty()) {
        usage("--a and --b are both needed");
    }
    if (o.runs < 1 || o.warmup < 0) {
        usage("--runs must be at least 1 and --warmup not negative");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::string work = (std::filesystem::absolute(o.dir) / "pair_bench.XXXXXX").string();
    if (!mkdtemp(work.data())) {
        std::fprintf(stderr, "pair_bench: %s: %s\n", work.c_str(), std::strerror(errno));
        return 1;
    }
    setenv("PAIR_WORK", work.c_str(), 1);
    auto removeWork = [&] {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    };

    std::printf("== %s: %d paired runs, order alternating, after %d untimed\n", o.name.c_str(),
                o.runs, o.warmup);
    std::printf("  A %-14s %s\n    flush: %s\n", o.a.label.c_str(), o.a.command.c_str(),
                o.a.flush.c_str());
    std::printf("  B %-14s %s\n    flush: %s\n", o.b.label.c_str(), o.b.command.c_str(),
                o.b.flush.c_str());
    std::fflush(stdout);

    DiskCheck check;
    check.files = o.sameDisk;
    if (!check.files.empty()) {
        diskCheck = &check;
    }
    bool ok = true;
    for (int i = 0; ok && i < o.warmup + o.runs; i++) {
        bool timed = i >= o.warmup;
        Side& first = i % 2 ? o.b : o.a;
        Side& second = i % 2 ? o.a : o.b;
        ok = runSide(first, timed) && runSide(second, timed);
        if (ok && i == 0 && diskCheck) {
            ok = check.passed();
            diskCheck = nullptr;
        }
    }
    if (!ok) {
        removeWork();
        return 1;
    }

    std::vector<double> ratios;
    for (int i = 0; i < o.runs; i++) {
        double ta = o.a.seconds[i], tb = o.b.seconds[i];
        double r = o.speed ? tb / ta : ta / tb;
        ratios.push_back(r);
        std::printf("  pair %d: A %.4f s (cpu %.4f), B %.4f s (cpu %.4f), ratio %.3f\n", i + 1, ta,
                    o.a.cpuSeconds[i], tb, o.b.cpuSeconds[i], r);
    }
    double lo = *std::min_element(ratios.begin(), ratios.end());
    double hi = *std::max_element(ratios.begin(), ratios.end());
    double mid = median(ratios);
    double ma = median(o.a.seconds), mb = median(o.b.seconds);
    std::printf("  median time: A %.4f s, B %.4f s\n", ma, mb);
    if (o.bytes) {
        double mib = double(o.bytes) / 1048576.0;
        std::printf("  median throughput: A %.1f MiB/s, B %.1f MiB/s\n", mib / ma, mib / mb);
    }
    if (o.units > 0) {
        std::printf("  A per unit: %.6f s (%g units)\n", ma / o.units, o.units);
    }
    const char* what = o.speed ? "throughput A/B = time B/A" : "time A/B";
    std::printf("  ratio (%s): min %.3f, median %.3f, max %.3f\n", what, lo, mid, hi);
    double judged = o.goalOn == "min" ? lo : o.goalOn == "max" ? hi : mid;
    if (o.goalMax) {
        std::printf("  goal: %s ratio <= %.2f: %s\n", o.goalOn.c_str(), *o.goalMax,
                    judged <= *o.goalMax ? "met" : "NOT MET");
    }
    if (o.goalMin) {
        std::printf("  goal: %s ratio >= %.2f: %s\n", o.goalOn.c_str(), *o.goalMin,
                    judged >= *o.goalMin ? "met" : "NOT MET");
    }
    std::printf("RESULT %s min %.3f median %.3f max %.3f a %.4f b %.4f\n", o.name.c_str(), lo, mid,
                hi, ma, mb);
    std::fflush(stdout);
    removeWork();
    return 0;
}
