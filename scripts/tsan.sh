#!/usr/bin/env bash
# Builds the tests of the code whose threads share state with ThreadSanitizer (separate build
# folder build/tsan, -O1, through ccache when installed) and runs their labels. Nothing of ours
# is suppressed: a report makes its test fail (the sanitizer ends the process with 66, and a test
# that starts one of our programs under it sees that exit code).
# On a machine of fewer than six cores the whole-machine tests (every *E2E* test and the tests
# that start Plexafw64 on its simulated machine) stay out of this run: under ThreadSanitizer they
# take most of its time and load a small machine past what their real-time peers tolerate; the
# sanitizer run of scripts/test.sh keeps them everywhere. --full runs them here too.
# The suites none of whose tests starts a second thread or another program stay out everywhere:
# there is nothing in them for the sanitizer to see. --census runs every test of the labels under
# strace instead and prints which suites started nothing (scripts/thread_census.py), the measure
# behind that list.
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
census=0
for arg in "$@"; do
  case $arg in
    --full) full=1 ;;
    --census) census=1 ;;
    *) echo "usage: $0 [--full | --census]" >&2; exit 2 ;;
  esac
done
# The program-level ones: suites whose tests start the program on its simulated machine, and
# single tests.
program_suites=(PlxWholeJobTest FirmwareExitTest ProgramCommandsTest ProgramRipJobTest
                ProgramRoutesTest SettingsPagesProgramTest DiagnosticsExitProgramTest)
program_tests=(PlxAppTest.SimulatorFirstStartWritesTheModelsDefaults
               PlxAppTest.ProgramEndsEveryThreadBeforeItExits)
suites=$(IFS='|'; echo "${program_suites[*]}")
tests=$(IFS='|'; echo "${program_tests[*]}")
whole_machine="E2E|(^|/)($suites)\\.|^(${tests//./\\.})\$"
labels=(platform automation fieldbus canopen devices vek machine print http web frameworkui ui app)
jobs=$(nproc)
launcher=()
command -v ccache > /dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLX_TSAN=ON -DPLX_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_COMPILER_LAUNCHER="" "${launcher[@]}" > /dev/null
ninja -C build/tsan -j "$jobs" "${labels[@]/#/test_}"

export TSAN_OPTIONS="second_deadlock_stack=1 history_size=4"
# ThreadSanitizer needs its fixed memory layout: on kernels that randomise mappings with more
# bits than it supports it stops at start ("unexpected memory mapping"). Address randomisation is
# then switched off for the test run (setarch -R, inherited by every program a test starts).
run=()
probe=build/tsan/tests/test_automation
[ -x "$probe" ] || probe=$(find build/tsan -name test_automation -type f -perm -u+x | head -n 1)
if ! "$probe" --gtest_list_tests > /dev/null 2> build/tsan/probe.log; then
  if grep -q "unexpected memory mapping" build/tsan/probe.log; then
    run=(setarch "$(uname -m)" -R)
    echo "tsan: address randomisation off for the test run (setarch -R)"
  else
    cat build/tsan/probe.log >&2
    exit 1
  fi
