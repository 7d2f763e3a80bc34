// bench_microscope: what watching costs, and how late the journal is.
//
//     bench_microscope [--quick] [--out FILE]
//
// Cost: the microscope's processor time over its wall time, while programs
// run beside it in the same private IPC namespace (target: at most 1 % of
// one core): sampling at the default period beside tamponlifo and five
// redacteur; on the kernel's events beside the demos and beside 200 lecteur
// blocked on 417, with the time its BPF programs take in the kernel beside.
// Sampling with many processes, which it reads deeply only when they may
// have changed: 200 lecteur blocked on 417 beside 200 other processes (at
// most 3 %), and 1,000 blocked (at most 10 %).
// Delay: from a give on semaphore 414, stamped right after the semop as the
// toolkit's trace line is, to the arrival of the journal line that reports
// it (sampling: median at most two periods; events: each within 20 ms). The
// gives fall at random phases of the period. A benchmark never fails: a
// missed target is a row, not a status.

#include "bench.h"

#include "semaphore.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int kPeriodeMs = 100;

// A program of the build, stdin and stdout on /dev/null or stdout on a pipe.
bench::Child lance(const std::string& programme, std::vector<std::string> args,
                   bench::Out sortie = bench::Out::Null)
{
    args.insert(args.begin(), bench::program(programme));
    return bench::spawn(args, bench::In::Null, sortie);
}

void valeur(int cle, int v)
{
    int id = semget(cle, 1, 0666 | IPC_CREAT);
    semctl(id, 0, SETVAL, v);
}

double maintenant()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

int processus()
{
    int n = 0;
    if (DIR* d = opendir("/proc")) {
        // readdir_r is deprecated; readdir is safe on a stream of one thread.
        // cppcheck-suppress readdirCalled
        while (dirent* e = readdir(d))
            n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
        closedir(d);
    }
    return n;
}

struct Cout {
    double cpu = 0, mur = 0;
    double depart = 0;  // s of processor time its start took (loading, first sample)
    double bpf = -1;    // s the BPF programs ran in the kernel; -1 unknown
    int vus = 0;
    std::string refus;  // the microscope's line when the kernel refused events
};

// Kernel time of the BPF programs that `pid` loaded, from the statistics
// (kernel.bpf_stats_enabled on) that each program's descriptor shows in
// /proc/PID/fdinfo; -1 when none is seen.
double tempsBpf(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::set<long> vus;
    double total = 0;
    if (DIR* d = opendir(dir.c_str())) {
        // readdir_r is deprecated; readdir is safe on a stream of one thread.
        // cppcheck-suppress readdirCalled
        while (dirent* e = readdir(d)) {
            std::string info = bench::read_file(dir + "/" + e->d_name);
            size_t t = info.find("run_time_ns:"), id = info.find("prog_id:");
            if (t == std::string::npos || id == std::string::npos)
                continue;
            if (vus.insert(std::strtol(info.c_str() + id + 8, nullptr, 10)).second)
                total += std::strtod(info.c_str() + t + 12, nullptr) / 1e9;
        }
        closedir(d);
    }
    return vus.empty() ? -1 : total;
}

// The processor time of a running process so far, in seconds.
double tempsProcesseur(pid_t pid)
{
    std::string s = bench::read_file("/proc/" + std::to_string(pid) + "/schedstat");
    return std::strtod(s.c_str(), nullptr) / 1e9;
}

enum class Scene { Demos, LecteursBloques };

