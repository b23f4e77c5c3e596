// What the databases' monitor additions share: the monitor's interface, the OID macros of
// their hidden schema, the absolute environment directory, values put on the attribute list
// handed to the monitor, and the additions taken off the entry again.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "backends/monitor/monitor.h"

struct Attribute;
struct AttributeDescription;
struct Entry;
struct MonitorAPI;
struct ObjectClass;

// The monitor backend type's interface, or null without one.
MonitorAPI *monitor_api_of();

// Defines each (name, value) OID macro not yet known; file_name names the configuration
// context, each row's position its line. A refusal logs "<who>: unable to add
// objectIdentifier" and returns 2.
int monitor_define_oid_macros(const char *const (*macros)[2], std::size_t count,
                              const char *file_name, const char *who);

// dir as an absolute path ending in "/": a relative one joined to the working directory, a
// leading "./" dropped.
std::string monitor_absolute_directory(const char *dir);

// Sets a's description to ad and adds text as its value, normalized by ad's rules when they
// give a normalized copy.
void monitor_attr_set(Attribute *a, AttributeDescription *ad, const std::string &text);

// Removes the value oc of objectClass and every value of each of ads from e; missing ones are
// no error.
void monitor_remove_additions(Entry *e, ObjectClass *oc, AttributeDescription *const *ads,
                              std::size_t count);

// The monitor's interface when a database with the monitoring flag opens and a monitor
// database is configured; null otherwise (the flag cleared without a monitor type, and
// disabled_line logged the first time no monitor database is configured, per said).
MonitorAPI *monitor_api_at_open(BackendDB *be, std::atomic<bool> &said, const char *disabled_line);

// Adds list and a callback of update and free on priv to the database's monitor entry (its DN
// into ndn). Returns 0 or the monitor's failure; *cb gets the callback, or null on failure.
// The list stays the caller's.
int monitor_register_additions(MonitorAPI *api, BackendDB *be, Attribute *list,
                               MonitorCallbackFunc *update, MonitorCallbackFreeFunc *free_cb,
                               void *priv, int scope, berval *ndn, MonitorCallback **cb);

// Takes the callback off the database's monitor entry when registered, then forgets both.
void monitor_unregister_additions(berval *ndn, MonitorCallback **cb);
