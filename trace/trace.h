#ifndef TRACE_TRACE_H
#define TRACE_TRACE_H

// The one reader of the programs' trace lines: both stamps ("s : S: ms : U: "
// of the toolkit, "S:U: " of tamponlifo), every program's messages, and the
// actors they speak of with their waits and holds. It reads in one pass, keeps
// at most kMaxLine bytes of a line, and costs the same for each new line
// whatever came before; any bytes are accepted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trace {

// ---- Lines -----------------------------------------------------------------

// Bytes of a line kept; the rest of a longer line is skipped.
constexpr std::size_t kMaxLine = 4096;

// Cuts a byte stream into lines. A '\r' before the '\n' is dropped; a last
// line without '\n' is handed over by finish().
class LineSplitter {
public:
    // Calls f(line, cut) for each line that `data` completes; `cut` tells that
    // the line was longer than kMaxLine and only its start is given.
    template <class F>
    void feed(const char* data, std::size_t n, F&& f)
    {
        const char* end = data + n;
        while (data < end) {
            const char* nl = static_cast<const char*>(
                std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
            const char* stop = nl ? nl : end;
            // A complete line inside the buffer goes out without a copy.
            if (nl && line_.empty() && !cut_ && static_cast<std::size_t>(nl - data) <= kMaxLine) {
                std::string_view v(data, static_cast<std::size_t>(nl - data));
                if (!v.empty() && v.back() == '\r')
                    v.remove_suffix(1);
                f(v, false);
                data = nl + 1;
                continue;
            }
            std::size_t room = kMaxLine - line_.size();
            std::size_t len = static_cast<std::size_t>(stop - data);
            line_.append(data, std::min(len, room));
            if (len > room)
                cut_ = true;
            if (nl)
                hand(f);
            data = nl ? nl + 1 : end;
        }
    }
    // Hands over what is left after the last '\n', if anything.
    template <class F>
    void finish(F&& f)
    {
        if (!line_.empty() || cut_)
            hand(f);
    }

private:
    template <class F>
    void hand(F& f)
    {
        std::string_view v(line_);
        if (!v.empty() && v.back() == '\r')
            v.remove_suffix(1);
        f(v, cut_);
        line_.clear();
        cut_ = false;
    }
    std::string line_;
    bool cut_ = false;
};

// ---- Stamps ----------------------------------------------------------------

enum class Prefix { Toolkit, Threads };

// Stamps are kept in microseconds: seconds up to kMaxSeconds fit.
constexpr std::int64_t kMaxSeconds = 9'000'000'000'000;

enum class Stamp {
    None,        // the line does not start with a stamp of either form
    OutOfRange,  // a stamp's shape, but negative seconds, more than kMaxSeconds,
                 // or a sub-second part of a million or more
    Ok,
};

struct Stamped {
    Prefix prefix = Prefix::Toolkit;
    std::int64_t us = 0;       // microseconds since the epoch
    std::string_view message;  // what follows the prefix
};

// Reads the stamp at the start of `line`; fills `out` unless None.
Stamp parse_stamp(std::string_view line, Stamped& out);

// ---- Messages --------------------------------------------------------------

enum class Program { Alterneur, Redacteur, Lecteur, Tamponlifo };

enum class What {
    // alterneur: "(%i) Semaphore pris|rendu par le Processus pere|fils (%i) "
    Taken,
    Given,
    // redacteur, in the order of its lines
    QueueWait,    // "j attends un access a la file d attente"
    TokenWait,    // "j'attends un jeton semaphore"
    TokenTaken,   // "jai pris un jeton dans le semaphore"
    Writes,       // "Redacteur (pid=%i) ecrit..."
    MemoryState,  // "etat de la memoire partagee: nbLecteurs=%i"
    WriteDone,    // "Redacteur (pid=%i) a fini d?ecrire..."
    // lecteur, in the order of its lines
    ReaderQueue,    // "Lecteur (pid=%i) attend la file d attente"
    ReaderCounter,  // "... attend le compteur des lecteurs"
    ReaderFirst,    // "... premier lecteur, attend le jeton"
    Reads,          // "... lit... nbLecteurs=%i"
    ReadDone,       // "... a fini de lire"
    ReaderLast,     // "... dernier lecteur, rend le jeton"
    // tamponlifo
    ThreadStart,  // "debut du thread producteur|consommateur %s "
    LockAsked,    // "... %s demande P(mutex)..."
    LockGot,      // "... %s obtient P(mutex)..."
    Works,        // "%s depose..." or "%s retire..."
    FoundFull,    // "%s trouve le tampon plein, rien n est depose."
    FoundEmpty,   // "%s trouve le tampon vide, rien n est retire."
    WorkDone,     // "%s a fini de deposer." or "%s a fini de retirer..."
    UnlockAsked,  // "... %s demande V(mutex)..."
    UnlockDone,   // "... %s obtient V(mutex)..."
    ThreadEnd,    // "fin du thread producteur|consommateur %s"
};

struct Message {
    Program program = Program::Alterneur;
    What what = What::Taken;
    int pid = 0;            // 0 where the line names none
    int number = 0;         // alterneur's pass, or nbLecteurs
    bool father = false;    // alterneur: the father's line
    bool deposit = false;   // tamponlifo Works/WorkDone: a deposit, not a removal
    std::string_view name;  // tamponlifo: the thread's name
};

// Recognises one message (the text after the stamp, line end removed).
bool classify(std::string_view message, Message& out);

// ---- Actors ----------------------------------------------------------------

enum class State : std::uint8_t {
    Absent,   // not running, or not known to run
    Alive,    // running, neither waiting nor holding
    Waiting,  // asked for the token or the mutex
    Holding,  // holds the token or the mutex alone
    Sharing,  // reads: holds the token with the other readers
};

struct Actor {
    Program program = Program::Alterneur;
    std::size_t source = 0;  // the input it was first read from
    int pid = 0;             // 0 until a line gives it
    bool father = false;     // alterneur's father
    std::string name;        // tamponlifo: the thread's name
    int rank = 100;          // tamponlifo: place in the creation order
    std::int64_t first = 0;  // stamp of its first state
    State state = State::Absent;
    std::int64_t since = 0;  // stamp of its last change
    bool seen = false;       // has had a state
};

// Receives the changes, in the order of the lines.
class Sink {
public:
    virtual ~Sink() = default;
    // `actor` (an index into Tracker::actors()) is in `s` from `us` on; for one
    // actor `us` never goes back.
    virtual void state(std::size_t actor, std::int64_t us, State s) = 0;
    // The stack of tamponlifo input `source` holds `depth` (0..2) from `us`.
    virtual void stack(std::size_t source, std::int64_t us, int depth);
    // A line that tells something beside the state it may change (a stack
    // found full or empty, the first reader's take, the last reader's give).
    virtual void remark(std::size_t actor, std::int64_t us, What what);
    // Every recognised line, after its changes: the actor it speaks of, its
    // stamp and the whole line as read, for a sink that shows the lines.
    virtual void line(std::size_t actor, std::int64_t us, Prefix prefix, std::string_view text);
};

// Turns recognised lines into the actors' changes.
class Tracker {
public:
    explicit Tracker(Sink& sink) : sink_(sink) {}
    // One recognised line of input `source`; returns the actor it speaks of.
    std::size_t feed(std::size_t source, std::int64_t us, const Message& m);
    Sink& sink() { return sink_; }
    // The end of every input: what is still open lasts up to `end`.
    void finish(std::int64_t end);
    const std::vector<Actor>& actors() const { return actors_; }
    // Lines stamped more than a second before their actor's previous change,
    // drawn at the stamp of that change (files of runs merged out of order).
    std::uint64_t late() const { return late_; }
    // Whether the program's lines say when its actors ask (not alterneur's).
    static bool traces_requests(Program p) { return p != Program::Alterneur; }

private:
    struct PerSource {
        bool alterneur = false;
        std::int64_t alterneur_first = 0;    // alterneur's father is alive from here
        std::deque<std::size_t> writers[3];  // redacteurs waiting for the next line
        int depth = 0;                       // tamponlifo's stack
        bool stack_seen = false;
    };
    PerSource& per_source(std::size_t source);
    std::size_t create(std::size_t source, Program p, std::int64_t us, State s);
    void move(std::size_t actor, std::int64_t us, State s);
    std::size_t alterneur(std::size_t source, std::int64_t us, const Message& m);
    std::size_t redacteur(std::size_t source, std::int64_t us, const Message& m);
    std::size_t writer_at(std::size_t source, int step, std::int64_t us, State s);
    std::size_t lecteur(std::size_t source, std::int64_t us, const Message& m);
    std::size_t tamponlifo(std::size_t source, std::int64_t us, const Message& m);

