// tamponlifo: producers and consumers around one mutex.
//
// Eight threads, four producers (p1..p4) and four consumers (c1..c4), are
// started at once. Each one asks for the mutex, holds it two seconds while it
// deposits a character on a two-slot stack or removes one, and gives it back;
// every step is a trace line stamped with the time of day. The others wait at
// the lock meanwhile, so the eight critical sections follow one another and
// the run lasts about sixteen seconds. Which thread gets the mutex next is
// the system's choice: the order changes from run to run, and a thread that
// finds the stack full (a producer) or empty (a consumer) says so and leaves
// it as it is.
//
//     $ tamponlifo
//     (in a second terminal, while it runs)  $ ps -L -o tid,comm -p <pid>

#include "arguments.h"
#include "tampon.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Shared by the eight workers; each touches `tampon` only while it holds
// `mutex`.
static type_tampon_lifo tampon = {{0, 0}, 0};
static pthread_mutex_t mutex;

// One trace line on standard output: "<sec>:<usec>: " and the message, cut
// to 999 characters. One printf per line, so threads never mix within a line.
__attribute__((format(printf, 1, 2))) static int tprintf(const char* message, ...)
{
    va_list liste;
    va_start(liste, message);
    struct timeval t = {};
    gettimeofday(&t, nullptr);
    char chaine[1000];
    if (vsnprintf(chaine, sizeof chaine, message, liste) < 0)
        chaine[0] = '\0';
    va_end(liste);
    // Through "%s": a '%' that the formatting produced is printed as is.
    return printf("%ld:%ld: %s", static_cast<long>(t.tv_sec), static_cast<long>(t.tv_usec), chaine);
}

// pthread calls return their error number instead of setting errno; perror
// reads it from errno, which is the calling thread's own.
static void rapporte(const char* appel, int code)
{
    errno = code;
    perror(appel);
}

static void mdeposer(const char* nom, type_tampon_lifo* tampon, type_element e)
{
    tprintf("producteur %s demande P(mutex)...\n", nom);
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0) {
        rapporte("pthread_mutex_lock(&(unMutex))", rc);
        pthread_exit(nullptr);
    }
    tprintf("producteur %s obtient P(mutex)...\n", nom);

    tprintf("%s depose...\n", nom);
    sleep(2);
    // Nothing makes a producer wait for room: at a full stack it gives up.
    if (est_plein(tampon))
        tprintf("%s trouve le tampon plein, rien n est depose.\n", nom);
    else
        deposer(tampon, e);
    tprintf("%s a fini de deposer.\n", nom);

    tprintf("producteur %s demande V(mutex)...\n", nom);
    rc = pthread_mutex_unlock(&mutex);
    if (rc != 0) {
        rapporte("pthread_mutex_unlock(&(unMutex))", rc);
        pthread_exit(nullptr);
    }
    tprintf("producteur %s obtient V(mutex)...\n", nom);
}

static type_element mretirer(const char* nom, type_tampon_lifo* tampon)
{
    tprintf("consommateur %s demande P(mutex)...\n", nom);
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0) {
        rapporte("pthread_mutex_lock(&(unMutex))", rc);
        pthread_exit(nullptr);
    }
    tprintf("consommateur %s obtient P(mutex)...\n", nom);

    tprintf("%s retire...\n", nom);
    sleep(2);
    // Nor does a consumer wait for an element: at an empty stack it gets '\0'.
    type_element e = '\0';
    if (est_vide(tampon))
        tprintf("%s trouve le tampon vide, rien n est retire.\n", nom);
    else
        e = retirer(tampon);
    tprintf("%s a fini de retirer...\n", nom);

    tprintf("consommateur %s demande V(mutex)...\n", nom);
    rc = pthread_mutex_unlock(&mutex);
    if (rc != 0) {
        rapporte("pthread_mutex_unlock(&(unMutex))", rc);
        pthread_exit(nullptr);
    }
    tprintf("consommateur %s obtient V(mutex)...\n", nom);
    return e;
}

// The thread's name in the kernel too, so that ps -L, top -H, a debugger and
// the microscope show "c1" rather than a number. Only observers see it: a
// refusal changes nothing the program does or prints, so it is ignored.
static void nomme(const char* nom)
{
    (void)pthread_setname_np(pthread_self(), nom);
}

// `arg` is the address of the thread's slot in main's array of names.
static void* producteur(void* arg)
{
    type_element elt = '1';
    const char* nom = *static_cast<const char**>(arg);
    nomme(nom);
    tprintf("debut du thread producteur %s \n", nom);
    mdeposer(nom, &tampon, elt);
    tprintf("fin du thread producteur %s\n", nom);
    return nullptr;
}

static void* consommateur(void* arg)
{
    const char* nom = *static_cast<const char**>(arg);
    nomme(nom);
    tprintf("debut du thread consommateur %s \n", nom);
    mretirer(nom, &tampon);  // what was removed is not shown
    tprintf("fin du thread consommateur %s\n", nom);
    return nullptr;
}

int main(int argc, char** argv)
{
    refuse_arguments(
        argc, argv, "tamponlifo",
        "Quatre producteurs et quatre consommateurs (threads) autour d une pile de deux places et d un mutex");

    constexpr int nb_threads = 8;
    const char* nomsThreads[nb_threads] = {"c1", "p1", "p2", "p3", "p4", "c2", "c3", "c4"};
    pthread_t threads[nb_threads];
    bool demarre[nb_threads] = {};

    int errcode = pthread_mutex_init(&mutex, nullptr);
    if (errcode != 0) {
        rapporte("pthread_mutex_init (&(unMutex), NULL)", errcode);
        exit(-1);
    }
    tampon.nb_elements = 0;

    // No pause between creations: the eight compete for the mutex at once.
    for (int i = 0; i < nb_threads; ++i) {
        void* (*corps)(void*) = nomsThreads[i][0] == 'p' ? producteur : consommateur;
        errcode = pthread_create(&threads[i], nullptr, corps, &nomsThreads[i]);
        if (errcode != 0)
            fprintf(stderr, "Erreur de creation du thread %s\n", nomsThreads[i]);
        else
            demarre[i] = true;
    }

    // In the order of creation, whatever the order in which they end; a slot
    // whose creation failed holds no thread to wait for.
    for (int i = 0; i < nb_threads; ++i) {
        if (!demarre[i])
            continue;
        errcode = pthread_join(threads[i], nullptr);
        if (errcode != 0) {
            // exit flushes standard output without taking its lock, while
            // workers may be halfway through a line: holding the lock waits
            // for that line to end, and keeps them out until the process ends.
            flockfile(stdout);
            fprintf(stderr, "erreur pthread_join pour le thread %s\n", nomsThreads[i]);
            exit(-1);
        }
    }

    errcode = pthread_mutex_destroy(&mutex);
    if (errcode != 0) {
        rapporte("pthread_mutex_destroy(&(unMutex))", errcode);
        exit(-1);
    }
    return 0;
}
