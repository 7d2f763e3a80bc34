// Bounded, non-recursive parsers of /proc text: every loop walks the input
// once, and nothing beyond kTailleMax bytes or a fixed count of fields is
// looked at.

#include "proc.h"

#include <csignal>

namespace microscope {

namespace {

// Turns the text of the /proc status, stat, syscall and maps files into structures, names signals,
// and decodes UTF-8 one character at a time. Each /proc parser cuts its input to kTailleMax,
// splits it with the small helpers below, and returns nullopt as soon as a field it needs is
// missing or malformed, so no partly filled result reaches a caller. The helpers work on views and
// copy nothing; mot also shortens the view it is given, so the order of its calls is the order of
// the fields. Nothing is kept between calls. The constant here caps the lines that lisStatut looks
// at.
constexpr size_t kLignesMax = 256;

std::string_view coupe(std::string_view texte)
{
    return texte.substr(0, std::min(texte.size(), kTailleMax));
}

bool blanc(char c)
{
    return c == ' ' || c == '\t';
}

// Newlines are not blanks here: callers cut the line out first.
std::string_view sansBlancs(std::string_view s)
{
    while (!s.empty() && blanc(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (blanc(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A decimal number at the start of s (no sign), up to a blank or the end.
std::optional<long> decimal(std::string_view s)
{
    // Eighteen digits stay below 2^63, so the multiplication cannot overflow a 64-bit long. Every
    // character must be a digit: "-1" or "12 kB" gives nullopt, and so does an empty view.
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<uint64_t> hexa(std::string_view s)
{
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    // Tested after the prefix is removed, so "0x" alone is refused. Sixteen digits fill 64 bits
    // exactly and the shift below loses none of them: "0x1f" gives 1, then 1 << 4 | 15 = 31.
    if (s.empty() || s.size() > 16)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    return v;
}

// The next blank-separated word of s, removed from s.
std::string_view mot(std::string_view& s)
{
    // An empty result means that no word was left, which callers treat as a missing field. A
    // newline does not end a word.
    while (!s.empty() && blanc(s.front()))
        s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && !blanc(s[n]))
        ++n;
    std::string_view m = s.substr(0, n);
    s.remove_prefix(n);
    return m;
}

}  // namespace

// Unknown keys and lines without a colon are skipped, but a known key with a bad value fails the
// whole text. State and Pid must be there; any other absent field keeps its default from Statut.
std::optional<Statut> lisStatut(std::string_view texte)
{
    texte = coupe(texte);
    Statut st;
    bool etat = false;
    bool pid = false;
    long volontaires = -1, forcees = -1;
    for (size_t n = 0; !texte.empty() && n < kLignesMax; ++n) {
        size_t fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        // A last line without a newline gives npos, and npos + 1 wraps to 0: without this test the
        // same line would be read again until the line cap.
        texte.remove_prefix(fin == std::string_view::npos ? texte.size() : fin + 1);
        size_t deux = ligne.find(':');
        if (deux == std::string_view::npos)
            continue;
        std::string_view cle = ligne.substr(0, deux);
        std::string_view val = sansBlancs(ligne.substr(deux + 1));
        if (cle == "Name") {
            st.nom = std::string(val.substr(0, 64));
        } else if (cle == "State") {
            // val[0] needs at least one character; "S (sleeping)" keeps only the S.
            if (val.empty())
                return std::nullopt;
            st.etat = val[0];
            etat = true;
        } else if (cle == "Tgid" || cle == "Pid" || cle == "PPid") {
            std::optional<long> v = decimal(val);
            if (!v)
                return std::nullopt;
            (cle == "Tgid" ? st.tgid : cle == "Pid" ? st.pid : st.ppid) = *v;
            pid = pid || cle == "Pid";
        } else if (cle == "Threads") {
            std::optional<long> v = decimal(val);
            if (!v)
                return std::nullopt;
            st.threads = *v;
        } else if (cle == "Uid") {
            // The line holds several ids separated by tabs, and the first is the real uid. decimal
            // would refuse the whole list.
            std::optional<long> v = decimal(mot(val));
            if (!v)
                return std::nullopt;
            st.uid = *v;
        } else if (cle == "SigPnd" || cle == "ShdPnd" || cle == "SigBlk" || cle == "SigIgn" ||
                   cle == "SigCgt") {
            std::optional<uint64_t> v = hexa(val);
            if (!v)
                return std::nullopt;
            // SigPnd is pending for this thread alone, ShdPnd for the process as a whole, so they
            // are kept apart.
            uint64_t& champ = cle == "SigPnd"   ? st.pendants
                              : cle == "ShdPnd" ? st.partages
                              : cle == "SigBlk" ? st.bloques
                              : cle == "SigIgn" ? st.ignores
                                                : st.interceptes;
            champ = *v;
        } else if (cle == "voluntary_ctxt_switches" || cle == "nonvoluntary_ctxt_switches") {
            std::optional<long> v = decimal(val);
            if (!v)
                return std::nullopt;
            // Both or none: one alone cannot tell that the thread stayed put.
            if (cle == "voluntary_ctxt_switches")
                volontaires = *v;
            else
                forcees = *v;
        }
    }
    if (volontaires >= 0 && forcees >= 0)  // 18 digits each at most: no overflow
        st.commutations = volontaires + forcees;
    if (!etat || !pid)
        return std::nullopt;
    return st;
}

std::optional<StatThread> lisStat(std::string_view texte)
{
    texte = coupe(texte);
    size_t ouvre = texte.find('(');
    // The program's name may itself hold spaces and parentheses, so it runs from the first '(' to
    // the last ')': "12 (a) b) S 1" gives the name "a) b" and the state S.
    size_t ferme = texte.rfind(')');
    if (ouvre == std::string_view::npos || ferme == std::string_view::npos || ferme < ouvre)
        return std::nullopt;
    StatThread st;
    st.nom = std::string(texte.substr(ouvre + 1, std::min<size_t>(ferme - ouvre - 1, 64)));
    std::string_view reste = texte.substr(ferme + 1);
    std::string_view e = mot(reste);
    if (e.size() != 1)
        return std::nullopt;
    st.etat = e[0];
    // Fields 4 to 30, then the pending signals.
    for (int champ = 4; champ < 31; ++champ)
        if (mot(reste).empty())
            return std::nullopt;
    std::string_view pendants = mot(reste);
    // This mask is written in decimal here, where status uses hexadecimal. The newline is cut in
    // case this word ends the line.
    std::optional<long> v = decimal(pendants.substr(0, pendants.find('\n')));
    if (!v)
        return std::nullopt;
    st.pendants = static_cast<uint64_t>(*v);
    return st;
}

// Three forms are told apart: "running" leaves the result at its defaults, "-1" is a thread
// blocked outside any system call, and a number is a call followed by its arguments in
// hexadecimal. Words after the last argument are ignored.
std::optional<AppelSysteme> lisAppel(std::string_view texte)
{
    texte = sansBlancs(coupe(texte).substr(0, texte.find('\n')));
    AppelSysteme a;
    if (texte == "running")
        return a;
    std::string_view premier = mot(texte);
    // Must come before decimal, which takes no sign.
    if (premier == "-1") {
        a.genre = AppelSysteme::Genre::HorsAppel;
        return a;
    }
    std::optional<long> nr = decimal(premier);
    if (!nr)
        return std::nullopt;
    a.genre = AppelSysteme::Genre::Appel;
    a.numero = *nr;
    for (uint64_t& arg : a.args) {
        std::optional<uint64_t> v = hexa(mot(texte));
        if (!v)
            return std::nullopt;
        arg = *v;
    }
    return a;
}

// For "7f10-7f20 r--s 00000000 00:01 98307 /SYSV00000073", debut is 0x7f10, fin 0x7f20, lisible
// true and inode 98307. For a System V segment the inode is the shmid, which is what lisLecteurs
// compares.
std::optional<Projection> lisProjection(std::string_view ligne)
{
    ligne = coupe(ligne).substr(0, ligne.find('\n'));
    Projection p;
    std::string_view plage = mot(ligne);
    size_t tiret = plage.find('-');
    if (tiret == std::string_view::npos)
        return std::nullopt;
    std::optional<uint64_t> debut = hexa(plage.substr(0, tiret));
    std::optional<uint64_t> fin = hexa(plage.substr(tiret + 1));
    std::string_view droits = mot(ligne);
    if (!debut || !fin || *fin < *debut || droits.size() != 4)
        return std::nullopt;
    p.debut = *debut;
    p.fin = *fin;
    p.lisible = droits[0] == 'r';
    // Both words must be consumed for the next one to be the inode.
    mot(ligne);  // offset
    mot(ligne);  // device
    std::optional<long> inode = decimal(mot(ligne));
    if (!inode)
        return std::nullopt;
    p.inode = *inode;
    // All that remains is the path, inner spaces included; it is empty for an anonymous mapping.
    p.chemin = sansBlancs(ligne);
    return p;
}

// Uses the platform's constants, as some signal numbers differ between architectures. Any other
// number, real-time signals included, gives null, so callers must test the result.
const char* nomSignal(int numero)
{
    switch (numero) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGILL:
        return "SIGILL";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGKILL:
        return "SIGKILL";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGPIPE:
        return "SIGPIPE";
    case SIGALRM:
        return "SIGALRM";
    case SIGTERM:
        return "SIGTERM";
    case SIGCHLD:
        return "SIGCHLD";
    case SIGCONT:
        return "SIGCONT";
    case SIGSTOP:
        return "SIGSTOP";
    case SIGTSTP:
        return "SIGTSTP";
    case SIGTTIN:
        return "SIGTTIN";
    case SIGTTOU:
        return "SIGTTOU";
    case SIGURG:
        return "SIGURG";
    case SIGXCPU:
        return "SIGXCPU";
    case SIGXFSZ:
        return "SIGXFSZ";
    case SIGVTALRM:
        return "SIGVTALRM";
    case SIGPROF:
        return "SIGPROF";
    case SIGWINCH:
        return "SIGWINCH";
    case SIGIO:
        return "SIGIO";
    case SIGPWR:
        return "SIGPWR";
    case SIGSYS:
        return "SIGSYS";
    default:
        return nullptr;
    }
}

// Decodes the first character only; longueur tells how many bytes it took. Empty, truncated or
// invalid input gives a default Caractere. E2 82 AC gives 2, then 0x82, then 0x20AC, with length
// 3.
Caractere caractereUtf8(std::string_view texte)
{
    Caractere c;
    if (texte.empty())
        return c;
    const auto b = static_cast<unsigned char>(texte[0]);
    size_t n;
    uint32_t min;
    if (b < 0x80) {
        c.point = b;
        c.longueur = 1;
        return c;
    } else if (b >= 0xC2 && b <= 0xDF) {
        n = 2, min = 0x80, c.point = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, min = 0x800, c.point = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, min = 0x10000, c.point = b & 0x07;
    } else {
        // Continuation bytes (80 to BF), C0 and C1, which could only begin overlong forms, and F5
        // upwards, beyond the Unicode range, cannot start a character.
        return {};
    }
    // From here c.point is partly filled, so failures return a fresh value instead of c.
    if (texte.size() < n)
        return {};
    for (size_t i = 1; i < n; ++i) {
        const auto s = static_cast<unsigned char>(texte[i]);
        if ((s & 0xC0) != 0x80)
            return {};
        c.point = c.point << 6 | (s & 0x3F);
    }
    // Lead bytes alone do not exclude these: E0 80 80 decodes to 0, below the 0x800 minimum for
    // three bytes, and F4 90 80 80 to 0x110000. Surrogates are not characters in UTF-8.
    if (c.point < min || c.point > 0x10FFFF || (c.point >= 0xD800 && c.point <= 0xDFFF))
        return {};
    c.longueur = n;
    return c;
}

}  // namespace microscope
