#ifndef MICROSCOPE_NOYAU_H
#define MICROSCOPE_NOYAU_H

// What the kernel side of the event source hands to user space through its
// ring buffer: one fixed record per event. Shared by the BPF program (C,
// with the kernel's types) and the tool (C++), so plain C and fixed widths.

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

enum genre_evenement {
    EV_EXEC = 1,     // pid execs `comm`; autre: its parent
    EV_FORK,         // pid forks the process autre (comm: the child's)
    EV_THREAD,       // pid starts thread tid
    EV_FIN,          // thread tid of pid ends; valeur: exit code; drapeaux: EVF_GROUPE
    EV_SEM_DEMANDE,  // tid enters semop on a[0] with sem_num a[1], sem_op a[2], sem_flg a[3]
    EV_SEM_RETOUR,   // the same semop returns valeur
    EV_OBJET,        // a call on an object succeeded: a[0] its number, valeur its result;
                     // semget: a[1] the key; semctl: a[1] the set, a[2] the command,
                     // a[3] the value set
    EV_MASQUE,       // pid changed a handler or its blocked signals
    EV_SIGNAL_EMIS,  // signal a[0] generated for tid by autre (comm), a[1] its si_code,
                     // valeur the kernel's result; EVF_BLOQUE
    EV_SIGNAL_RECU,  // signal a[0] delivered to tid, a[1] the handler (0 default, 1 ignored)
    EV_ENDORMI,      // tid sleeps (valeur: the state) in call a[0] with arguments a[1..3]
    EV_REVEILLE,     // tid woken by autre/autre_tid (comm)
};

enum {
    EVF_GROUPE = 1,  // EV_FIN: the last thread of the process
    EVF_BLOQUE = 2,  // EV_SIGNAL_EMIS: the signal is blocked by its target
};

// The kernel's results of signal_generate.
enum { SIG_RES_DELIVRE = 0, SIG_RES_IGNORE = 1, SIG_RES_DEJA = 2 };

struct evenement {
    __u64 t;  // nanoseconds, on the clock the tool chose (TAI or monotonic)
    __u32 genre;
    __u32 pid;  // the process (thread group) concerned
    __u32 tid;
    __u32 autre;
    __u32 autre_tid;
    __u32 drapeaux;
    __s64 valeur;
    __u64 a[4];
    char comm[16];
};

#endif
