# Tests that keep their FUSE mounts in a mount namespace of their own, or that make one to hold
# a copy of the agent's snapshot mount, run with no other test beside them: the namespace
# holds a copy of every mount there is when it is made (the host's mounts are private here),
# and a copy keeps another test's loop device in use until it ends.
set_tests_properties(
  DiscoveryIntegration.MountsNamedLikeADeviceAreNotItsMounts
  FileListMounts.TheVolumesRootIsListed
  BackupEndToEnd.AUsersMountsNamedAfterTheVolumeOrItsSnapshotChangeNothing
  BackupEndToEnd.ADirectorySwappedDuringBackupsTakesNoMountAway
  FileRestoreFuse.AUsersFuseMountIsThatUsersWhateverItReports
  FileRestoreFuse.AFuseMountNoLongerInTheMountTableIsRefused
  FileRestoreFuse.ALinkWhereNewObjectsAreNotTheAgentsIsRefusedSayingWhy
  BackupEndToEnd.AUsersMountsOverTheVolumeAndAtItsFilesNamesStopNothing
  BackupEndToEnd.ASnapshotHeldInAnotherMountNamespaceIsNeverSent
  PROPERTIES RUN_SERIAL TRUE)
