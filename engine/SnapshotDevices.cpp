/*
 * Recognises snapshot devices by major number alone; the minor is ignored.
 */
#include "engine/SnapshotDevices.h"

bool IsSnapshotBlockDevice(unsigned major, unsigned /*minor*/) { return major == kSnapshotDeviceMajor; }