    Sink& sink_;
    std::vector<Actor> actors_;
    std::vector<int> step_;      // redacteur: 0 queue, 1 token, 2 holds, 3 done
    std::vector<bool> refused_;  // tamponlifo: found the stack full or empty
    std::vector<PerSource> sources_;
    std::unordered_map<std::string, std::size_t> by_key_;    // threads by input and name
    std::unordered_map<std::uint64_t, std::size_t> by_pid_;  // processes by kind, input, pid
    std::uint64_t late_ = 0;
    std::string key_;  // lookup buffer
    static constexpr std::size_t kRecent = 64;
    std::size_t recent_[kRecent] = {};  // threads last found, as index + 1; 0: none
};

// ---- Reading whole inputs --------------------------------------------------

struct Stats {
    std::uint64_t lines = 0;         // lines read
    std::uint64_t recognised = 0;    // trace lines of the programs
    std::uint64_t out_of_range = 0;  // program lines with a stamp out of range
    std::uint64_t cut = 0;           // lines longer than kMaxLine
    std::size_t first_bad_source = 0;
    std::uint64_t first_bad_line = 0;  // 1-based, within its input; 0: none
};

// Lines to stamps to messages to the tracker, counting what it skips.
class Reader {
public:
    explicit Reader(Sink& sink) : tracker_(sink) {}
    // Reads `fd` to its end as input `source`; false on a read error (errno set).
    bool read(int fd, std::size_t source);
    // One line of input `source`, without its line end.
    void line(std::size_t source, std::string_view text, bool cut = false);
    // After the last input: closes what is open at the last stamp.
    void finish();
    bool seen() const { return seen_; }
    std::int64_t first() const { return first_; }  // smallest stamp recognised
    std::int64_t last() const { return last_; }    // largest stamp recognised
    const Stats& stats() const { return stats_; }
    const Tracker& tracker() const { return tracker_; }

private:
    Tracker tracker_;
    Stats stats_;
    std::uint64_t line_in_source_ = 0;
    std::size_t current_source_ = 0;
    bool seen_ = false;
    std::int64_t first_ = 0, last_ = 0;
};

}  // namespace trace

#endif