fi
cd build/tsan
label_regex="^($(IFS='|'; echo "${labels[*]}"))\$"
# Left out on every machine until its cause is found: alone it passes here in 14 s, but in a full
# run beside seven others the second stand-in controller's greeting after the boards' power came
# back did not reach the program's log within the test's minute (503 s in all). The sanitizer run
# keeps it; --full runs it here too.
unexplained='^HeadsDiagnosticsProgramTest\.BoardPowerAndReinitRestartTheStandInHeads$'
# Suites whose tests all run on the test's own thread alone and start no program, as --census
# measured them (17 December 2026): parsers, file formats, pictures drawn and compared on the
# test's thread. The sanitizer run keeps them. A suite that gains a test that starts a thread
# leaves this list; --census shows it.
one_thread_suites=(
  AccPointAddr AddressMapTest BitWatchTest Blur BoardNodeConfig ByteLayout CalibrationTargetTest
  CanvasTest Cia402 CleaningLayoutTest CodePageTest ColourRank ConfigLineTest ConversionTest
  CrashTest CrashWindow DancerInputTest DefaultWebHostTest DiameterSensorTest Drawing
  DynamicLibraryTest ErrorDialogTest FieldbusFuzzRegression FileNameCharsTest FilesTest
  FirmwareBackupNameTest FirmwareBackupTest FontLine FunctionBlock Gfx4Signature HeadLayoutTest
  HeadSetupTest HeadsDiagnosticsLineTest HeadsLayoutTest HeadsVoltagesTest HttpFuzzRegression
  HttpRequestParsing HttpWriterTest ImageName InkNameMigration InkSupplyLayoutTest
  InkVolumeTableTest InstalledHeadsLinesTest IoBoardPointRows IoBoardStartupRules
  JobPlanFiguresTest JobPlanTest JobRecordTest LargeBufferTest LayoutFile LegacyInkSupplyTables
  LegacyMotionUnitTest LocalModeLayoutTest LoopPacing MachineErrorTextsTest MachineErrorsTest
  MediaPageLayoutTest MovingRollModel NamedMappingTest NormaliseOrderNumber ObjectTableTest
  OriginTest OsVersionTest PanelCommandsTest PanelDropTest PanelRefreshTest PlxBootCallsTest
  PlxEnvironmentLog PlxHeadsHistory PlxModelDefaults PlxParms PlxParmsGolden PointTable
  PrinterResourcesTest PrinterStatusTextTest QELdrvBindings QELdrvDictionaries QELdrvPoints
  QELdrvRequests QELgraphTest QELphaseDefinitions ReferenceChannelTest RemoteModeLayoutTest
  RemoteModeTextTest RemotePanelWire RepairHeadRecord RipClientTest RollModel
  SkinImageFuzzRegression SocketWritableTest StartupChoiceTest StatusLayoutTest StepPlanTest
  SwatheAnnouncementTest SystemTest TestPrintLinkTest TestPrintsLayoutTest TextPrefix
  Vek112ModuleList VekAddress WaveformFuzzRegression WaveformTest WaveformTextTest
  WindowMessagesTest WrapCounterTest XatAccessorTest ZDiagLayoutTest ZavPIDTest
)
# And the test patterns drawn against their reference, a sixth of this run's time once.
one_thread="(^|/)($(IFS='|'; echo "${one_thread_suites[*]}"))\\.|^TestPatternsTest\\..*MatchesTheReference\$"
exclude=(-E "$one_thread")
# The sweeps that show every page of every model check the pages' geometry; their threads are
# the window's worker that the panel's other tests run as well. A small machine leaves them out.
every_page='^(UnitSmallButtonsTest\.(NoPageHidesAButtonInsideAnEarlierOne|NoPressableControlsOverlapOrLeaveTheScreenNorCaptionsTheirPlace)|PlxPagesTest\.ShowAllOfEveryPageOfEveryModelNamesOnlyImagesTheSkinHolds|GeneralSettingsPageTest\.NoControlCoversAnother)$'
# The tests wait about half their time: a small machine runs twice as many as it has cores.
tests_at_once=$jobs
if [ "$full" = 0 ] && [ "$jobs" -lt 6 ]; then
  exclude=(-E "$whole_machine|$unexplained|$one_thread|$every_page")
  tests_at_once=$((2 * jobs))
  echo "tsan: $jobs cores: the whole-machine tests and the every-page sweeps stay out of this run (--full runs them)"
elif [ "$full" = 0 ]; then
  exclude=(-E "$unexplained|$one_thread")
fi
if [ "$census" = 1 ]; then
  # Every test of the labels but the whole machines (which start threads and programs by their
  # nature), each process's threads and programs traced.
  command -v strace > /dev/null || { echo "tsan: --census needs strace" >&2; exit 1; }
  "${run[@]}" strace -f -qq -s 4096 --seccomp-bpf -e trace=clone,clone3,fork,vfork,execve \
    -e signal=none -o census.trace ctest -j "$jobs" --timeout 900 -L "$label_regex" \
    -E "$whole_machine|$unexplained" > census.log || tail -n 20 census.log
  python3 ../../scripts/thread_census.py census.trace
  exit 0
fi
"${run[@]}" ctest --output-on-failure -j "$tests_at_once" --timeout 900 -L "$label_regex" "${exclude[@]}"
