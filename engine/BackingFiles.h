// The snapshot driver's files in the source volume's root directory: the backing file whose
// path the driver is given, and the copy-on-write file the agent makes when the driver asks
// for one. Others may be able to write to that directory, so both names are worked on
// through a descriptor of it, never following a link: a regular file of root's with one
// link is the agent's or the driver's own; anything else at the name (a directory, a link,
// another owner's file, a node) is moved aside to <name>.moved-<random>, with a warning.
#pragma once

#include <functional>
#include <string>

// Frees the backing file's name for the driver; the driver's own file stays. AgentException
// when the directory cannot be opened or an entry cannot be moved aside.
void FreeBackingFileName(const std::string& backingFile);

// Makes the copy-on-write file at `path` afresh (0600, exclusively; the agent's old one is
// removed first) and answers its descriptor, close-on-exec. An entry that appears at the
// name before the create is moved aside again, at most 3 times in all. `beforeCreate` runs
// before each create. AgentException "Could not opne backing file: " + path + the reason.
int CreateCopyOnWriteFile(const std::string& path, const std::function<void()>& beforeCreate = {});
