#ifndef CHRONOGRAMME_RECORDING_H
#define CHRONOGRAMME_RECORDING_H

// Reading a recording of the kernel's side (microscope --enregistre): one
// JSON object per line, a header first. Lines are read as untrusted input:
// each one bounded, its values flat (one level of nesting, for "attend"),
// and whatever is unknown skipped, so that records of a later source or
// fields added later are left aside.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace chrono {

// What a thread does, as the kernel saw it.
enum class Seen : std::uint8_t {
    Absent,
    Alive,      // running, or asleep in anything but the waits below
    Token,      // in a semop on 414
    Counter,    // in a semop on 416
    Queue,      // in a semop on 417
    Semaphore,  // in a semop on another semaphore
    Mutex,      // in a futex wait on a contended mutex
    Signal,     // in pause, sigsuspend or sigtimedwait
};

// One line of a recording, its fields as read.
struct Record {
    std::int64_t us = 0;
    bool window = false;  // "depuis": a number
    bool before = false;  // "depuis": null, already so when it began
    std::int64_t since = 0;
    std::string what;  // "quoi", or "" for the header
    std::string format, source, program, name, state, call;
    std::int64_t version = -1, period = 0, key = -1, pid = 0, ppid = 0, tid = 0;
    std::int64_t value = 0, waiting = 0, attaches = 0, last_pid = 0, wait_key = -1;
    bool present = false, semaphore = true, readable = true, waits = false, mutex = false;
    bool has_readers = false;
    std::int64_t readers = 0;
    std::vector<std::string> pending, blocked;
};

// Parses one line; false when it is no JSON object of this shape (too deep,
// unended, a value of the wrong kind for a known field).
bool parse_record(std::string_view line, Record& r);

// A thread over the recording: its states, each from the window in which it
// was seen to begin.
struct Observation {
    std::int64_t since, us;  // since == us: an exact instant
    Seen seen;
    bool before;  // already so when the recording began
};
struct Task {
    int pid = 0, tid = 0;
    std::size_t process = 0;  // index into Kernel::processes
    std::string name;         // the thread's name in the kernel
    std::vector<Observation> states;
    bool ended = false;
    std::int64_t end_since = 0, end_us = 0;  // when it was seen gone
};
struct Process {
    int pid = 0, ppid = 0;
    std::string program;
    std::int64_t first = 0;  // stamp of its first record
    bool ended = false;
    std::int64_t end_us = 0;
    // Pending signals (names joined by ", ", "" for none), from each stamp on.
    std::vector<std::pair<std::int64_t, std::string>> pending;
};
// A value seen at a stamp; absent when the object was not there.
struct Value {
    std::int64_t us;
    int value;
    int waiting;
    bool present;
};

struct Kernel {
    std::int64_t first = 0, last = 0;  // the stamps of the recordings
    bool any = false;
    int period_ms = 0;
    std::string source;  // of the first recording: "echantillons", or another
    std::vector<Process> processes;
    std::vector<Task> tasks;
    std::map<int, std::vector<Value>> values;  // by key; 115 holds nbLecteurs
    std::uint64_t skipped = 0;                 // lines not understood
    std::string first_skipped;                 // "file, ligne N"
};

// Reads one recording into `k`; on failure prints a French line on
// standard error and returns false (unreadable, or no header of this format
// and version).
bool read_recording(const std::string& file, Kernel& k);

// The same from bytes handed a piece at a time (for the fuzz target too):
// finish() is false when no header of this format and version came first.
class RecordingReader {
public:
    RecordingReader(const std::string& name, Kernel& k);
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;
    void feed(const char* data, std::size_t n);
    bool finish();

private:
    struct Folding;
    std::unique_ptr<Folding> f_;
};

// The key and name of a kernel wait: "le jeton 414"...
const char* seen_words(Seen s);

// What the legends say of the recording: "vu par microscope, un echantillon
// toutes les 100 ms".
std::string kernel_source(const Kernel& k);

}  // namespace chrono

#endif
