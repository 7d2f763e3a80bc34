// bench_microscope: what watching costs, and how late the journal is.
//
//     bench_microscope [--quick] [--out FILE]
//
// Cost: the microscope's processor time over its wall time, at the default
// period, while tamponlifo and five redacteur run beside it in the same
// private IPC namespace (target: at most 1 % of one core); and with 200
// readers blocked on 417 beside 200 other processes (at most 3 %), and 1,000
// readers blocked (at most 10 %): it reads deeply only what may have
// changed, so its cost must not follow the number of processes. Delay: from a
// give on semaphore 414, stamped right after the semop as the toolkit's
// trace line is, to the arrival of the journal line that reports it (target:
// median at most two periods). The gives fall at random phases of the
// period. A benchmark never fails: a missed target is a row, not a status.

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
#include <sstream>
#include <string>
#include <thread>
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
    int vus = 0;
};

// With `fichier`, the microscope also records to it.
Cout mesureCout(double fenetre, const std::string& fichier = "")
{
    valeur(414, 1);
    valeur(417, 1);
    std::vector<bench::Child> programmes{lance("tamponlifo", {})};
    for (int i = 0; i < 5; ++i)
        programmes.push_back(lance("redacteur", {}));
    Cout c;
    c.vus = processus();
    auto debut = std::chrono::steady_clock::now();
    std::vector<std::string> args{"--journal"};
    if (!fichier.empty())
        args.insert(args.end(), {"--enregistre", fichier});
    bench::Child m = lance("microscope", args);
    std::this_thread::sleep_for(std::chrono::duration<double>(fenetre));
    kill(m.pid, SIGTERM);
    bench::Ended fin = bench::reap(m);
    c.mur = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    c.cpu = static_cast<double>(fin.cpu) / 1e9;
    for (const bench::Child& p : programmes)
        kill(p.pid, SIGKILL);
    for (bench::Child& p : programmes)
        bench::reap(p);
    return c;
}

// User and system time of a running process so far, in seconds.
double cpuDe(pid_t pid)
{
    std::string stat = bench::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t ferme = stat.rfind(')');
    if (ferme == std::string::npos)
        return -1;
    // Fields 14 and 15 (utime, stime) after the name: the 12th and 13th here.
    std::istringstream champs(stat.substr(ferme + 2));
    std::string champ;
    long long u = 0, s = 0;
    for (int i = 1; i <= 13 && champs >> champ; ++i) {
        if (i == 12)
            u = std::stoll(champ);
        if (i == 13)
            s = std::stoll(champ);
    }
    return static_cast<double>(u + s) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Many processes watched: `lecteurs` readers blocked on 417 (at 0) and
// `autres` processes that are none of the programs, all in the bench's
// namespace. The microscope's first second (its first listing of them) is
// left out.
Cout mesureCoutBloques(int lecteurs, int autres, double fenetre)
{
    valeur(414, 1);
    valeur(417, 0);
    std::vector<bench::Child> v;
    for (int i = 0; i < lecteurs; ++i)
        v.push_back(lance("lecteur", {}));
    for (int i = 0; i < autres; ++i)
        v.push_back(bench::spawn({"/bin/sleep", "600"}, bench::In::Null, bench::Out::Null));
    Cout c;
    int id = semget(417, 1, 0666);
    for (int i = 0; i < 6000 && semctl(id, 0, GETNCNT) < lecteurs; ++i)
        bench::pause_ms(10);
    if (semctl(id, 0, GETNCNT) == lecteurs) {
        c.vus = processus();
        bench::Child m = lance("microscope", {"--journal"});
        bench::pause_ms(1000);
        double avant = cpuDe(m.pid);
        auto debut = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(fenetre));
        double apres = cpuDe(m.pid);
        c.mur = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
        c.cpu = avant >= 0 && apres >= 0 ? apres - avant : -1;
        kill(m.pid, SIGTERM);
        bench::reap(m);
    }
    for (const bench::Child& p : v)
        kill(p.pid, SIGKILL);
    for (bench::Child& p : v)
        bench::reap(p);
    return c;
}

