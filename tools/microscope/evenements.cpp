// Loading the kernel side (libbpf, the skeleton built from
// evenements.bpf.c), the watched namespace and processes given to it, and
// its events read from the ring buffer and put on the trace lines' clock.

#include "evenements.h"

#include "lecture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#ifdef MICROSCOPE_EBPF
#include "microscope.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#endif

namespace microscope {

#ifdef MICROSCOPE_EBPF
namespace {

constexpr long kMilliard = 1000000000L;

long long ns(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * kMilliard + t.tv_nsec;
}

// The buffer is local, so the line is copied out as a string. With no newline in the text, find
// gives npos and substr keeps everything.
std::string premiereLigne(const char* chemin)
{
    char tampon[kTailleMax];
    std::string_view t = lisFichier(chemin, tampon);
    return std::string(t.substr(0, t.find('\n')));
}

// The effective capabilities, from /proc/self/status.
uint64_t capacites()
{
    char tampon[kTailleMax];
    std::string_view t = lisFichier("/proc/self/status", tampon);
    size_t i = t.find("CapEff:\t");
    if (i == std::string_view::npos)
        return 0;
    // Skips the 8 characters of the label and takes 16 hexadecimal digits, a 64-bit mask. The copy
    // gives strtoull the terminated string it needs.
    return std::strtoull(std::string(t.substr(i + 8, 16)).c_str(), nullptr, 16);
}

// Gathers what raison() needs to choose its line. The error comes in by value, so the file reads
// and stat calls made here cannot overwrite the errno of the failed step.
Contexte contexte(int erreur, const char* etape)
{
    Contexte c;
    c.erreur = erreur;
    c.etape = etape;
    struct stat st;
    c.btf = stat("/sys/kernel/btf/vmlinux", &st) == 0;
    uint64_t cap = capacites();
    auto a = [&](int n) { return (cap >> n & 1) != 0; };
    c.privilegie = a(21) || (a(38) && a(39));  // CAP_SYS_ADMIN, CAP_PERFMON, CAP_BPF
    // The first user namespace maps every uid to itself.
    std::string carte = premiereLigne("/proc/self/uid_map");
    // Each strtoul moves fin past the number it read. The line "0 0 4294967295" passes the test
    // below; "0 100000 65536", a mapped namespace, fails it on the second number. An empty line
    // would parse as zeros, hence the separate test for it.
    char* fin = carte.data();
    unsigned long debut = std::strtoul(fin, &fin, 10);
    unsigned long vers = std::strtoul(fin, &fin, 10);
    unsigned long n = std::strtoul(fin, &fin, 10);
    c.espace_racine = !carte.empty() && debut == 0 && vers == 0 && n == 4294967295UL;
    std::string v = premiereLigne("/sys/kernel/security/lockdown");
    // The active mode is the one in brackets: in "none [integrity] confidentiality", o is 5 and f
    // is 15, so 9 characters from position 6 give "integrity". Without brackets the field stays
    // empty.
    size_t o = v.find('['), f = v.find(']');
    if (o != std::string::npos && f != std::string::npos && f > o)
        c.verrouillage = v.substr(o + 1, f - o - 1);
    // libbpf finds a tracepoint by its folder in tracefs, under either
    // mount point; a folder it may not read still exists.
    auto existe = [](const char* chemin) {
        struct stat t;
        return stat(chemin, &t) == 0 || errno != ENOENT;
    };
    c.tracefs = existe("/sys/kernel/tracing/events") || existe("/sys/kernel/debug/tracing/events");
    return c;
}

}  // namespace
#endif

std::string raison(const Contexte& c)
{
    // The first cause that matches wins, so the order of these tests counts. An error of 0 means
    // that no step was tried, as in a default Contexte.
    if (c.erreur == 0)
        return "construit sans eBPF ; pour les avoir : apt-get install libbpf-dev bpftool clang, "
               "puis reconstruire";
    if (!c.btf)
        return "le noyau n a pas de BTF (/sys/kernel/btf/vmlinux absent) ; pour les avoir : un noyau "
               "construit avec CONFIG_DEBUG_INFO_BTF";
    if (c.erreur == ENOSYS)
        return "bpf() absent du noyau ; pour les avoir : un noyau construit avec CONFIG_BPF_SYSCALL";
    // From the most specific cause to the least: lockdown comes first because it refuses even a
    // privileged process, and the namespace is tested after the capabilities because root inside a
    // user namespace can show them all in CapEff. What is left is only a supposition, hence the
    // question mark in its text.
    if (c.erreur == EPERM || c.erreur == EACCES) {
        if (c.verrouillage == "confidentiality")
            return "bpf() refuse, noyau verrouille (lockdown confidentiality) ; pour les avoir : un "
                   "noyau sans ce verrouillage";
        if (!c.privilegie)
            return "bpf() refuse, ni root ni CAP_BPF et CAP_PERFMON ; pour les avoir : sudo microscope";
        if (!c.espace_racine)
            return "bpf() refuse, root d un espace de noms utilisateur seulement ; pour les avoir : "
                   "root hors de cet espace (sudo microscope)";
        return "bpf() refuse a root, un conteneur qui l interdit ? ; pour les avoir : root hors du "
               "conteneur, ou un conteneur qui permet bpf()";
    }
    if (c.etape == "attache" && c.erreur == ENOENT && !c.tracefs)
        return "tracefs n est pas monte (/sys/kernel/tracing/events absent) ; pour les avoir : "
               "mount -t tracefs nodev /sys/kernel/tracing";
    return c.etape + " : " + strerror(c.erreur) +
           " ; pour les avoir : root sur un noyau Linux recent avec BTF";
}

#ifndef MICROSCOPE_EBPF

// Defined even though empty: the unique_ptr needs a complete type where the destructor is
// generated.
struct SourceNoyau::Etat {};

// The default context has an error of 0, so refus_ is never empty here and active() stays false.
SourceNoyau::SourceNoyau() : refus_(raison(Contexte{}))
{
}
SourceNoyau::~SourceNoyau() = default;
int SourceNoyau::descripteur() const
{
    // poll() ignores a negative descriptor, so the caller may pass this one on as it is.
    return -1;
}
std::vector<Recu> SourceNoyau::recois()
{
    return {};
}
uint64_t SourceNoyau::perdus()
{
    return 0;
}
void SourceNoyau::surveille(pid_t)
{
}
void SourceNoyau::endormi(pid_t)
{
}
std::string SourceNoyau::horloge() const
{
    return "";
}

#else

// State shared by the ring buffer's callback and the methods. libbpf keeps its address as the
// callback's context, so it must not move while anneau exists.
struct SourceNoyau::Etat {
    microscope_bpf* squelette = nullptr;
    ring_buffer* anneau = nullptr;
    std::vector<Recu> recus;
    bool tai = false;
    long long decalage = 0;  // time of day minus the BPF clock, in ns
    double incertitude = 0;  // of the offset, in ns
    uint64_t perdus_vus = 0;

