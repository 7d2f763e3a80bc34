// A recording read line by line: the header, then the records, each folded
// into the threads, processes and values it speaks of.

#include "recording.h"

#include "draw.h"
#include "model.h"
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace chrono {

namespace {

// Bytes of a string value kept; names from the kernel are at most 15.
constexpr std::size_t kMaxString = 256;

// A single cursor, `i_`, moves forward over the line, and each method returns false at the first
// thing it does not accept, which refuses the whole line. The view is not copied, so the line must
// stay alive while the parser works.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    bool object(Record& r)
    {
        blanks();
        if (!eat('{'))
            return false;
        // Only blanks may follow the closing brace: `{"us":5} x` is refused, while `{}` is a valid
        // object that leaves every field at its default.
        return members<false>(r) && (blanks(), i_ == s_.size());
    }

private:
    // The members of an object; `Inner` for the one level allowed inside,
    // whose values are no objects: the depth is bounded by the types.
    template <bool Inner>
    bool members(Record& r)
    {
        // The opening brace has been consumed by the caller. After a comma the loop asks for a key
        // again, so `{"us":5,}` fails on the brace where a string is due. A key given twice is
        // accepted, the later value replacing the earlier one.
        blanks();
        if (eat('}'))
            return true;
        while (true) {
            std::string key;
            blanks();
            if (!string(key))
                return false;
            blanks();
            if (!eat(':'))
                return false;
            blanks();
            if (!value<Inner>(r, key))
                return false;
            blanks();
            if (eat('}'))
                return true;
            if (!eat(','))
                return false;
        }
    }

    // Chooses by the first character, with the cursor already on it. A value under an unknown key
    // is still parsed to its end, because the cursor has to reach the next comma or brace; it is
    // then dropped.
    template <bool Inner>
    bool value(Record& r, const std::string& key)
    {
        const bool inner = Inner;
        if (i_ >= s_.size())
            return false;
        char c = s_[i_];
        if (c == '"') {
            std::string v;
            if (!string(v))
                return false;
            text(r, key, inner, v);
            return true;
        }
        if (c == '{') {
            // Only "attend" holds an object, and only at the top.
            ++i_;
            // object_in() parses with `members<true>`, so this refusal is what stops the
            // recursion: a line of a thousand opening braces fails at the second level instead of
            // using up the stack.
            if constexpr (Inner) {
                return false;
            } else {
                return object_in(r, key);
            }
        }
        // Arrays hold strings only: `[]` and `["A","B"]` pass, `[1]` refuses the line, even under
        // a key that nothing uses.
        if (c == '[') {
            ++i_;
            std::vector<std::string> items;
            blanks();
            if (!eat(']')) {
                while (true) {
                    blanks();
                    std::string v;
                    if (!string(v))
                        return false;
                    // Items past the 64th are read and dropped, so a long list costs no memory and
                    // does not refuse the line.
                    if (items.size() < 64)
                        items.push_back(v);
                    blanks();
                    if (eat(']'))
                        break;
                    if (!eat(','))
                        return false;
                }
            }
            // "en_attente" has two forms: a list of names here, kept in `pending`, and a number in
            // the table below, kept in `waiting`.
            if (!inner && key == "en_attente")
                r.pending = items;
            else if (!inner && key == "bloques")
                r.blocked = items;
            return true;
        }
        // word() leaves the cursor in place when it does not match, so these tests can follow one
        // another and fall through to number().
        if (word("null")) {
            if (!inner && key == "depuis")
                r.before = true;
            if (inner && key == "cle")
                r.wait_key = -1;
            return true;
        }
        if (word("true") || word("false")) {
            // The word is already consumed, so its last two letters tell which one it was: "true"
            // ends in "ue", "false" in "se".
            bool b = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
            if (inner && key == "mutex")
                r.mutex = b;
            else if (!inner && key == "present")
                r.present = b;
            else if (!inner && key == "lisible")
                r.readable = b;
            return true;
        }
        std::int64_t n = 0;
        if (!number(n))
            return false;
        if (inner) {
            if (key == "cle")
                r.wait_key = n;
            return true;
        }
        // Maps a key to the member that receives its number. A new integer field of the top level
        // needs only a line here and a member in Record; a key that is not listed changes nothing.
        static const std::pair<const char*, std::int64_t Record::*> fields[] = {
            {"us", &Record::us},
            {"version", &Record::version},
            {"periode_ms", &Record::period},
            {"cle", &Record::key},
            {"pid", &Record::pid},
            {"ppid", &Record::ppid},
            {"tid", &Record::tid},
            {"valeur", &Record::value},
            {"en_attente", &Record::waiting},
            {"attachements", &Record::attaches},
            {"dernier_pid", &Record::last_pid},
            {"nbLecteurs", &Record::readers},
            {"depuis", &Record::since},
        };
        for (const auto& f : fields)
            if (key == f.first)
                r.*(f.second) = n;
        // A numeric "depuis" gives the start of a window, while null sets `before` instead. The
        // flag is needed because a `since` of 0 alone could not be told from a missing field.
        if (key == "depuis")
            r.window = true;
        if (key == "nbLecteurs")
            r.has_readers = true;
        return true;
    }

    // Parses into a separate Record, so that keys inside the object cannot overwrite those of the
    // line itself. Only the three fields of a wait are copied out, and for another key the object
    // is read and forgotten.
    bool object_in(Record& r, const std::string& key)
    {
        if (key == "attend")
            r.waits = true;
        Record inside;
        if (!members<true>(inside))
            return false;
        if (key == "attend") {
            r.call = inside.call;
            r.wait_key = inside.wait_key;
            r.mutex = inside.mutex;
        }
        return true;
    }

    static void text(Record& r, const std::string& key, bool inner, const std::string& v)
    {
        if (inner) {
            if (key == "appel")
                r.call = v;
            return;
        }
        if (key == "quoi")
            r.what = v;
        else if (key == "format")
            r.format = v;
        else if (key == "source")
            r.source = v;
        else if (key == "programme")
            r.program = v;
        else if (key == "nom")
            r.name = v;
        else if (key == "etat")
            r.state = v;
        else if (key == "type")
            r.semaphore = v == "semaphore";
    }

    // Reads a quoted string and decodes its escapes. Bytes past kMaxString are still consumed but
    // no longer stored, so an overlong string is shortened and the parsing goes on correctly after
    // it.
    bool string(std::string& out)
    {
        if (!eat('"'))
            return false;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c == '\\') {
                if (i_ >= s_.size())
                    return false;
                char e = s_[i_++];
                if (e == 'u') {
                    // Only the escapes of control bytes and of bytes from
                    // /proc are expected: anything past Latin-1 is a '?'.
                    if (i_ + 4 > s_.size())
                        return false;
                    unsigned v = 0;
                    for (int k = 0; k < 4; ++k) {
                        char h = s_[i_++];
                        v <<= 4;
                        if (h >= '0' && h <= '9')
                            v |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            v |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F')
                            v |= static_cast<unsigned>(h - 'A' + 10);
                        else
                            return false;
                    }
                    c = v < 0x100 ? static_cast<char>(v) : '?';
                } else {
                    // The two tables run in parallel: 'n' is at index 5 of `from`, and index 5 of
                    // `to` is the newline. strchr also finds the terminating zero when `e` is a
                    // zero byte, hence the test on `*p`.
                    static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
                    const char* p = std::strchr(from, e);
                    if (!p || !*p)
                        return false;
                    c = to[p - from];
                }
            }
            if (out.size() < kMaxString)
                out += c;
        }
        return eat('"');
    }

    bool number(std::int64_t& n)
    {
        std::size_t start = i_;
        bool minus = eat('-');
        std::uint64_t v = 0;
        std::size_t digits = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            // Eighteen digits stay below 10^18, which fits a signed 64-bit integer, so neither the
            // sum nor the change of sign can overflow. Leading zeros count as digits.
            if (++digits > 18)
                return false;
            v = v * 10 + static_cast<std::uint64_t>(s_[i_++] - '0');
        }
        if (digits == 0 || (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')))
            return false;  // the recording holds integers only
        n = minus ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
        return i_ > start;
    }

    bool word(const char* w)
    {
        std::size_t l = std::strlen(w);
        if (s_.substr(i_, l) != w)
            return false;
        i_ += l;
        return true;
    }
    bool eat(char c)
    {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void blanks()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t'))
            ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Reduces a thread record to one state. The process states Z (zombie) and X (dead) come before any
// wait. A semop is told apart by its key; a null or missing key is -1 and falls under Semaphore. A
// futex wait counts only when the record marks it as a mutex, otherwise the thread is simply
// Alive.
Seen seen_of(const Record& r)
{
    if (r.state == "Z" || r.state == "X")
        return Seen::Absent;
    if (!r.waits)
        return Seen::Alive;
    if (r.call == "semop") {
        switch (r.wait_key) {
        case 414:
            return Seen::Token;
        case 416:
            return Seen::Counter;
        case 417:
            return Seen::Queue;
        default:
            return Seen::Semaphore;
        }
    }
    if (r.call == "futex" && r.mutex)
        return Seen::Mutex;
    if (r.call == "pause" || r.call == "sigsuspend" || r.call == "sigwait")
        return Seen::Signal;
    return Seen::Alive;
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

// Folds records, in the order they come, into a Kernel that may already hold other recordings. Its
// maps belong to one recording, so the same pid in two files gives two processes. They hold
// indexes rather than pointers, because the vectors of the Kernel move their elements as they
// grow.
class Folder {
public:
    explicit Folder(Kernel& k) : k_(k) {}

    // False for a record whose stamps are out of range.
    bool record(const Record& r)
    {
        // Stamps as the trace's: from the epoch to kMaxSeconds.
        const std::int64_t most = trace::kMaxSeconds * 1000000;
        // Checked before anything is changed, so a refused record leaves the Kernel as it was.
        if (r.us < 0 || r.us > most || (r.window && (r.since < 0 || r.since > most)))
            return false;
        // The change happened somewhere between `since` and `us`. Without a window both are the
        // same instant, and a window that starts after its own stamp is brought back to it, which
        // keeps `since <= us` for the drawing.
        std::int64_t since = r.window ? r.since : r.us;
        if (since > r.us)
            since = r.us;
        k_.first = k_.any ? std::min(k_.first, since) : since;
        k_.last = k_.any ? std::max(k_.last, r.us) : r.us;
        k_.any = true;
        if (r.what == "objet") {
            int cle = static_cast<int>(r.key);
            // A semaphore shows its value, any other object its count of readers. If the object is
            // missing, unreadable, or has no such count, the entry is still added with `present`
            // false, so that the earlier value does not seem to last.
            int v = r.semaphore ? static_cast<int>(r.value)
                                : static_cast<int>(r.has_readers ? r.readers : 0);
            bool present = r.present && r.readable && (r.semaphore || r.has_readers);
            k_.values[cle].push_back({r.us, v, static_cast<int>(r.waiting), present});
        } else if (r.what == "processus") {
            Process& p = process(static_cast<int>(r.pid), r.us);
            p.ppid = static_cast<int>(r.ppid);
            p.program = r.program;
        } else if (r.what == "fin") {
            Process& p = process(static_cast<int>(r.pid), r.us);
            p.ended = true;
            p.end_us = r.us;
            // The end of a process ends its threads too. Marking them ended is also what makes
            // task() start a new Task if the same pid and tid come back later.
            for (std::size_t t : threads_[key(r.pid)])
                close(k_.tasks[t], since, r.us);
        } else if (r.what == "thread") {
            // Must come before task(): if the pid was reused after an end, this creates the new
            // process to which the thread is then attached.
            process(static_cast<int>(r.pid), r.us);
            Task& t = task(static_cast<int>(r.pid), static_cast<int>(r.tid));
            if (!r.name.empty())
                t.name = r.name;
            Seen s = seen_of(r);
            // Only changes are kept: Alive at 100 and 200, then Token at 300, gives two
            // observations, stamped 100 and 300. Each state lasts until the next one or the end of
            // the thread.
            if (t.states.empty() || t.states.back().seen != s)
                t.states.push_back({since, r.us, s, r.before});
        } else if (r.what == "fin_thread") {
            close(task(static_cast<int>(r.pid), static_cast<int>(r.tid)), since, r.us);
        } else if (r.what == "signaux") {
            Process& p = process(static_cast<int>(r.pid), r.us);
            std::string s = joined(r.pending);
            // The mark is added only when each pending signal is also blocked: with A and B
            // pending and only B blocked, the text stays "A, B".
            if (!r.pending.empty() && !r.blocked.empty()) {
                bool all = true;
                for (const std::string& x : r.pending) {
                    bool b = false;
                    for (const std::string& y : r.blocked)
                        b = b || x == y;
                    all = all && b;
                }
                if (all)
                    s += " (bloque)";
            }
            // Stored on change only. An empty text is stored after a non-empty one, to mark that
            // nothing is pending any more, but never as the first entry.
            if (p.pending.empty() ? !s.empty() : p.pending.back().second != s)
                p.pending.emplace_back(r.us, s);
        }
        return true;
    }

private:
    // The pid fills the high 32 bits and the tid the low ones: pid 5 and tid 7 give
    // 0x0000000500000007. Going through 32-bit unsigned values keeps a negative tid from spilling
    // over the pid. With tid 0 it is the key of the process.
    static std::uint64_t key(std::int64_t pid, std::int64_t tid = 0)
    {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32 |
               static_cast<std::uint32_t>(tid);
    }
    // Finds the live process of this pid or creates it. The reference points into a vector and
    // holds only until the next process is added.
    Process& process(int pid, std::int64_t us)
    {
        auto it = procs_.find(key(pid));
        // A pid seen again once ended is a new process.
        if (it == procs_.end() || k_.processes[it->second].ended) {
            Process p;
            p.pid = pid;
            p.first = us;
            k_.processes.push_back(p);
            procs_[key(pid)] = k_.processes.size() - 1;
            // The old threads belong to the previous process of this pid; a later "fin" must reach
            // only those of the new one.
            threads_[key(pid)].clear();
            return k_.processes.back();
        }
        return k_.processes[it->second];
    }
    Task& task(int pid, int tid)
    {
        auto it = tasks_.find(key(pid, tid));
        if (it == tasks_.end() || k_.tasks[it->second].ended) {
            Task t;
            t.pid = pid;
            t.tid = tid;
            // The "thread" record has already called process(), so only a "fin_thread" can arrive
            // here with a pid not seen before.
            auto p = procs_.find(key(pid));
            if (p == procs_.end())
                process(pid, 0);
            t.process = procs_[key(pid)];
            k_.tasks.push_back(t);
            tasks_[key(pid, tid)] = k_.tasks.size() - 1;
            threads_[key(pid)].push_back(k_.tasks.size() - 1);
            return k_.tasks.back();
        }
        return k_.tasks[it->second];
    }
    static void close(Task& t, std::int64_t since, std::int64_t us)
    {
        // The first end wins: a thread closed by its own "fin_thread" keeps that stamp when its
        // process ends later.
        if (t.ended)
            return;
        t.ended = true;
        t.end_since = since;
        t.end_us = us;
    }

    Kernel& k_;
    std::unordered_map<std::uint64_t, std::size_t> procs_, tasks_;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> threads_;
};

}  // namespace

bool parse_record(std::string_view line, Record& r)
{
    // Clears what an earlier line may have left in `r`. After a failure `r` can be partly filled
    // and must not be used.
    r = Record{};
    return Parser(line).object(r);
}

const char* seen_words(Seen s)
{
    switch (s) {
    case Seen::Token:
        return "le jeton 414";
    case Seen::Counter:
        return "le mutex des lecteurs 416";
    case Seen::Queue:
        return "la file 417";
    case Seen::Semaphore:
        return "un autre semaphore";
    case Seen::Mutex:
        return "le mutex";
    case Seen::Signal:
        return "un signal (pause)";
    case Seen::Alive:
        return "en vie";
    case Seen::Absent:
        break;
    }
    return "absent";
}

std::string kernel_source(const Kernel& k)
{
    if (k.source == "echantillons")
        return "vu par microscope, un echantillon toutes les " + std::to_string(k.period_ms) +
               " ms";
    return "vu par microscope (" + printable(k.source) + ")";
}

// Feeds the file to a RecordingReader in pieces of 64 KiB. If a read fails midway, the records
// already folded stay in `k`; if the header is refused, nothing has been added to it.
bool read_recording(const std::string& file, Kernel& k)
{
    std::string shown = printable(file);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "chronogramme: %s: %s\n", shown.c_str(), std::strerror(errno));
        return false;
    }
    RecordingReader reader(Source{file}.short_name(), k);
    char buf[65536];
    bool failed = false;
    while (true) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0)
            break;
        reader.feed(buf, static_cast<std::size_t>(got));
    }
    // close() may change errno, so the cause of a failed read is saved first for the message.
    int saved = errno;
    close(fd);
    if (failed) {
        std::fprintf(stderr, "chronogramme: lecture de %s: %s\n", shown.c_str(),
                     std::strerror(saved));
        return false;
    }
    if (!reader.finish()) {
        std::fprintf(stderr,
                     "chronogramme: %s n est pas un enregistrement de microscope --enregistre "
                     "(version 1)\n",
                     shown.c_str());
        return false;
    }
    return true;
}