std::string ligneBloques(const char* quoi, const Cout& c, double cible)
{
    double pourcent = c.mur > 0 && c.cpu >= 0 ? 100 * c.cpu / c.mur : -1;
    char l[512];
    if (pourcent < 0)
        snprintf(l, sizeof l,
                 "| microscope: processor time, default period, %s | not measured (the readers "
                 "never all blocked) | | ≤ %.0f %% of a core | missing |",
                 quoi, cible);
    else
        snprintf(l, sizeof l,
                 "| microscope: processor time, default period, %s | %.2f %% of a core (%.3f s "
                 "over %.1f s) | %d processes in /proc | ≤ %.0f %% of a core | %s |",
                 quoi, pourcent, c.cpu, c.mur, c.vus, cible,
                 pourcent <= cible ? "met" : "**missed**");
    return l;
}

// The journal's lines with their arrival time, read by a thread.
struct Journal {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<double, std::string>> lignes;
    bool fin = false;
};

std::vector<double> mesureDelai(int n)
{
    int id = semget(414, 1, 0666 | IPC_CREAT);
    semctl(id, 0, SETVAL, 0);
    bench::Child m = lance("microscope", {"--journal"}, bench::Out::Pipe);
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

    Cout c = mesureCout(rapide ? 5 : 15);
    char modele[] = "/tmp/bench-enregistrement-XXXXXX";
    int fd = mkstemp(modele);
    if (fd >= 0)
        close(fd);
    Cout e = fd >= 0 ? mesureCout(rapide ? 5 : 15, modele) : Cout{};
    struct stat taille {};
    stat(modele, &taille);
    unlink(modele);
    Cout mille = mesureCoutBloques(1000, 0, rapide ? 5 : 15);
    Cout deuxCents = mesureCoutBloques(200, 200, rapide ? 5 : 15);
    std::vector<double> d = mesureDelai(rapide ? 10 : 40);
    double pourcent = 100 * c.cpu / c.mur;
    double mediane = quantile(d, 0.5) * 1000;

    char l1[512], l2[512], l3[512];
    double pourcent_e = e.mur > 0 ? 100 * e.cpu / e.mur : -1;
    snprintf(l3, sizeof l3,
             "| microscope --enregistre: processor time, default period, the same programs | "
             "%.2f %% of a core (%.3f s over %.1f s), %.0f kB recorded | without recording: "
             "%.2f %% | ≤ 1 %% of a core | %s |",
             pourcent_e, e.cpu, e.mur, static_cast<double>(taille.st_size) / 1024, pourcent,
             pourcent_e >= 0 && pourcent_e <= 1 ? "met" : "**missed**");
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
    std::string table =
        "| Benchmark | Measured | Reference | Target | Result |\n"
        "|---|---|---|---|---|\n" +
        std::string(l1) + "\n" + l3 + "\n" +
        ligneBloques("200 `lecteur` blocked on 417 and 200 other processes", deuxCents, 3) + "\n" +
        ligneBloques("1,000 `lecteur` blocked on 417", mille, 10) + "\n" + l2 + "\n";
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
                "same run as the programs it watches; with many processes, its user and system\n"
                "time from `/proc` over a window that leaves out its first second (the first\n"
                "listing of them), the readers started with 417 at 0 and the other processes\n"
                "`sleep`. The delay runs from a give on 414, stamped right after its `semop` as\n"
                "the toolkit's trace line is, to the arrival of the journal line, the gives at\n"
                "random phases of the period.\n\n"
                "Measured on %s, %u cores, load average %.1f at the start; %s run.\n\n%s",
                quand, std::thread::hardware_concurrency(), charge[0], rapide ? "quick" : "full",
                table.c_str());
        fclose(f);
    }
    return 0;
}