    // Time of day minus the kernel's clock: for TAI a whole number of
    // seconds (exact); for the monotonic clock, the narrowest of a few reads
    // between two reads of the time of day.
    void mesure()
    {
        if (tai) {
            timespec r, a;
            clock_gettime(CLOCK_REALTIME, &r);
            clock_gettime(CLOCK_TAI, &a);
            // The two clocks are read one after the other, so their difference is slightly off a
            // whole second: about -37.0000002 s becomes -37 s, and the delay between the reads
            // vanishes.
            decalage = std::llround(static_cast<double>(ns(r) - ns(a)) / kMilliard) * kMilliard;
            incertitude = 0;
            return;
        }
        long long meilleur = -1;
        for (int i = 0; i < 5; ++i) {
            timespec r1, m, r2;
            clock_gettime(CLOCK_REALTIME, &r1);
            clock_gettime(CLOCK_MONOTONIC, &m);
            clock_gettime(CLOCK_REALTIME, &r2);
            long long largeur = ns(r2) - ns(r1);
            if (meilleur < 0 || largeur < meilleur) {
                meilleur = largeur;
                // The monotonic read lies somewhere between r1 and r2, so it is paired with their
                // midpoint. With r1 = 1000, m = 400 and r2 = 1200, the offset is 1100 - 400 = 700,
                // wrong by at most 100, half the width.
                decalage = ns(r1) + largeur / 2 - ns(m);
            }
        }
        incertitude = static_cast<double>(meilleur) / 2;
    }

