#ifndef MICROSCOPE_PROC_H
#define MICROSCOPE_PROC_H

// Parsers of the /proc files the microscope reads. Their input comes from
// outside (any process can name itself anything), so each one takes the text
// as it was read, looks at a bounded number of bytes and lines, never
// recurses, and fails cleanly on what it does not expect.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace microscope {

// The files are read into buffers of this size at most; longer text is cut.
constexpr size_t kTailleMax = 16384;

// /proc/PID/status (or /proc/PID/task/TID/status): the fields used here.
struct Statut {
    std::string nom;           // Name:, at most 15 bytes in the kernel
    char etat = '?';           // State: R, S, D, T, t, Z, X, I
    long tgid = -1;            // Tgid:
    long pid = -1;             // Pid:
    long ppid = -1;            // PPid:
    long uid = -1;             // Uid: (the real one)
    long threads = -1;         // Threads:
    uint64_t pendants = 0;     // SigPnd: pending for this thread
    uint64_t partages = 0;     // ShdPnd: pending for the whole process
    uint64_t bloques = 0;      // SigBlk:
    uint64_t ignores = 0;      // SigIgn:
    uint64_t interceptes = 0;  // SigCgt:
    // voluntary_ctxt_switches: plus nonvoluntary_ctxt_switches:, -1 when
    // absent: unchanged, the thread has not left a processor since.
    long commutations = -1;
};
// Nullopt when the text lacks State or Pid, or a field is malformed.
std::optional<Statut> lisStatut(std::string_view texte);

// /proc/PID/task/TID/stat: the cheaper file, for the other threads.
struct StatThread {
    std::string nom;  // comm, between the first '(' and the last ')'
    char etat = '?';
    uint64_t pendants = 0;  // field 31: the thread's pending signals 1 to 31
};
std::optional<StatThread> lisStat(std::string_view texte);

// /proc/PID/task/TID/syscall.
struct AppelSysteme {
    enum class Genre { EnCours, HorsAppel, Appel } genre = Genre::EnCours;
    long numero = -1;       // the call's number when genre is Appel
    uint64_t args[6] = {};  // its six arguments
};
// "running", "-1 SP PC", or "NR A1 .. A6 SP PC" in hexadecimal.
std::optional<AppelSysteme> lisAppel(std::string_view texte);

// One line of /proc/PID/maps: for a System V segment the path is
// "/SYSV<key in 8 hex digits> (deleted)" and the inode is the segment's id.
struct Projection {
    uint64_t debut = 0;
    uint64_t fin = 0;
    bool lisible = false;  // 'r' permission
    long long inode = -1;
    std::string_view chemin;  // points into the text given
};
std::optional<Projection> lisProjection(std::string_view ligne);

// Signal number of "SIGUSR1"-style names for the signals shown, and back.
const char* nomSignal(int numero);

// A name from /proc may hold any bytes. The code point of the UTF-8
// character at the start of `texte` and its length in bytes; length 0 when
// the bytes there are not well-formed UTF-8 (a lone continuation byte, a cut
// or overlong sequence, a surrogate, beyond U+10FFFF).
struct Caractere {
    uint32_t point = 0;
    size_t longueur = 0;
};
Caractere caractereUtf8(std::string_view texte);

}  // namespace microscope

#endif
