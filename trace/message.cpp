// Every program's trace messages, matched by hand: fixed texts around a pid,
// a count or a thread's name, each bounded.

#include "trace.h"

#include <cstring>

namespace trace {

namespace {

// A cursor over one message.
struct Scan {
    std::string_view s;
    std::size_t i = 0;

    bool lit(std::string_view t)
    {
        // The first byte rejects most tries; the texts are constants, so the
        // comparison of the rest is compiled inline.
        if (s.size() - i < t.size() || s[i] != t[0] ||
            std::memcmp(s.data() + i, t.data(), t.size()) != 0)
            return false;
        i += t.size();
        return true;
    }
    bool end() const { return i == s.size(); }
    // A decimal of at most nine digits, with an optional minus sign.
    bool integer(int& v, bool sign = false)
    {
        bool neg = sign && lit("-");
        std::size_t d = i;
        long long x = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - d < 9)
            x = x * 10 + (s[i++] - '0');
        if (i == d || (i < s.size() && s[i] >= '0' && s[i] <= '9'))
            return false;
        v = static_cast<int>(neg ? -x : x);
        return true;
    }
    // A thread's name: up to 32 bytes that are not blanks.
    bool word(std::string_view& w)
    {
        std::size_t d = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && i - d <= 32)
            ++i;
        if (i == d || i - d > 32)
            return false;
        w = s.substr(d, i - d);
        return true;
    }
};

bool alterneur(Scan& c, Message& m)
{
    if (!c.lit("(") || !c.integer(m.number) || !c.lit(") Semaphore "))
        return false;
    if (c.lit("pris"))
        m.what = What::Taken;
    else if (c.lit("rendu"))
        m.what = What::Given;
    else
        return false;
    if (!c.lit(" par le Processus "))
        return false;
    if (c.lit("pere"))
        m.father = true;
    else if (!c.lit("fils"))
        return false;
    if (!c.lit(" (") || !c.integer(m.pid) || !c.lit(")"))
        return false;
    c.lit(" ");
    m.program = Program::Alterneur;
    return c.end();
}

bool redacteur(Scan& c, Message& m)
{
    m.program = Program::Redacteur;
    if (c.s == "j attends un access a la file d attente") {
        m.what = What::QueueWait;
        return true;
    }
    if (c.s == "j'attends un jeton semaphore") {
        m.what = What::TokenWait;
        return true;
    }
    if (c.s == "jai pris un jeton dans le semaphore") {
        m.what = What::TokenTaken;
        return true;
    }
    if (c.lit("etat de la memoire partagee: nbLecteurs=")) {
        m.what = What::MemoryState;
        return c.integer(m.number, true) && c.end();
    }
    if (!c.lit("Redacteur (pid=") || !c.integer(m.pid) || !c.lit(") "))
        return false;
    if (c.lit("ecrit...")) {
        m.what = What::Writes;
        return c.end();
    }
    // The apostrophe is one raw byte, or whatever a terminal made of it.
    if (!c.lit("a fini d"))
        return false;
    std::size_t rest = c.s.size() - c.i;
    std::string_view tail = "ecrire...";
    if (rest < tail.size() + 1 || rest > tail.size() + 3 ||
        c.s.substr(c.s.size() - tail.size()) != tail)
        return false;
    m.what = What::WriteDone;
    return true;
}

bool lecteur(Scan& c, Message& m)
{
    if (!c.lit("Lecteur (pid=") || !c.integer(m.pid) || !c.lit(") "))
        return false;
    m.program = Program::Lecteur;
    if (c.lit("attend la file d attente"))
        m.what = What::ReaderQueue;
    else if (c.lit("attend le compteur des lecteurs"))
        m.what = What::ReaderCounter;
    else if (c.lit("premier lecteur, attend le jeton"))
        m.what = What::ReaderFirst;
    else if (c.lit("lit... nbLecteurs=")) {
        m.what = What::Reads;
        if (!c.integer(m.number, true))
            return false;
    } else if (c.lit("a fini de lire"))
        m.what = What::ReadDone;
    else if (c.lit("dernier lecteur, rend le jeton"))
        m.what = What::ReaderLast;
    else
        return false;
    return c.end();
}

bool tamponlifo(Scan& c, Message& m)
{
    m.program = Program::Tamponlifo;
    if (c.lit("debut du thread ") || c.lit("fin du thread ")) {
        bool debut = c.s[0] == 'd';
        if (!c.lit("producteur ") && !c.lit("consommateur "))
            return false;
        if (!c.word(m.name))
            return false;
        if (debut)
            c.lit(" ");
        m.what = debut ? What::ThreadStart : What::ThreadEnd;
        return c.end();
    }
    if (c.lit("producteur ") || c.lit("consommateur ")) {
        if (!c.word(m.name) || !c.lit(" "))
            return false;
        bool demande = c.lit("demande ");
        if (!demande && !c.lit("obtient "))
            return false;
        bool p = c.lit("P(mutex)...");
        if (!p && !c.lit("V(mutex)..."))
            return false;
        m.what = p ? (demande ? What::LockAsked : What::LockGot)
                   : (demande ? What::UnlockAsked : What::UnlockDone);
        return c.end();
    }
    if (!c.word(m.name) || !c.lit(" "))
        return false;
    // Each work line, what it says and whether it is a deposit.
    static const struct {
        std::string_view text;
        What what;
        bool deposit;
    } work[] = {
        {"depose...", What::Works, true},
        {"retire...", What::Works, false},
        {"a fini de deposer.", What::WorkDone, true},
        {"a fini de retirer...", What::WorkDone, false},
        {"trouve le tampon plein, rien n est depose.", What::FoundFull, true},
        {"trouve le tampon vide, rien n est retire.", What::FoundEmpty, false},
    };
    for (const auto& w : work)
        if (c.lit(w.text)) {
            m.what = w.what;
            m.deposit = w.deposit;
            return c.end();
        }
    return false;
}

}  // namespace

bool classify(std::string_view message, Message& out)
{
    // Filled in place: a copy of a message read just after its fields were
    // written waits for those writes, on every line. A line that is not
    // recognised leaves `out` as it was.
    const Message before = out;
    Message& m = out;
    m = Message{};
    // Each program's lines begin differently, so one attempt each is enough.
    const Scan start{message, 0};
    Scan c = start;
    bool ok = false;
    if (!message.empty() && message[0] == '(') {
        ok = alterneur(c, m);
    } else if (message.substr(0, 8) == "Lecteur ") {
        ok = lecteur(c, m);
    } else {
        // A writer's lines begin with one of three letters; a thread's name
        // may too, so the other reading is tried after.
        char f = message.empty() ? '\0' : message[0];
        bool writer_first = f == 'j' || f == 'e' || f == 'R';
        ok = writer_first ? redacteur(c, m) : tamponlifo(c, m);
        if (!ok) {
            c = start;
            m = Message{};
            ok = writer_first ? tamponlifo(c, m) : redacteur(c, m);
        }
    }
    if (!ok)
        out = before;
    return ok;
}

}  // namespace trace