    // Called by ring_buffer__consume once per record, with the Etat given to ring_buffer__new.
    // Returning 0 lets the reading go on, where a negative value would stop it.
    static int recu(void* ctx, void* donnees, size_t taille)
    {
        auto* e = static_cast<Etat*>(ctx);
        if (taille < sizeof(evenement))
            return 0;
        Recu r{};
        // Copied because the record belongs to the ring buffer, which may reuse its space once
        // this callback returns.
        memcpy(&r.e, donnees, sizeof r.e);
        long long t = static_cast<long long>(r.e.t) + e->decalage;
        r.quand.tv_sec = static_cast<time_t>(t / kMilliard);
        r.quand.tv_nsec = static_cast<long>(t % kMilliard);
        e->recus.push_back(r);
        return 0;
    }
};

namespace {

int silence(libbpf_print_level, const char*, va_list)
{
    return 0;
}

}  // namespace

// Each step that fails fills refus_ and returns, which leaves active() false; the destructor then
// frees whatever had been opened.
SourceNoyau::SourceNoyau() : etat_(std::make_unique<Etat>())
{
    libbpf_set_print(silence);
    struct stat ns_ipc;
    // ns_ipc only serves to test that the file exists here; the next stat fills it with the
    // namespace's inode.
    if (stat("/sys/kernel/btf/vmlinux", &ns_ipc) != 0) {
        refus_ = raison(contexte(ENOENT, "btf"));
        return;
    }
    if (stat("/proc/self/ns/ipc", &ns_ipc) != 0) {
        refus_ = raison(contexte(errno, "/proc/self/ns/ipc"));
        return;
    }
    Etat& e = *etat_;
    e.squelette = microscope_bpf__open();
    if (!e.squelette) {
        refus_ = raison(contexte(errno, "bpf"));
        return;
    }
    e.tai =
        libbpf_probe_bpf_helper(BPF_PROG_TYPE_TRACEPOINT, BPF_FUNC_ktime_get_tai_ns, nullptr) == 1;
    // These constants must be set between open and load, since loading freezes them. The inode is
    // what dans_espace() compares, and the verifier can drop the branch of maintenant() that tai
    // rules out, along with a helper the kernel may not have.
    e.squelette->rodata->espace = static_cast<__u32>(ns_ipc.st_ino);
    e.squelette->rodata->moi = static_cast<__u32>(getpid());
    e.squelette->rodata->tai = e.tai;
    int rc = microscope_bpf__load(e.squelette);
    if (rc != 0) {
        refus_ = raison(contexte(-rc, "bpf"));
        return;
    }
    int programmes = bpf_map__fd(e.squelette->maps.programmes);
    for (const char* p : kProgrammes) {
        // The map compares all 16 bytes of a key, so those after the name must be zero. Longer
        // names are cut to 15 characters, the length of a comm. Filling the map before attaching
        // lets the first exec seen find its name.
        char nom[16] = {};
        snprintf(nom, sizeof nom, "%s", p);
        __u8 un = 1;
        bpf_map_update_elem(programmes, nom, &un, BPF_ANY);
    }
    rc = microscope_bpf__attach(e.squelette);
    if (rc != 0) {
        refus_ = raison(contexte(-rc, "attache"));
        return;
    }
    e.anneau = ring_buffer__new(bpf_map__fd(e.squelette->maps.evenements), Etat::recu, &e, nullptr);
    if (!e.anneau) {
        refus_ = raison(contexte(errno, "ring_buffer"));
        return;
    }
    // With the TAI clock this is the only measure; otherwise recois() repeats it.
    e.mesure();
}

SourceNoyau::~SourceNoyau()
{
    // The ring buffer goes first, as it reads a map that the skeleton owns. Either may be null
    // after a failed construction.
    if (etat_->anneau)
        ring_buffer__free(etat_->anneau);
    if (etat_->squelette)
        microscope_bpf__destroy(etat_->squelette);
}

int SourceNoyau::descripteur() const
{
    return etat_->anneau ? ring_buffer__epoll_fd(etat_->anneau) : -1;
}

std::vector<Recu> SourceNoyau::recois()
{
    Etat& e = *etat_;
    // The previous call moved the vector out, so it is cleared to start from a known state.
    e.recus.clear();
    if (!active())
        return {};
    if (!e.tai)
        e.mesure();  // again at each read: a step of the time of day moves it
    // Runs recu() on this thread for each waiting record, with the offset as it stands now, and
    // does not block.
    ring_buffer__consume(e.anneau);
    // Stamped on each processor before the reservation: a few may come in
    // another order than their stamps.
    std::stable_sort(e.recus.begin(), e.recus.end(),
                     [](const Recu& a, const Recu& b) { return a.e.t < b.e.t; });
    // recus is a member reached by reference, so without the move it would be copied.
    return std::move(e.recus);
}

uint64_t SourceNoyau::perdus()
{
    if (!active())
        return 0;
    // The kernel side only ever adds to this counter, so the difference from the last value seen
    // is what is new: 12, then 15, gives 3.
    uint64_t n = __atomic_load_n(&etat_->squelette->bss->perdus, __ATOMIC_RELAXED);
    uint64_t nouveaux = n - etat_->perdus_vus;
    etat_->perdus_vus = n;
    return nouveaux;
}

void SourceNoyau::surveille(pid_t pid)
{
    if (!active())
        return;
    __u32 cle = static_cast<__u32>(pid);
    __u8 un = 1;
    bpf_map_update_elem(bpf_map__fd(etat_->squelette->maps.surveilles), &cle, &un, BPF_ANY);
}

// Serves a thread that fell asleep before the programs could see it. Its next wake removes the
// entry and sends one event, just as for a sleep recorded by sched_switch.
void SourceNoyau::endormi(pid_t tid)
{
    if (!active())
        return;
    __u32 cle = static_cast<__u32>(tid);
    __u8 un = 1;
    bpf_map_update_elem(bpf_map__fd(etat_->squelette->maps.endormis), &cle, &un, BPF_ANY);
}

std::string SourceNoyau::horloge() const
{
    if (!active())
        return "";
    if (etat_->tai)
        return "horloge TAI du noyau, exacte a la nanoseconde";
    char s[96];
    snprintf(s, sizeof s, "horloge monotone du noyau, decalage mesure a %.0f ns pres",
             etat_->incertitude);
    return s;
}

#endif

}  // namespace microscope
