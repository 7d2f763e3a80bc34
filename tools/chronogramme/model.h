#ifndef CHRONOGRAMME_MODEL_H
#define CHRONOGRAMME_MODEL_H

// What the diagram shows, gathered from the trace reader's changes: each
// actor's states over time, the stack of tamponlifo, then rows grouped by
// resource and the summaries of who held what.

#include "trace.h"

#include <cstdint>
#include <string>
#include <vector>

namespace chrono {

using trace::State;

struct Change {
    std::int64_t us;
    State state;
};

struct Depth {
    std::int64_t us;
    int depth;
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
    std::vector<std::vector<Change>> changes;  // per actor, times never going back
    std::vector<std::vector<Depth>> stacks;    // per source
    std::vector<Resource> resources;
    std::int64_t t0 = 0, end = 0;
    std::size_t actor_rows = 0;  // rows that are actors, stacks left out
    bool alterneur = false;      // a program whose requests are not traced
    bool readers = false;

    void state(std::size_t actor, std::int64_t us, State s) override;
    void stack(std::size_t source, std::int64_t us, int depth) override;
    void remark(std::size_t actor, std::int64_t us, trace::What what) override;

    // After the reader's finish(): rows, their order, and the summaries.
    void build(const trace::Reader& reader);
    double seconds(std::int64_t us) const { return static_cast<double>(us - t0) / 1e6; }
    double span() const { return seconds(end); }

private:
    struct Remark {
        std::size_t actor;
        trace::What what;
    };
    std::vector<Remark> remarks_;  // the first few
    std::uint64_t remark_count_ = 0;
    void summarise(Resource& r, const std::vector<trace::Actor>& actors) const;
};

}  // namespace chrono

#endif
