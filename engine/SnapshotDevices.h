// Whether a block device is one of the snapshot driver's own snapshot devices, which the
// device listings never show.
#pragma once

// Block major of the driver's snapshot devices.
const unsigned kSnapshotDeviceMajor = 121;

bool IsSnapshotBlockDevice(unsigned major, unsigned minor);