// With `fichier`, the microscope also records to it; `autres` processes that
// are none of the programs (sleep) run beside the readers.
Cout mesureCout(double fenetre, const std::string& source, Scene scene, int lecteurs = 200,
                const std::string& fichier = "", int autres = 0)
{
    // A namespace of its own: what an earlier scene left (alterneur's child
    // runs on after its father is killed) stays out of this one.
    unshare(CLONE_NEWIPC);
    std::vector<bench::Child> programmes;
    if (scene == Scene::Demos) {
        valeur(414, 1);
        valeur(417, 1);
        programmes.push_back(lance("tamponlifo", {}));
        for (int i = 0; i < 5; ++i)
            programmes.push_back(lance("redacteur", {}));
    } else {
        valeur(414, 1);
        valeur(417, 0);
        valeur(416, 1);
        for (int i = 0; i < lecteurs; ++i)
            programmes.push_back(lance("lecteur", {}));
        for (int i = 0; i < autres; ++i)
            programmes.push_back(
                bench::spawn({"/bin/sleep", "600"}, bench::In::Null, bench::Out::Null));
        // A thousand take a few seconds to come and block.
        int id = semget(417, 1, 0666);
        for (int i = 0; i < 6000 && semctl(id, 0, GETNCNT) < lecteurs; ++i)
            bench::pause_ms(10);
    }
    Cout c;
    c.vus = processus();
    std::vector<std::string> args{"--journal", source};
    if (!fichier.empty())
        args.insert(args.end(), {"--enregistre", fichier});
    bench::Child m = lance("microscope", args, bench::Out::Null);
    if (scene == Scene::Demos && source == "--evenements") {
        // The demos that come and go while it watches: alterneur's turns,
        // dormeur woken by a signal.
        programmes.push_back(lance("alterneur", {}));
        bench::Child d = lance("dormeur", {});
        bench::wait_ready(d.pid, SIGUSR1, true);
        kill(d.pid, SIGUSR1);
        bench::reap(d);
    }
    // Its start (loading the BPF programs, the first sample) is counted
    // apart: from then on, what watching costs.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto t1 = std::chrono::steady_clock::now();
    c.depart = tempsProcesseur(m.pid);
    double bpf1 = source == "--evenements" ? tempsBpf(m.pid) : -1;
    std::this_thread::sleep_for(std::chrono::duration<double>(fenetre));
    double cpu2 = tempsProcesseur(m.pid);
    double bpf2 = source == "--evenements" ? tempsBpf(m.pid) : -1;
    auto t2 = std::chrono::steady_clock::now();
    if (bpf1 >= 0 && bpf2 >= 0)
        c.bpf = bpf2 - bpf1;
    kill(m.pid, SIGTERM);
    bench::Ended fin = bench::reap(m);
    if (fin.status == 1)
        c.refus = "the kernel refuses the events here";
    c.mur = std::chrono::duration<double>(t2 - t1).count();
    c.cpu = cpu2 - c.depart;
    for (const bench::Child& p : programmes)
        kill(p.pid, SIGKILL);
    for (bench::Child& p : programmes)
        bench::reap(p);
    return c;
}

// The journal's lines with their arrival time, read by a thread.
struct Journal {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<double, std::string>> lignes;
    bool fin = false;
};

std::vector<double> mesureDelai(int n, const std::string& source)
{
    unshare(CLONE_NEWIPC);
    int id = semget(414, 1, 0666 | IPC_CREAT);
    semctl(id, 0, SETVAL, 0);
    bench::Child m = lance("microscope", {"--journal", source}, bench::Out::Pipe);
    if (m.out < 0)
        return {};
    Journal j;
    std::thread lecteur([&] {
        std::string reste;
        char tampon[4096];
        for (ssize_t r; (r = read(m.out, tampon, sizeof tampon)) > 0;) {
            double t = maintenant();
            reste.append(tampon, static_cast<size_t>(r));
            std::lock_guard<std::mutex> l(j.mu);
            for (size_t f; (f = reste.find('\n')) != std::string::npos; reste.erase(0, f + 1))
                j.lignes.emplace_back(t, reste.substr(0, f));
            j.cv.notify_all();
        }
        std::lock_guard<std::mutex> l(j.mu);
        j.fin = true;
        j.cv.notify_all();
    });
    // Waits for the next line holding `texte` after line `depuis`; its time.
    size_t vu = 0;
    auto attend = [&](const std::string& texte) -> double {
        std::unique_lock<std::mutex> l(j.mu);
        double t = -1;
        j.cv.wait_for(l, std::chrono::seconds(3), [&] {
            for (; vu < j.lignes.size(); ++vu)
                if (j.lignes[vu].second.find(texte) != std::string::npos) {
                    t = j.lignes[vu++].first;
                    return true;
                }
            return j.fin;
        });
        return t;
    };
    attend("segment 115");
    Semaphore jeton(414);
    std::mt19937 hasard(std::random_device{}());
    std::uniform_int_distribution<int> phase(0, kPeriodeMs - 1);
    std::vector<double> delais;
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodeMs + phase(hasard)));
        jeton.V(1);
        double donne = maintenant();  // where the toolkit stamps its trace line
        double vu_a = attend("semaphore 414 : valeur 0 -> 1");
        if (vu_a > 0)
            delais.push_back(vu_a - donne);
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(hasard)));
        jeton.P(1);
        attend("semaphore 414 : valeur 1 -> 0");
    }
    kill(m.pid, SIGTERM);
    lecteur.join();  // the journal's end of file, before reap closes the pipe
    bench::reap(m);
    return delais;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::lround(q * static_cast<double>(v.size() - 1)))];
}

}  // namespace

