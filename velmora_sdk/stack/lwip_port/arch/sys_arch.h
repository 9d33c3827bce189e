/* Types of the user-space stack's system port: semaphores, mutexes,
 * mailboxes and threads, each a pointer to a record of the port (null =
 * not created). */
#ifndef VELMORA_LWIP_ARCH_SYS_ARCH_H
#define VELMORA_LWIP_ARCH_SYS_ARCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct velmora_sys_sem;
struct velmora_sys_mutex;
struct velmora_sys_mbox;
struct velmora_sys_thread;

typedef struct velmora_sys_sem* sys_sem_t;
typedef struct velmora_sys_mutex* sys_mutex_t;
typedef struct velmora_sys_mbox* sys_mbox_t;
typedef struct velmora_sys_thread* sys_thread_t;
typedef int sys_prot_t;

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL

int sys_sem_valid(sys_sem_t* sem);
void sys_sem_set_invalid(sys_sem_t* sem);
int sys_mutex_valid(sys_mutex_t* mutex);
void sys_mutex_set_invalid(sys_mutex_t* mutex);
int sys_mbox_valid(sys_mbox_t* mbox);
void sys_mbox_set_invalid(sys_mbox_t* mbox);
#define sys_sem_valid sys_sem_valid
#define sys_sem_set_invalid sys_sem_set_invalid
#define sys_mutex_valid sys_mutex_valid
#define sys_mutex_set_invalid sys_mutex_set_invalid
#define sys_mbox_valid sys_mbox_valid
#define sys_mbox_set_invalid sys_mbox_set_invalid

#ifdef __cplusplus
}
#endif

#endif
