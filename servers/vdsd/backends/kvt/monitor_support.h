// What the databases' monitor additions share: the monitor's interface, the OID macros of
// their hidden schema, the absolute environment directory, values put on the attribute list
// handed to the monitor, and the additions taken off the entry again.
#pragma once

#include <cstddef>
#include <string>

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
