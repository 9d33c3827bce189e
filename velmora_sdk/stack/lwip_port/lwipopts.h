/* Build options of the SDK's user-space TCP/IP stack (lwIP 2.1, IPv4 only).
 * Every file of the stack and everything that includes its headers sees
 * these, so struct layouts agree across the library and its users. */
#ifndef VELMORA_LWIPOPTS_H
#define VELMORA_LWIPOPTS_H

/* Threads, mailboxes and semaphores of our own port. */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TIMERS 1
#define TCPIP_THREAD_NAME "lwip tcpip"
#define TCPIP_THREAD_STACKSIZE 0
#define TCPIP_THREAD_PRIO 0
#define DEFAULT_THREAD_STACKSIZE 0
#define TCPIP_MBOX_SIZE 8192
#define DEFAULT_TCP_RECVMBOX_SIZE 8192
#define DEFAULT_UDP_RECVMBOX_SIZE 8192
#define DEFAULT_RAW_RECVMBOX_SIZE 8192
#define DEFAULT_ACCEPTMBOX_SIZE 8192

/* Memory: the heap from the C library, fixed pools for the rest. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 8
#define MEMP_NUM_NETCONN 1000
#define MEMP_NUM_TCP_PCB 512
#define MEMP_NUM_TCP_PCB_LISTEN 16
#define MEMP_NUM_UDP_PCB 128
#define MEMP_NUM_TCP_SEG 8192
#define MEMP_NUM_NETBUF 512
#define MEMP_NUM_TCPIP_MSG_API 512
#define MEMP_NUM_TCPIP_MSG_INPKT 8192
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 8)
#define PBUF_POOL_SIZE 4096

/* Protocols: IPv4 with ICMP, UDP, TCP and the DNS client; no link layer. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_DNS 1
#define DNS_MAX_SERVERS 4
#define DNS_LOCAL_HOSTLIST 1
#define DNS_LOCAL_HOSTLIST_IS_DYNAMIC 1
#define DNS_TABLE_SIZE 32
#define MEMP_NUM_LOCALHOSTLIST 1024

/* TCP: the tunnel interface's MTU is 1200. */
#define TCP_MSS 1160
#define TCP_WND (56 * TCP_MSS)
#define TCP_SND_BUF (56 * TCP_MSS)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SYNMAXRTX 8
#define TCP_MAXRTX 12
#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_TCP_TIMESTAMPS 0

/* The loopback interface, so that stack sockets on 127.0.0.1 work. */
#define LWIP_HAVE_LOOPIF 1
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_LOOPBACK_MAX_PBUFS 0

/* Sockets: BSD-style with select, under their lwip_ names only, numbered
 * 1..MEMP_NUM_NETCONN so that every number stays below 1024. */
#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define LWIP_SOCKET_SELECT 1
#define LWIP_SOCKET_POLL 0
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SOCKET_OFFSET 1
#define LWIP_SO_RCVBUF 1
#define LWIP_SO_SNDTIMEO 1
#define LWIP_SO_RCVTIMEO 1
#define SO_REUSE 1
#define LWIP_NETIF_API 0
#define LWIP_STATS 0
/* Byte order through the C library's names, so that SDK files may include
 * both the stack's headers and the system's. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

/* Diagnostics: only the texts the port lets through are printed (see
 * velmora_lwip_diag); the TCP type is on so that the give-up of a connection
 * attempt always reaches the log. */
#define LWIP_DEBUG 1
#define LWIP_DBG_MIN_LEVEL LWIP_DBG_LEVEL_ALL
#define LWIP_DBG_TYPES_ON LWIP_DBG_ON
#define TCP_DEBUG LWIP_DBG_ON

#endif
