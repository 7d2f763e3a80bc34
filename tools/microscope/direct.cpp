// Which source feeds the view, and the journal's lines from either.

#include "direct.h"

#include <chrono>

#include <cstdio>

namespace microscope {

std::string heureDuJour(const timespec& t)
{
    char s[48];
    snprintf(s, sizeof s, "%ld.%06ld  ", static_cast<long>(t.tv_sec), t.tv_nsec / 1000);
    return s;
}

namespace {

timespec maintenantTs()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

int64_t us(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

Direct::Direct(Lecteur& lecteur, Modele& modele, bool echantillons, int periode_ms)
    : lecteur_(lecteur), modele_(modele), periode_ms_(periode_ms), suivi_(modele, &lecteur)
{
    if (!echantillons)
        source_ = std::make_unique<SourceNoyau>();
    // The count and the attaches come from reads that lag behind the
    // events: a jam that the events' state shows, or one that ends, is taken
    // from a coherent sample, at most one a period.
    if (evenements())
        modele_.confirmePar([this]() -> std::optional<Instantane> {
            auto t = std::chrono::steady_clock::now();
            if (t - confirme_a_ < std::chrono::milliseconds(periode_ms_))
                return std::nullopt;
            confirme_a_ = t;
            return lecteur_.lisCoherent(0);
        });
}

std::string Direct::refus(bool repli) const
{
    if (!source_ || source_->active())
        return "";
    return "pas d evenements du noyau : " + source_->refus() +
           (repli ? " ; echantillons toutes les " + std::to_string(periode_ms_) + " ms" : "");
}

int Direct::descripteur() const
{
    return evenements() ? source_->descripteur() : -1;
}

const Instantane& Direct::etat() const
{
    return evenements() ? suivi_.etat() : echantillon_;
}

unsigned long Direct::recus()
{
    unsigned long n = recus_;
    recus_ = 0;
    return n;
}

// What the reads found, for the kernel side to follow.
void Direct::transmet()
{
    for (pid_t p : suivi_.a_surveiller)
        source_->surveille(p);
    for (pid_t t : suivi_.endormis)
        source_->endormi(t);
    suivi_.a_surveiller.clear();
    suivi_.endormis.clear();
}

std::vector<std::string> Direct::debut()
{
    std::vector<std::string> lignes;
    timespec t0 = maintenantTs();
    echantillon_ = echantillon(lecteur_, modele_, enr_, 0, true);
    if (!lecteur_.procLisible())
        return lignes;
    modele_.avance(echantillon_);
    std::string colonne = evenements() ? heureDuJour(t0) : horodate(0);
    for (const std::string& l : modele_.premier(echantillon_))
        lignes.push_back(colonne + l);
    if (!evenements())
        return lignes;
    lignes.insert(lignes.begin() + 1, colonne + "evenements du noyau (" + source_->horloge() + ")");
    suivi_.depart(echantillon_);
    transmet();
    // The processes found are followed from now on; what they did before,
    // while the sample was read, is read again.
    Instantane avant = enr_ ? suivi_.etat() : Instantane{};
    for (const std::string& l : suivi_.revoit())
        lignes.push_back(heureDuJour(maintenantTs()) + l);
    if (enr_)
        enr_->evenement(avant, suivi_.etat(), us(maintenantTs()), us(t0));
    transmet();
    // What happened before the sample is in it; what happened while it was
    // read may be, or not: applied, the values it moves read again after.
    timespec t1 = maintenantTs();
    auto apres = [](const timespec& a, const timespec& b) {
        return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
    };
    dernier_us_ = us(t1);
    for (const Recu& r : source_->recois()) {
        if (!apres(r.quand, t0))
            continue;
        suivi_.rattrape(!apres(r.quand, t1));
        applique(r, lignes);
    }
    suivi_.rattrape(false);
    relis(lignes);
    return lignes;
}

std::vector<std::string> Direct::avance(double t)
{
    std::vector<std::string> lignes;
    if (!evenements()) {
        echantillon_ = echantillon(lecteur_, modele_, enr_, t);
        if (!lecteur_.procLisible())
            return lignes;
        for (const std::string& l : modele_.avance(echantillon_))
            lignes.push_back(horodate(t) + l);
        return lignes;
    }
    std::vector<Recu> arrives = source_->recois();
    recus_ += arrives.size();
    for (const Recu& r : arrives)
        applique(r, lignes);
    if (uint64_t perdus = source_->perdus()) {
        // The ring buffer was full: what was missed is read again whole.
        timespec q = maintenantTs();
        lignes.push_back(heureDuJour(q) + std::to_string(perdus) +
                         " evenements perdus (tampon plein) : nouvel echantillon");
        Instantane avant = suivi_.etat();
        Instantane s = lecteur_.lis(t);
        for (const std::string& l : modele_.avance(s))
            lignes.push_back(heureDuJour(q) + l);
        suivi_.depart(s);
        if (enr_)
            enr_->evenement(avant, s, us(q), dernier_us_);
        dernier_us_ = us(q);
    }
    relis(lignes);
    return lignes;
}

// One event: its lines, and what it changed to the recording, at its time.
void Direct::applique(const Recu& r, std::vector<std::string>& lignes)
{
    Instantane avant = enr_ ? suivi_.etat() : Instantane{};
    for (const std::string& l : suivi_.applique(r.e, r.quand))
        lignes.push_back(heureDuJour(r.quand) + l);
    if (enr_)
        enr_->evenement(avant, suivi_.etat(), us(r.quand));
    dernier_us_ = us(r.quand);
}

// What events said to read again: changed since the last event, by now.
void Direct::relis(std::vector<std::string>& lignes)
{
    Instantane avant = enr_ ? suivi_.etat() : Instantane{};
    std::vector<std::string> relus = suivi_.relis();
    // A jam held back for a sample is judged again, a period later.
    if (modele_.enSuspens()) {
        std::vector<std::string> juges = suivi_.juge();
        relus.insert(relus.end(), juges.begin(), juges.end());
    }
    timespec q = maintenantTs();
    for (const std::string& l : relus)
        lignes.push_back(heureDuJour(q) + l);
    if (enr_)
        enr_->evenement(avant, suivi_.etat(), us(q), dernier_us_);
    transmet();
}

}  // namespace microscope
