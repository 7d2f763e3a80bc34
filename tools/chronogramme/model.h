#ifndef CHRONOGRAMME_MODEL_H
#define CHRONOGRAMME_MODEL_H

// What the diagram shows, gathered from the trace reader's changes: each
// actor's states over time, the stack of tamponlifo, then rows grouped by
// resource and the summaries of who held what.

#include "recording.h"
#include "trace.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace chrono {

using trace::State;

// A list that only grows, of plain values, in one block that grows with
// realloc: the C library moves a large block by remapping its pages where a
// vector would copy it into new ones, so a long trace is written to memory
// once.
template <class T>
class Log {
    static_assert(std::is_trivially_copyable_v<T>, "moved as bytes");

public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    Log(Log&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)),
          cap_(std::exchange(o.cap_, 0))
    {
    }
    Log& operator=(Log&& o) noexcept
    {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(cap_, o.cap_);
        return *this;
    }
    ~Log() { std::free(p_); }

    void push_back(const T& v)
    {
        if (n_ == cap_)
            grow();
        p_[n_++] = v;
    }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    const T& back() const { return p_[n_ - 1]; }
    const T* begin() const { return p_; }
    const T* end() const { return p_ + n_; }

private:
    void grow()
    {
        std::size_t cap = cap_ ? 2 * cap_ : 4;
        void* p = std::realloc(p_, cap * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        p_ = static_cast<T*>(p);
        cap_ = cap;
    }
    T* p_ = nullptr;
    std::size_t n_ = 0, cap_ = 0;
};

struct Change {
    std::int64_t us;
    State state;
};

struct Depth {
    std::int64_t us;
    int depth;
};

// A stretch of what the kernel saw of a thread: certain, or a window in
// which it began (between two samples).
struct KernelSpan {
    std::int64_t from, to;
    Seen seen;
    bool certain;
};

struct Span {
    std::int64_t from, to;
};

// Signals pending, by name ("SIGUSR1 (bloque)" when all are blocked).
struct Pending {
    std::int64_t from, to;
    std::string what;
};

struct Source {
    std::string name;  // as given on the command line, "-" for standard input
    std::string short_name() const;
};

// One row: the actors of one label (a thread, a pid), or a stack.
struct Row {
    std::string label;
    std::vector<std::size_t> actors;  // indices into Model::changes
    std::int64_t first = 0;
    int rank = 100;
    bool stack = false;    // a stack's depth, not an actor
    std::int64_t end = 0;  // a stack: the last change of its threads
    std::size_t source = 0;
    // From a recording: what the kernel saw of the row's threads, the
    // stretches where a signal was pending for it, and where the trace said
    // held while the kernel saw it waiting.
    bool kernel = false;       // has a line of what the kernel saw
    bool kernel_only = false;  // known from the recording alone
    std::vector<KernelSpan> seen;
    std::vector<Pending> pending;
    std::vector<Span> disagree;
    int values = 0;  // a row of the values of this key (115: nbLecteurs)
};

struct Resource {
    std::string name;
    std::vector<Row> rows;
    std::vector<std::string> summary;  // one paragraph each
};

// Receives the reader's changes; once the input is read, lays out rows.
class Model : public trace::Sink {
public:
    std::vector<Source> sources;
    std::vector<Log<Change>> changes;  // per actor, times never going back
    std::vector<Log<Depth>> stacks;    // per source
    std::vector<Resource> resources;
    // Who each actor is, as the reader found it.
    struct Who {
        trace::Program program;
        std::size_t source;
        int pid;  // 0 when no line gave it
        int rank;
    };
    std::vector<Who> who;
    std::int64_t t0 = 0, end = 0;
    std::size_t actor_rows = 0;  // rows that are actors, stacks left out
    bool alterneur = false;      // a program whose requests are not traced
    bool readers = false;

    void state(std::size_t actor, std::int64_t us, State s) override;
    void stack(std::size_t source, std::int64_t us, int depth) override;
    void remark(std::size_t actor, std::int64_t us, trace::What what) override;
    void line(std::size_t actor, std::int64_t us, trace::Prefix prefix,
              std::string_view text) override;

    // The lines themselves, for the page, when asked for before reading:
    // the first ones, up to about kLineBytes in the page, each as its actor,
    // stamp and message, the messages kept once each.
    static constexpr std::uint64_t kLineBytes = 600'000;
    struct Kept {
        std::int64_t us;
        std::uint32_t actor;
        std::uint32_t message;  // index into messages, times 2, plus 1 for a
                                // line kept whole (its stamp not in the usual form)
    };
    bool keep_lines = false;
    Log<Kept> kept;
    std::deque<std::string> messages;  // where they stay: the index points into them
    std::uint64_t line_count = 0;
    std::vector<trace::Prefix> prefix_of;  // per actor

    // After the reader's finish(): rows, their order, and the summaries.
    void build(const trace::Reader& reader);
    // With recordings: the kernel's lines beside the rows, rows of their
    // own for what no trace shows, and the values of the objects.
    void attach(Kernel k);
    Kernel kernel;
    bool has_kernel = false;
    double seconds(std::int64_t us) const { return static_cast<double>(us - t0) / 1e6; }
    double span() const { return seconds(end); }

private:
    struct Remark {
        std::size_t actor;
        trace::What what;
    };
    std::vector<Remark> remarks_;  // the first few
    std::unordered_map<std::string_view, std::uint32_t> message_index_;
    std::uint64_t kept_bytes_ = 0;
    std::uint64_t remark_count_ = 0;
    std::vector<bool> first_reader_;  // per actor: took the token for the readers
    void summarise(Resource& r, const std::vector<trace::Actor>& actors) const;
};

}  // namespace chrono

#endif
