// The kernel side of the microscope's event source. Every program here runs
// for the whole machine, so each one first keeps only what concerns the
// watched IPC namespace (the task's ipc namespace inode) and, past the System
// V calls, the watched processes; nothing else reaches user space.

// The kernel's types, generated from its BTF; a newer kernel than the
// compiler may hold constructs it warns about.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmissing-declarations"
#include "vmlinux.h"
#pragma clang diagnostic pop

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "noyau.h"

char LICENSE[] SEC("license") = "GPL";

// The task states of sched.h, macros that BTF does not carry.
#define TASK_INTERRUPTIBLE 0x1
#define TASK_UNINTERRUPTIBLE 0x2
#define __TASK_STOPPED 0x4
#define __TASK_TRACED 0x8

// Set by the tool before loading.
const volatile __u32 espace = 0;  // inode of the watched IPC namespace
const volatile __u32 moi = 0;     // the tool itself: its own reads are no events
const volatile bool tai = false;  // stamp on the TAI clock (else monotonic)

// Events that found the ring buffer full; the tool then samples again.
__u64 perdus = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 20);
} evenements SEC(".maps");

// The watched processes, by thread group id.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 8192);
    __type(key, __u32);
    __type(value, __u8);
} surveilles SEC(".maps");

// The programs whose exec makes a process watched, by their comm.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __type(key, char[16]);
    __type(value, __u8);
} programmes SEC(".maps");

// Watched threads asleep, whose wake is an event.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 16384);
    __type(key, __u32);
    __type(value, __u8);
} endormis SEC(".maps");

// A semop in progress, by thread, for its return.
struct semop_en_cours {
    __u64 semid;
    __u64 num;
    __s64 op;
    __u64 flg;
};
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 8192);
    __type(key, __u32);
    __type(value, struct semop_en_cours);
} semops SEC(".maps");

// A semget, or a semctl or shmctl that changes its object, by thread, with
// its arguments, until it returns.
struct appel_objet {
    __u64 a[3];
};
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, __u32);
    __type(value, struct appel_objet);
} controles SEC(".maps");

static __always_inline __u64 maintenant(void)
{
    return tai ? bpf_ktime_get_tai_ns() : bpf_ktime_get_ns();
}

static __always_inline bool dans_espace(struct task_struct* t)
{
    return BPF_CORE_READ(t, nsproxy, ipc_ns, ns.inum) == espace;
}

static __always_inline bool surveille(__u32 tgid)
{
    return bpf_map_lookup_elem(&surveilles, &tgid) != 0;
}

static __always_inline struct evenement* nouveau(__u32 genre, __u32 pid, __u32 tid)
{
    __u64 t = maintenant();
    struct evenement* e = bpf_ringbuf_reserve(&evenements, sizeof *e, 0);
    if (!e) {
        __sync_fetch_and_add(&perdus, 1);
        return 0;
    }
    __builtin_memset(e, 0, sizeof *e);
    e->t = t;
    e->genre = genre;
    e->pid = pid;
    e->tid = tid;
    return e;
}

// The current task, as pid (thread group) and tid.
#define COURANT(pid, tid)                        \
    __u64 courant_ = bpf_get_current_pid_tgid(); \
    __u32 pid = courant_ >> 32, tid = (__u32)courant_

// ---- Processes ---------------------------------------------------------------