int main(int argc, char** argv)
{
    bool rapide = false;
    std::string sortie;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick")
            rapide = true;
        else if (a == "--out" && i + 1 < argc)
            sortie = argv[++i];
        else {
            fprintf(stderr, "usage: bench_microscope [--quick] [--out FILE]\n");
            return 2;
        }
    }
    if (!bench::enter_private_ipc()) {
        perror("bench_microscope: no private IPC namespace");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    // The BPF programs' own time is counted only while statistics are on.
    std::string stats = bench::read_file("/proc/sys/kernel/bpf_stats_enabled");
    auto ecrisStats = [](const std::string& v) {
        if (FILE* f = fopen("/proc/sys/kernel/bpf_stats_enabled", "w")) {
            fputs(v.c_str(), f);
            fclose(f);
        }
    };
    ecrisStats("1");

    const double fenetre = rapide ? 5 : 15;
    Cout c = mesureCout(fenetre, "--echantillons", Scene::Demos);
    char modele[] = "/tmp/bench-enregistrement-XXXXXX";
    int fd = mkstemp(modele);
    if (fd >= 0)
        close(fd);
    Cout enr = fd >= 0 ? mesureCout(fenetre, "--echantillons", Scene::Demos, 0, modele) : Cout{};
    struct stat taille {};
    stat(modele, &taille);
    unlink(modele);
    Cout cl = mesureCout(fenetre, "--echantillons", Scene::LecteursBloques);
    Cout deuxCents = mesureCout(fenetre, "--echantillons", Scene::LecteursBloques, 200, "", 200);
    Cout mille = mesureCout(fenetre, "--echantillons", Scene::LecteursBloques, 1000);
    Cout e = mesureCout(fenetre, "--evenements", Scene::Demos);
    Cout el = mesureCout(fenetre, "--evenements", Scene::LecteursBloques);
    Cout el20 = mesureCout(fenetre, "--evenements", Scene::LecteursBloques, 20);
    Cout eDeuxCents = mesureCout(fenetre, "--evenements", Scene::LecteursBloques, 200, "", 200);
    Cout eMille = mesureCout(fenetre, "--evenements", Scene::LecteursBloques, 1000);
    std::vector<double> d = mesureDelai(rapide ? 10 : 40, "--echantillons");
    std::vector<double> de =
        e.refus.empty() ? mesureDelai(rapide ? 10 : 40, "--evenements") : std::vector<double>{};
    if (!stats.empty())
        ecrisStats(stats.substr(0, 1));
    double pourcent = 100 * c.cpu / c.mur;
    double mediane = quantile(d, 0.5) * 1000;

    char l1[512], l2[512];
    snprintf(l1, sizeof l1,
             "| microscope: processor time, default period, beside `tamponlifo` and five "
             "`redacteur` | %.2f %% of a core (%.3f s over %.1f s) | %d processes in /proc | "
             "≤ 1 %% of a core | %s |",
             pourcent, c.cpu, c.mur, c.vus, pourcent <= 1 ? "met" : "**missed**");
    snprintf(l2, sizeof l2,
             "| microscope: a give on 414 → its journal line | median %.1f ms, 90th %.1f ms "
             "(n=%zu) | period %d ms | median ≤ %d ms | %s |",
             mediane, quantile(d, 0.9) * 1000, d.size(), kPeriodeMs, 2 * kPeriodeMs,
             mediane >= 0 && mediane <= 2 * kPeriodeMs ? "met" : "**missed**");
    char l3[512];
    double pourcent_e = enr.mur > 0 ? 100 * enr.cpu / enr.mur : -1;
    snprintf(l3, sizeof l3,
             "| microscope --enregistre: processor time, default period, the same programs | "
             "%.2f %% of a core (%.3f s over %.1f s), %.0f kB recorded | without recording: "
             "%.2f %% | ≤ 1 %% of a core | %s |",
             pourcent_e, enr.cpu, enr.mur, static_cast<double>(taille.st_size) / 1024, pourcent,
             pourcent_e >= 0 && pourcent_e <= 1 ? "met" : "**missed**");
    std::string lignes = std::string(l1) + "\n" + l3 + "\n" + l2 + "\n";
    char l[640];
    snprintf(l, sizeof l,
             "| microscope: processor time, default period, beside 200 `lecteur` blocked on 417 "
             "| %.2f %% of a core (%.3f s over %.1f s) | %d processes in /proc | "
             "≤ 1 %% of a core | %s |\n",
             100 * cl.cpu / cl.mur, cl.cpu, cl.mur, cl.vus,
             100 * cl.cpu / cl.mur <= 1 ? "met" : "**missed**");
    lignes += l;
    for (const auto& [quoi, x, cible] :
         {std::tuple{"200 `lecteur` blocked on 417 and 200 other processes", deuxCents, 3.0},
          std::tuple{"1,000 `lecteur` blocked on 417", mille, 10.0}}) {
        double p = 100 * x.cpu / x.mur;
        snprintf(l, sizeof l,
                 "| microscope: processor time, default period, beside %s | %.2f %% of a core "
                 "(%.3f s over %.1f s) | %d processes in /proc | ≤ %.0f %% of a core | %s |\n",
                 quoi, p, x.cpu, x.mur, x.vus, cible, p <= cible ? "met" : "**missed**");
        lignes += l;
    }
    auto evenements = [&](const char* quoi, const Cout& x, double cible = 1) {
        if (!x.refus.empty()) {
            snprintf(l, sizeof l,
                     "| microscope on events: %s | — | — | ≤ %.0f %% of a core | %s |\n", quoi,
                     cible, x.refus.c_str());
            return;
        }
        double p = 100 * x.cpu / x.mur;
        std::string noyau =
            x.bpf < 0 ? "BPF programs: not counted"
                      : bench::format("its BPF programs in the kernel: %.3f %% of a core (%.3f s)",
                                      100 * x.bpf / x.mur, x.bpf);
        snprintf(l, sizeof l,
                 "| microscope on events: processor time beside %s | %.2f %% of a core (%.3f s "
                 "over %.1f s; its start %.3f s more) | %s; %d processes in /proc | ≤ %.0f %% "
                 "of a core | %s |\n",
                 quoi, p, x.cpu, x.mur, x.depart, noyau.c_str(), x.vus, cible,
                 p <= cible ? "met" : "**missed**");
    };
    evenements("the demos (`tamponlifo`, five `redacteur`, `alterneur`, `dormeur` signalled)", e);
    lignes += l;
    evenements("200 `lecteur` blocked on 417", el);
    lignes += l;
    evenements("20 `lecteur` blocked on 417 (the same, ten times fewer)", el20);
    lignes += l;
    evenements("200 `lecteur` blocked on 417 and 200 other processes", eDeuxCents, 3);
    lignes += l;
    evenements("1,000 `lecteur` blocked on 417", eMille, 10);
    lignes += l;
    if (de.empty()) {
        snprintf(l, sizeof l,
                 "| microscope on events: a give on 414 → its journal line | — | — | "
                 "each ≤ 20 ms | %s |\n",
                 e.refus.empty() ? "no line came" : e.refus.c_str());
    } else {
        double pire = *std::max_element(de.begin(), de.end()) * 1000;
        snprintf(
            l, sizeof l,
            "| microscope on events: a give on 414 → its journal line | median %.2f ms, 90th "
            "%.2f ms, worst %.2f ms (n=%zu) | sampling: median %.1f ms | each ≤ 20 ms | %s |\n",
            quantile(de, 0.5) * 1000, quantile(de, 0.9) * 1000, pire, de.size(), mediane,
            pire <= 20 ? "met" : "**missed**");
    }
    lignes += l;
    std::string table = "| Benchmark | Measured | Reference | Target | Result |\n"
                        "|---|---|---|---|---|\n" +
                        lignes;
    fputs(table.c_str(), stdout);
    if (!sortie.empty()) {
        FILE* f = fopen(sortie.c_str(), "w");
        if (!f) {
            perror(("bench_microscope: " + sortie).c_str());
            return 1;
        }
        char quand[64];
        time_t t = time(nullptr);
        tm utc;
        strftime(quand, sizeof quand, "%Y-%m-%d %H:%M UTC", gmtime_r(&t, &utc));
        double charge[1] = {0};
        getloadavg(charge, 1);
        fprintf(f,
                "# Benchmark results: microscope\n\n"
                "Written by `build/bench/bench_microscope --out bench/MICROSCOPE.md`. The cost is\n"
                "the microscope's own processor time (`wait4` rusage) over its wall time, in the\n"
                "same run as the programs it watches; on events, the time its BPF programs ran\n"
                "in the kernel (`kernel.bpf_stats_enabled`, `bpftool prog show`) is given\n"
                "beside it: that time is spent in the watched tasks and in any task that\n"
                "switches or wakes on the machine. The delay runs from a give on 414, stamped\n"
                "right after its `semop` as the toolkit's trace line is, to the arrival of the\n"
                "journal line, the gives at random phases of the period.\n\n"
                "Measured on %s, %u cores, load average %.1f at the start; %s run.\n\n%s",
                quand, std::thread::hardware_concurrency(), charge[0], rapide ? "quick" : "full",
                table.c_str());
        fclose(f);
    }
    return 0;
}
