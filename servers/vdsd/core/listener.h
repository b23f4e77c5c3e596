// The listening sockets of the server: one Listener per socket, opened from the listener URLs
// at start-up, kept in the NULL-terminated array vds_listeners until shutdown, closed once.
//
// Part of core/ (the daemon opens and closes the listeners). Includes the BER library; any part of the server may include it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "vds/ber.h"

// The default listener URL list, and the local socket of an ldapi URL without a path.
inline constexpr const char *VDS_DEFAULT_LISTENER_URLS = "ldap:///";
inline constexpr const char *VDS_DEFAULT_LDAPI_PATH = "/usr/local/var/run/ldapi";
// Permissions of a local socket whose URL has no extensions.
inline constexpr std::uint32_t VDS_DEFAULT_LISTENER_PERMS = 0707;

struct Listener {
  berval ls_url;            // the URL text (own copy)
  berval ls_name;           // "PATH=%s", "IP=%s:%d" or "IP=[%s]:%d" (own copy)
  std::uint32_t ls_perms;   // permissions of a local socket (x-mod)
  int ls_is_tls;            // ldaps: TLS from the first byte
  std::atomic<int> ls_mute; // left out of the read set (out of descriptors, or suspended)
  std::atomic<int> ls_busy; // an accept task is queued or running
  std::atomic<int> ls_sd;   // the listening descriptor; -1 once closed
  sockaddr_storage ls_addr; // the address it is bound to
};

// The listeners, ended by NULL; NULL before they are opened and after destroy_listeners.
extern Listener **vds_listeners;
// The listener of client and fake connections: empty URL and name.
extern Listener unnamed_listener;
// 1 until the listeners are closed (once per process; opening them again sets it again).
extern std::atomic<int> listeners_open;

// Opens every URL of the blank-separated list (none: VDS_DEFAULT_LISTENER_URLS) into
// vds_listeners: 0, or -1 when a URL failed to parse, resolve or bind any address.
int vds_open_listeners(const char *urls);
// Opens all sockets of one URL. slots (in/out) counts the listener slots expected, next (in/out)
// is the next free index of vds_listeners. 0 when at least one socket was bound, the URL
// parser's error code, or -1.
int vds_open_listener(const char *url, int *slots, int *next);
// The addresses to bind for the host and port (port 0: host is a local socket path), as a
// NULL-terminated heap list of heap addresses: 0, or -1.
int vds_get_listener_addresses(const char *host, unsigned short port, sockaddr ***list);
// Frees each address and the list; NULL is accepted.
void vds_free_listener_addresses(sockaddr **list);
// The x-mod permissions of the first extension that names them: 0 with *perms and *crit set,
// or 80 (LDAP other) when none does or its value is malformed.
int get_url_perms(char **exts, std::uint32_t *perms, int *crit);
// Closes every open listener once per process; with remove, takes each out of the event loop
// first. A local socket's file is removed.
void close_listeners(int remove);
// Frees every listener record and the array; vds_listeners becomes NULL.
void destroy_listeners(void);
Listener **vdsd_get_listeners(void);
// Stop and resume accepting on every listener (backlog 0 and muted, then 1024).
void vds_suspend_listeners(void);
void vds_resume_listeners(void);