// The state behind RecordingReader. The first line decides: either it is the header and later
// lines go to the folder, or `bad_header` is set and the rest is ignored.
struct RecordingReader::Folding {
    Folding(std::string n, Kernel& kernel) : name(std::move(n)), k(kernel), folder(kernel) {}
    std::string name;
    Kernel& k;
    Folder folder;
    trace::LineSplitter split;
    std::uint64_t n = 0;
    bool header = false, bad_header = false;
    void line(std::string_view l, bool cut)
    {
        // Counts every line, the header, empty and cut ones included, so that the number in
        // `first_skipped` matches the one an editor shows.
        ++n;
        if (bad_header)
            return;
        Record r;
        bool ok = !cut && parse_record(l, r);
        if (!header) {
            if (!ok || r.format != "microscope-enregistrement" || r.version != 1) {
                bad_header = true;
                return;
            }
            header = true;
            // With several recordings, the source and period of the first one to name a source are
            // kept.
            if (k.source.empty()) {
                k.source = r.source;
                k.period_ms = static_cast<int>(r.period);
            }
            return;
        }
        if (l.empty())
            return;
        if (!ok || r.what.empty() || !folder.record(r)) {
            // The count is shared by all recordings read into `k`, so the place kept is that of
            // the first bad line among them all. Such a line is left out and the reading goes on.
            if (k.skipped++ == 0)
                k.first_skipped = printable(name) + ", ligne " + std::to_string(n);
        }
    }
};

RecordingReader::RecordingReader(const std::string& name, Kernel& k)
    : f_(std::make_unique<Folding>(name, k))
{
}

// Defined here, where Folding is complete: unique_ptr needs the whole type to delete it.
RecordingReader::~RecordingReader() = default;

void RecordingReader::feed(const char* data, std::size_t n)
{
    f_->split.feed(data, n, [this](std::string_view l, bool cut) { f_->line(l, cut); });
}

bool RecordingReader::finish()
{
    // The splitter may hand over a last line here, perhaps the header itself, so `header` is
    // looked at only afterwards.
    f_->split.finish([this](std::string_view l, bool cut) { f_->line(l, cut); });
    return f_->header;
}

}  // namespace chrono
