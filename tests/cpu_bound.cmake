# Read by CTest after the discovered tests. These tests keep a core busy for most of their run
# (bursts, a storm of notices, huge documents and frames), the sanitizer builds above all, while
# most other tests only wait. The test command runs more tests at once than there are cores and
# sets ZELK_TEST_SLOTS_PER_CORE to how many per core: each of these then takes that many slots,
# so no more of them run at once than there are cores, and none gets less CPU than when tests
# ran one per core. Unset, every test takes one slot.
if(DEFINED ENV{ZELK_TEST_SLOTS_PER_CORE} AND "$ENV{ZELK_TEST_SLOTS_PER_CORE}" GREATER 1)
  set_tests_properties(
    Burst.CoreServiceEventsAllReachTheBusInOrderAndMemoryStaysBounded
    Burst.BusCommandsAreEachAnsweredOnceInOrderAndMemoryStaysBounded
    BridgeTest.BadInputOnBothSidesLeavesTheServiceAnswering
    BusBounds.LargeCommandsWaitingForTheCoreServiceAreNotHeld
    BusBounds.ManyAnswersOfALargeListStayWithinBounds
    TransportTest.CommandsWaitForRoomForTheirAnswers
    ClientTest.ABurstOf100000EventsArrivesWholeAndInOrder
    ClientTest.HugeFramesWithinTheLimitPassAndBeyondItCostTheConnection
    ConnectionTest.ConcurrentWritersNeverInterleave
    RefreshTest.AStormEndsWithTheCacheOnTheLastStateAfterFewGets
    TransportTest.PublishBurstPastTheBufferLosesNothing
    TransportTest.AnswersFromTheHandlerAndPublicationsOfAnotherThreadNeverDeadlock
    HubModelBadInput.HugeDocumentDecodes
    JsonFields.HugeDocumentsDecode
    PROPERTIES PROCESSORS "$ENV{ZELK_TEST_SLOTS_PER_CORE}")
endif()
