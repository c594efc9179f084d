// The snapshot driver's files in the source volume's root directory: the backing file whose
// path the driver is given, and the copy-on-write file the agent makes when the driver asks
// for one. Others may be able to write to that directory, so every name is worked on through
// a descriptor of it, never following a link. The backing file's name ends in a random part
// that no entry holds, so no one can hold it beforehand; at the copy-on-write file's name, a
// regular file of root's with one link is the agent's own, and anything else (a directory, a
// link, another owner's file, a node) is moved aside to <name>.moved-<random>, with a warning.
#pragma once

#include <functional>
#include <string>

// `stem` + "." + a random part of 16 letters and digits that no entry of the directory holds.
// AgentException when no such name is found.
std::string ChooseBackingFileName(int dirfd, const std::string& stem);

// Removes the agent's files of earlier snapshots from the directory: root's regular files
// with one link named `stem` or `stem`.<random part>, each alone or followed by ".cow_qvl"
// and then, optionally, a snapshot id. Anything else is left as it is. Answers how many.
unsigned RemoveBackingFileLeftovers(int dirfd, const std::string& stem);

// Removes the agent's file `name` from the directory when it is root's regular file with one
// link; anything else there stays.
void RemoveOwnFile(int dirfd, const std::string& name);

// Makes the copy-on-write file `name` in the directory (open as `dirfd`, shown at `dirPath`)
// afresh (0600, exclusively; the agent's old one is removed first) and answers its
// descriptor, close-on-exec. An entry that appears at the name before the create is moved
// aside again, at most 3 times in all. `beforeCreate` runs before each create.
// AgentException "Could not opne backing file: " + the path + the reason.
int CreateCopyOnWriteFile(int dirfd, const std::string& dirPath, const std::string& name,
                          const std::function<void()>& beforeCreate = {});
// The same for an absolute path, its directory opened without following a final link.
int CreateCopyOnWriteFile(const std::string& path, const std::function<void()>& beforeCreate = {});