SEC("tp_btf/sched_process_exec")
int BPF_PROG(exec, struct task_struct* p)
{
    if (!dans_espace(p))
        return 0;
    __u32 pid = BPF_CORE_READ(p, tgid);
    char comm[16] = {};
    bpf_get_current_comm(comm, sizeof comm);
    bool avant = surveille(pid);
    bool programme = bpf_map_lookup_elem(&programmes, comm) != 0;
    if (!avant && !programme)
        return 0;
    __u8 un = 1;
    if (programme)
        bpf_map_update_elem(&surveilles, &pid, &un, BPF_ANY);
    else
        bpf_map_delete_elem(&surveilles, &pid);
    struct evenement* e = nouveau(EV_EXEC, pid, BPF_CORE_READ(p, pid));
    if (!e)
        return 0;
    e->autre = BPF_CORE_READ(p, real_parent, tgid);
    __builtin_memcpy(e->comm, comm, sizeof comm);
    bpf_ringbuf_submit(e, 0);
    return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(fork, struct task_struct* parent, struct task_struct* child)
{
    __u32 pid = BPF_CORE_READ(parent, tgid);
    if (!surveille(pid) || !dans_espace(child))
        return 0;
    __u32 fils = BPF_CORE_READ(child, tgid);
    __u32 tid = BPF_CORE_READ(child, pid);
    struct evenement* e = nouveau(fils == pid ? EV_THREAD : EV_FORK, pid, tid);
    if (!e)
        return 0;
    if (fils != pid) {
        __u8 un = 1;
        bpf_map_update_elem(&surveilles, &fils, &un, BPF_ANY);
        e->tid = BPF_CORE_READ(parent, pid);
        e->autre = fils;
    }
    BPF_CORE_READ_STR_INTO(&e->comm, child, comm);
    bpf_ringbuf_submit(e, 0);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(fin, struct task_struct* p)
{
    __u32 pid = BPF_CORE_READ(p, tgid);
    if (!surveille(pid))
        return 0;
    __u32 tid = BPF_CORE_READ(p, pid);
    bpf_map_delete_elem(&endormis, &tid);
    bpf_map_delete_elem(&semops, &tid);
    bool groupe = BPF_CORE_READ(p, signal, live.counter) == 0;
    if (groupe)
        bpf_map_delete_elem(&surveilles, &pid);
    struct evenement* e = nouveau(EV_FIN, pid, tid);
    if (!e)
        return 0;
    e->valeur = BPF_CORE_READ(p, exit_code);
    e->drapeaux = groupe ? EVF_GROUPE : 0;
    bpf_ringbuf_submit(e, 0);
    return 0;
}

// ---- Sleeps and wakes of the watched threads -------------------------------------

SEC("tp_btf/sched_switch")
int BPF_PROG(bascule, bool preempt, struct task_struct* prev, struct task_struct* next,
             unsigned int prev_state)
{
    // Preempted, or back to running before it could sleep: no wait.
    if (preempt || !(prev_state &
                     (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE | __TASK_STOPPED | __TASK_TRACED)))
        return 0;
    __u32 pid = BPF_CORE_READ(prev, tgid);
    if (!surveille(pid))
        return 0;
    __u32 tid = BPF_CORE_READ(prev, pid);
    __u8 un = 1;
    bpf_map_update_elem(&endormis, &tid, &un, BPF_ANY);
    struct evenement* e = nouveau(EV_ENDORMI, pid, tid);
    if (!e)
        return 0;
    e->valeur = prev_state;
    // What /proc/TID/syscall would show: the call and its first arguments.
    struct pt_regs* regs = (struct pt_regs*)bpf_task_pt_regs(prev);
#if defined(__TARGET_ARCH_x86)
    e->a[0] = BPF_CORE_READ(regs, orig_ax);
#elif defined(__TARGET_ARCH_arm64)
    e->a[0] = BPF_CORE_READ(regs, syscallno);
#endif
    e->a[1] = PT_REGS_PARM1_CORE_SYSCALL(regs);
    e->a[2] = PT_REGS_PARM2_CORE_SYSCALL(regs);
    e->a[3] = PT_REGS_PARM3_CORE_SYSCALL(regs);
    bpf_ringbuf_submit(e, 0);
    return 0;
}

// sched_waking, not sched_wakeup: it runs in the waker, which a wake from
// another processor does not.
SEC("tp_btf/sched_waking")
int BPF_PROG(reveil, struct task_struct* p)
{
    // Every wake of the machine comes here: a lookup first, cheaper than
    // a delete that finds nothing.
    __u32 tid = BPF_CORE_READ(p, pid);
    if (!bpf_map_lookup_elem(&endormis, &tid) || bpf_map_delete_elem(&endormis, &tid) != 0)
        return 0;
    struct evenement* e = nouveau(EV_REVEILLE, BPF_CORE_READ(p, tgid), tid);
    if (!e)
        return 0;
    COURANT(pid, qui);
    e->autre = pid;
    e->autre_tid = qui;
    bpf_get_current_comm(e->comm, sizeof e->comm);
    bpf_ringbuf_submit(e, 0);
    return 0;
}

// ---- Signals -------------------------------------------------------------------------

SEC("tp_btf/signal_generate")
int BPF_PROG(signal_emis, int sig, struct kernel_siginfo* info, struct task_struct* task, int group,
             int result)
{
    __u32 pid = BPF_CORE_READ(task, tgid);
    if (!surveille(pid))
        return 0;
    struct evenement* e = nouveau(EV_SIGNAL_EMIS, pid, BPF_CORE_READ(task, pid));
    if (!e)
        return 0;
    e->a[0] = sig;
    // The kernel passes 0 and 1 for "no information" and "from the kernel".
    __s64 code = (unsigned long)info > 1 ? BPF_CORE_READ(info, si_code) : (info ? 0x80 : 0);
    e->a[1] = code;
    e->valeur = result;
    unsigned long bloques = BPF_CORE_READ(task, blocked.sig[0]);
    if (sig >= 1 && sig <= 64 && (bloques >> (sig - 1) & 1))
        e->drapeaux = EVF_BLOQUE;
    COURANT(qui, qui_tid);
    e->autre = qui;
    e->autre_tid = qui_tid;
    bpf_get_current_comm(e->comm, sizeof e->comm);
    bpf_ringbuf_submit(e, 0);
    return 0;
}

SEC("tp_btf/signal_deliver")
int BPF_PROG(signal_recu, int sig, struct kernel_siginfo* info, struct k_sigaction* ka)
{
    COURANT(pid, tid);
    if (!surveille(pid))
        return 0;
    struct evenement* e = nouveau(EV_SIGNAL_RECU, pid, tid);
    if (!e)
        return 0;
    e->a[0] = sig;
    e->a[1] = (unsigned long)BPF_CORE_READ(ka, sa.sa_handler);
    bpf_ringbuf_submit(e, 0);
    return 0;
}

// ---- System V semaphores and segments ----------------------------------------------

static __always_inline int entre_semop(struct trace_event_raw_sys_enter* ctx)
{
    COURANT(pid, tid);
    if (pid == moi || !dans_espace(bpf_get_current_task_btf()))
        return 0;
    struct semop_en_cours s = {.semid = ctx->args[0]};
    struct sembuf op = {};
    bpf_probe_read_user(&op, sizeof op, (void*)ctx->args[1]);
    s.num = op.sem_num;
    s.op = op.sem_op;
    s.flg = (__u16)op.sem_flg | (ctx->args[2] != 1 ? 1u << 16 : 0);
    bpf_map_update_elem(&semops, &tid, &s, BPF_ANY);
    // Any process that operates on a semaphore here is watched from now on.
    __u8 un = 1;
    bpf_map_update_elem(&surveilles, &pid, &un, BPF_NOEXIST);
    struct evenement* e = nouveau(EV_SEM_DEMANDE, pid, tid);
    if (!e)
        return 0;
    e->a[0] = s.semid;
    e->a[1] = s.num;
    e->a[2] = s.op;
    e->a[3] = s.flg;
    bpf_get_current_comm(e->comm, sizeof e->comm);
    bpf_ringbuf_submit(e, 0);
    return 0;
}

static __always_inline int sort_semop(struct trace_event_raw_sys_exit* ctx)
{
    COURANT(pid, tid);
    struct semop_en_cours* s = bpf_map_lookup_elem(&semops, &tid);
    if (!s)
        return 0;
    struct evenement* e = nouveau(EV_SEM_RETOUR, pid, tid);
    if (e) {
        e->a[0] = s->semid;
        e->a[1] = s->num;
        e->a[2] = s->op;
        e->a[3] = s->flg;
        e->valeur = ctx->ret;
        bpf_get_current_comm(e->comm, sizeof e->comm);
        bpf_ringbuf_submit(e, 0);
    }
    bpf_map_delete_elem(&semops, &tid);
    return 0;
}

SEC("tp/syscalls/sys_enter_semop")
int entre_semop_(struct trace_event_raw_sys_enter* ctx)
{
    return entre_semop(ctx);
}

SEC("tp/syscalls/sys_enter_semtimedop")
int entre_semtimedop(struct trace_event_raw_sys_enter* ctx)
{
    return entre_semop(ctx);
}

SEC("tp/syscalls/sys_exit_semop")
int sort_semop_(struct trace_event_raw_sys_exit* ctx)
{
    return sort_semop(ctx);
}

SEC("tp/syscalls/sys_exit_semtimedop")
int sort_semtimedop(struct trace_event_raw_sys_exit* ctx)
{
    return sort_semop(ctx);
}

// The calls on objects that succeed: semget (a[1] its key, valeur the set's
// id), a semctl that sets or removes (a[1] the set, a[2] the command, a[3]
// the value set), a shmctl that removes or sets, shmget, shmat and shmdt.
static __always_inline int objet(struct trace_event_raw_sys_exit* ctx, struct appel_objet* a)
{
    COURANT(pid, tid);
    if (ctx->ret < 0 || pid == moi || !dans_espace(bpf_get_current_task_btf()))
        return 0;
    struct evenement* e = nouveau(EV_OBJET, pid, tid);
    if (!e)
        return 0;
    e->a[0] = ctx->id;
    if (a) {
        e->a[1] = a->a[0];
        e->a[2] = a->a[1];
        e->a[3] = a->a[2];
    }
    e->valeur = ctx->ret;
    bpf_get_current_comm(e->comm, sizeof e->comm);
    bpf_ringbuf_submit(e, 0);
    return 0;
}

static __always_inline int garde(__u64 a0, __u64 a1, __u64 a2)
{
    COURANT(pid, tid);
    if (pid == moi)
        return 0;
    struct appel_objet a = {.a = {a0, a1, a2}};
    bpf_map_update_elem(&controles, &tid, &a, BPF_ANY);
    return 0;
}

static __always_inline int sort_garde(struct trace_event_raw_sys_exit* ctx)
{
    __u32 tid = (__u32)bpf_get_current_pid_tgid();
    struct appel_objet* a = bpf_map_lookup_elem(&controles, &tid);
    if (!a)
        return 0;
    struct appel_objet copie = *a;
    bpf_map_delete_elem(&controles, &tid);
    return objet(ctx, &copie);
}

SEC("tp/syscalls/sys_enter_semctl")
int entre_semctl(struct trace_event_raw_sys_enter* ctx)
{
    // IPC_RMID, IPC_SET, SETVAL and SETALL (IPC_64 aside): the others read.
    __u32 cmd = ctx->args[2] & 0xff;
    __u64 valeur = ctx->args[3];
    if (cmd == 17) {
        __u16 premier = 0;
        bpf_probe_read_user(&premier, sizeof premier, (void*)ctx->args[3]);
        valeur = premier;
    } else if (cmd != 0 && cmd != 1 && cmd != 16) {
        return 0;
    }
    return garde(ctx->args[0], cmd, valeur);
}

SEC("tp/syscalls/sys_exit_semctl")
int sort_semctl(struct trace_event_raw_sys_exit* ctx)
{
    return sort_garde(ctx);
}

SEC("tp/syscalls/sys_enter_shmctl")
int entre_shmctl(struct trace_event_raw_sys_enter* ctx)
{
    __u32 cmd = ctx->args[1] & 0xff;
    if (cmd != 0 && cmd != 1)
        return 0;
    return garde(ctx->args[0], cmd, 0);
}

SEC("tp/syscalls/sys_exit_shmctl")
int sort_shmctl(struct trace_event_raw_sys_exit* ctx)
{
    return sort_garde(ctx);
}

SEC("tp/syscalls/sys_enter_semget")
int entre_semget(struct trace_event_raw_sys_enter* ctx)
{
    return garde(ctx->args[0], 0, 0);
}

SEC("tp/syscalls/sys_exit_semget")
int sort_semget(struct trace_event_raw_sys_exit* ctx)
{
    return sort_garde(ctx);
}

SEC("tp/syscalls/sys_exit_shmget")
int sort_shmget(struct trace_event_raw_sys_exit* ctx)
{
    return objet(ctx, 0);
}

SEC("tp/syscalls/sys_exit_shmat")
int sort_shmat(struct trace_event_raw_sys_exit* ctx)
{
    return objet(ctx, 0);
}

SEC("tp/syscalls/sys_exit_shmdt")
int sort_shmdt(struct trace_event_raw_sys_exit* ctx)
{
    return objet(ctx, 0);
}

// ---- Handlers and blocked signals, which the tool reads again ---------------------

static __always_inline int masque(void)
{
    COURANT(pid, tid);
    if (!surveille(pid))
        return 0;
    struct evenement* e = nouveau(EV_MASQUE, pid, tid);
    if (e)
        bpf_ringbuf_submit(e, 0);
    return 0;
}

SEC("tp/syscalls/sys_exit_rt_sigaction")
int sort_sigaction(struct trace_event_raw_sys_exit* ctx)
{
    return masque();
}

SEC("tp/syscalls/sys_exit_rt_sigprocmask")
int sort_sigprocmask(struct trace_event_raw_sys_exit* ctx)
{
    return masque();
}

// The end of a handler gives back the mask of before it.
SEC("tp/syscalls/sys_exit_rt_sigreturn")
int sort_sigreturn(struct trace_event_raw_sys_exit* ctx)
{
    return masque();
}
