# Sourced by CTest after the GoogleTest cases of a directory are listed: the
# seconds the longest cases take on a busy host, as their COST. CTest starts
# tests of a higher cost first; with no times of earlier runs (a clean
# clone) every case would cost the same and a two-minute guest boot listed
# last would start last and run alone at the end. Times of earlier runs,
# once CTest has them, take the place of these.
foreach(test_cost
    "DeviceFuzz.EveryDeviceSetSurvivesRandomGuestTraffic;97"
    "ModernBoot.SoftwareExecutionBootsTheKitAndIsDrivenToShutdown;89"
    "RuntimeMembers.GuestsOnAnInternalNetwork;87"
    "RuntimeMembers.SixteenGuestsOnASharedNatOutliveTheirBroker;76"
    "RuntimeMembers.StartedMachinesJoinTheBrokerAndLeaveIt;36"
    "WebNodes.NodeManagerPageInChromium;64"
    "RuntimeLanForward.PollListsManagedCardsTheBrokerCannotConfirm;60"
    "RemoteHardwareTwoComputers.AChangesTheHardwareOfBsStoppedMachine;52"
    "LegacyGuest.WatchdogsRunWhileFedAndFireTheirActionWhenNot;50"
    "RuntimeMembers.GuestsOnASharedNat;47"
    "NodeServe.ServeGoesOnlineRenewsAndStopsOnRequest;46"
    "PresetFault.CaptureAgainstScreenDumpAndReadersAtPowerOffAndEngineDeathOnDos;41"
    "ImageRun.ARunHoldsTheDataRootForItsWholeLength;32"
    "BrokerProcess.ServesTheSwitchAndTheNatAndEndsWhenIdle;32"
    "RemoteViewerDesktop.TheLastPixelReachesTheTabletAsItsLastPosition;31"
    "NodeImageTasks.AnExecutedPackageBootsTheGuestKit;31"
    "YmpTest.SilentEngineFailsAfterTheGreetingLimit;30"
    "RuntimeTest.HeldRuntimeLockFailsAfterWaitingAndLeavesTheRecord;30"
    "RootsTest.BusyRegistryLockReportsOperationBusy;30"
    "RemoteScreen.AViewerFollowsSixtyFourFramesOnOneChannel;30"
    "RemoteImageRun.AThrottledPullPausesAndTheRepeatCompletesIt;30"
    "RemoteImageRun.AKilledUploadContinuesWithWhatTheNodeLacks;28"
    "RuntimeMembers.AKilledBrokerIsBroughtBackAndItsChannelsGoWithTheirRuns;15"
    "RecordingCli.RecordsTheScreensColoursInOrderUntilStopped;27"
    "RemoteInputTwoComputers.OneRolePerUserOfTheSameBuild;26"
    "HostService.AGuestOnTheHostLan;26"
    "GuestKitPciehp.SavedAndRestoredWithCardsIn;26"
    "CloudRun.TheGuestReadsItsSeedDisc;25"
    "RemoteVmSettle.ThePlanOfAnUploadOfBNamesNoPathOfB;24"
    "IgbGuest.VirtualFunctionsTakeTheirOwnLease;24"
    "PresetBoot.Win9x;23"
    "Pci0DsmEngine.IndexOfDevicesThatCannotLeave;23"
    "ScsiGuest.DisksAndCdBehindAdapters;22"
    "RemoteVmTwoComputers.AConfiguresTheMachineOfBWithoutAnyPath;22"
    "PresetBoot.Traditional;22"
    "GuestKitHostileMigrate.BalloonRequestInFlightIsDoneAfterTheRestore;21"
    "X86RotateFlags.EveryProducerRotateAndReaderAgreeWithTheHost;19"
    "RemoteVmTwoComputers.ALostAnswerIsUnknownAndTheSameRequestAsksAgain;19"
    "RemoteVmSettle.AnOutsideClientOnAStartChannelIsRefusedWithoutATask;19"
    "GuestKitPciehp.NativeHotplugAndAerOnQ35;19"
    "RemoteViewerDesktop.CanvasShowsTheMachineAndFollowsTheNodeAndTheMachine;17"
    "MicrovmGuest.BootsWithAcpi;17"
    "ImageRunDriver.AConnectionIsReplacedAfterFifteenSeconds;17"
    "RemoteImageRun.TwoPullsOfOneRequestSendOnePull;16"
    "RecordingCli.RecordsThroughACalmScreenTurningIntoFullScreenDetail;16"
    "Push.StorageOutagesAndWithheldUploadsAreWaitedOut;16"
    "PulsePeer.GuestRecordsTheSineSourceOverHdaAndAc97;16"
    "BrowserRemoteViewer.SocketShowsAndTypesIntoTheMachineOfB;16"
    "RuntimeTest.UnansweredCommandIsOutcomeUnknown;15"
    "PresetBoot.Dos;15"
    "Leftovers.KilledCommandsLeaveNothingBehind;15"
    )
  list(GET test_cost 0 name)
  list(GET test_cost 1 seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()
