// The actors of the lines and their changes of state. Every lookup goes
// through a hash table or a queue, so that a line costs the same however many
// came before it.

#include "trace.h"

#include <algorithm>

namespace trace {

void Sink::stack(std::size_t, std::int64_t, int)
{
}
void Sink::remark(std::size_t, std::int64_t, What)
{
}
void Sink::line(std::size_t, std::int64_t, Prefix, std::string_view)
{
}

namespace {

// The order in which tamponlifo creates its threads.
int creation_rank(std::string_view name)
{
    static const char* const order[] = {"c1", "p1", "p2", "p3", "p4", "c2", "c3", "c4"};
    for (int i = 0; i < 8; ++i)
        if (name == order[i])
            return i;
    return 100;
}

// Processes are found by kind, input and pid packed in one number.
enum class Kind : std::uint64_t { Father = 1, Child = 2, Writer = 3, Reader = 4 };

std::uint64_t pid_key(Kind k, std::size_t source, int pid)
{
    return (static_cast<std::uint64_t>(k) << 60) |
           ((static_cast<std::uint64_t>(source) & 0xFFFFFFF) << 32) |
           static_cast<std::uint32_t>(pid);
}

}  // namespace

// Called on every line, so inline.
inline Tracker::PerSource& Tracker::per_source(std::size_t source)
{
    if (source >= sources_.size())
        sources_.resize(source + 1);
    return sources_[source];
}

std::size_t Tracker::create(std::size_t source, Program p, std::int64_t us, State s)
{
    Actor a;
    a.program = p;
    a.source = source;
    actors_.push_back(a);
    step_.push_back(0);
    refused_.push_back(false);
    std::size_t id = actors_.size() - 1;
    move(id, us, s);
    return id;
}

// Stamps of one actor never go back: a line printed late (tamponlifo stamps
// before it prints) counts at the stamp of the change before it.
void Tracker::move(std::size_t id, std::int64_t us, State s)
{
    Actor& a = actors_[id];
    if (!a.seen) {
        a.seen = true;
        a.first = us;
        a.since = us;
    }
    if (us < a.since - 1000000)
        ++late_;
    us = std::max(us, a.since);
    if (a.state == s)
        return;
    a.state = s;
    a.since = us;
    sink_.state(id, us, s);
}

std::size_t Tracker::feed(std::size_t source, std::int64_t us, const Message& m)
{
    switch (m.program) {
    case Program::Alterneur:
        return alterneur(source, us, m);
    case Program::Redacteur:
        return redacteur(source, us, m);
    case Program::Lecteur:
        return lecteur(source, us, m);
    case Program::Tamponlifo:
        break;
    }
    return tamponlifo(source, us, m);
}

// Father and child run from the fork, before either's first line: both are
// alive from the first alterneur line of their input. Neither traces its
// request, so its wait shows as being alive.
std::size_t Tracker::alterneur(std::size_t source, std::int64_t us, const Message& m)
{
    PerSource& ps = per_source(source);
    if (!ps.alterneur) {
        ps.alterneur = true;
        ps.alterneur_first = us;
    }
    std::uint64_t key = pid_key(m.father ? Kind::Father : Kind::Child, source, m.pid);
    auto it = by_pid_.find(key);
    std::size_t id;
    State s = m.what == What::Taken ? State::Holding : State::Alive;
    if (it == by_pid_.end()) {
        std::int64_t start = std::min(ps.alterneur_first, us);
        id = create(source, Program::Alterneur, start, start < us ? State::Alive : s);
        actors_[id].pid = m.pid;
        actors_[id].father = m.father;
        by_pid_.emplace(key, id);
    } else {
        id = it->second;
    }
    move(id, us, s);
    return id;
}

// The first lines of a writer carry no pid: within one input, a queue line
// starts a new writer, and each later line goes to the oldest writer of that
// input still at the step before it.
std::size_t Tracker::writer_at(std::size_t source, int step, std::int64_t us, State s)
{
    std::deque<std::size_t>& q = per_source(source).writers[step];
    while (!q.empty() && step_[q.front()] != step)
        q.pop_front();
    if (!q.empty())
        return q.front();
    std::size_t id = create(source, Program::Redacteur, us, s);
    step_[id] = step;
    sources_[source].writers[step].push_back(id);
    return id;
}

std::size_t Tracker::redacteur(std::size_t source, std::int64_t us, const Message& m)
{
    per_source(source);
    auto advance = [&](std::size_t id, int step) {
        step_[id] = step;
        if (step < 3)
            sources_[source].writers[step].push_back(id);
    };
    switch (m.what) {
    case What::QueueWait: {
        std::size_t id = create(source, Program::Redacteur, us, State::Waiting);
        advance(id, 0);
        return id;
    }
    case What::TokenWait: {
        std::size_t id = writer_at(source, 0, us, State::Waiting);
        advance(id, 1);
        return id;
    }
    case What::TokenTaken: {
        std::size_t id = writer_at(source, 1, us, State::Holding);
        move(id, us, State::Holding);
        advance(id, 2);
        return id;
    }
    case What::Writes: {
        std::size_t id = writer_at(source, 2, us, State::Holding);
        if (actors_[id].pid == 0) {
            actors_[id].pid = m.pid;
            by_pid_[pid_key(Kind::Writer, source, m.pid)] = id;
        }
        return id;
    }
    case What::MemoryState:
        return writer_at(source, 2, us, State::Holding);
    case What::WriteDone: {
        auto it = by_pid_.find(pid_key(Kind::Writer, source, m.pid));
        std::size_t id = it != by_pid_.end() && step_[it->second] == 2
                             ? it->second
                             : writer_at(source, 2, us, State::Holding);
        if (actors_[id].pid == 0)
            actors_[id].pid = m.pid;
        // Done: a later writer of the same pid is another process.
        if (it != by_pid_.end() && it->second == id)
            by_pid_.erase(it);
        step_[id] = 3;
        move(id, us, State::Absent);
        return id;
    }
    default:
        break;
    }
    return actors_.size();
}

// Readers name their pid on every line, so one merged input and one input
// per reader come to the same. The reading is a shared hold of the token.
std::size_t Tracker::lecteur(std::size_t source, std::int64_t us, const Message& m)
{
    std::uint64_t key = pid_key(Kind::Reader, 0, m.pid);
    auto it = by_pid_.find(key);
    std::size_t id;
    State s = State::Waiting;
    if (m.what == What::Reads)
        s = State::Sharing;
    else if (m.what == What::ReadDone || m.what == What::ReaderLast)
        s = State::Absent;
    if (it == by_pid_.end()) {
        id = create(source, Program::Lecteur, us, s);
        actors_[id].pid = m.pid;
        by_pid_.emplace(key, id);
    } else {
        id = it->second;
    }
    if (m.what == What::ReaderLast) {
        sink_.remark(id, us, m.what);
        return id;
    }
    // The first reader takes the token for all the readers.
    if (m.what == What::ReaderFirst)
        sink_.remark(id, us, m.what);
    move(id, us, s);
    return id;
}

std::size_t Tracker::tamponlifo(std::size_t source, std::int64_t us, const Message& m)
{
    PerSource& ps = per_source(source);
    if (!ps.stack_seen) {
        ps.stack_seen = true;
        sink_.stack(source, us, 0);
    }
    // A thread is looked for first in a small table of the threads found
    // last, indexed by its input and the ends of its name (the names of one
    // tamponlifo fall in distinct places), and only then in by_key_, whose
    // key is a copy of the name built in a buffer kept from line to line.
    unsigned char front = m.name.empty() ? 0 : static_cast<unsigned char>(m.name.front());
    unsigned char back = m.name.empty() ? 0 : static_cast<unsigned char>(m.name.back());
    std::size_t& slot = recent_[(source * 7 + m.name.size() * 5 + front * 3u + back) % kRecent];
    std::size_t id = actors_.size();
    if (slot != 0) {
        const Actor& a = actors_[slot - 1];
        bool same = a.source == source && a.name.size() == m.name.size();
        // Names are a few bytes: a loop costs less than a call.
        for (std::size_t i = 0; same && i < a.name.size(); ++i)
            same = a.name[i] == m.name[i];
        if (same)
            id = slot - 1;
    }
    if (id == actors_.size()) {
        key_.assign(reinterpret_cast<const char*>(&source), sizeof source);
        key_.append(m.name.data(), m.name.size());
        auto it = by_key_.find(key_);
        if (it != by_key_.end()) {
            id = it->second;
        } else {
            // A thread first seen in its critical section holds the mutex.
            bool inside = m.what == What::LockGot || m.what == What::Works ||
                          m.what == What::FoundFull || m.what == What::FoundEmpty ||
                          m.what == What::WorkDone;
            State s = State::Alive;
            if (inside)
                s = State::Holding;
            else if (m.what == What::LockAsked)
                s = State::Waiting;
            id = create(source, Program::Tamponlifo, us, s);
            actors_[id].name = std::string(m.name);
            actors_[id].rank = creation_rank(m.name);
            by_key_.emplace(key_, id);
        }
        slot = id + 1;
    }
    switch (m.what) {
    case What::ThreadStart:
        move(id, us, State::Alive);
        break;
    case What::LockAsked:
        move(id, us, State::Waiting);
        break;
    case What::LockGot:
        refused_[id] = false;
        move(id, us, State::Holding);
        break;
    case What::FoundFull:
    case What::FoundEmpty:
        refused_[id] = true;
        sink_.remark(id, us, m.what);
        break;
    case What::WorkDone: {
        // The stack changes just before this line, unless it was refused.
        if (!refused_[id]) {
            int d = std::clamp(ps.depth + (m.deposit ? 1 : -1), 0, 2);
            if (d != ps.depth) {
                ps.depth = d;
                sink_.stack(source, us, d);
            }
        }
        refused_[id] = false;
        break;
    }
    // The unlock follows this line; the next holder's line comes after it.
    case What::UnlockAsked:
        move(id, us, State::Alive);
        break;
    case What::ThreadEnd:
        move(id, us, State::Absent);
        break;
    default:
        break;
    }
    return id;
}

// Actors that the input left in the middle of something keep that state up
// to the last line of all: a token never given back stays held while the
// others wait for it.
void Tracker::finish(std::int64_t end)
{
    for (std::size_t id = 0; id < actors_.size(); ++id)
        if (actors_[id].state != State::Absent)
            move(id, std::max(end, actors_[id].since), State::Absent);
}

}  // namespace trace
